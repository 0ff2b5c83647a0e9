#pragma once

#include <QDialog>

class QTextBrowser;

// The built-in help page. Links inside the page (relative, qrc: and file:) stay in the window,
// "tomekeep:close" closes it, every other link goes to the desktop's handler.
class HelpDialog : public QDialog {
    Q_OBJECT
public:
    explicit HelpDialog(QWidget* parent = nullptr);

    QTextBrowser* browser() const { return m_browser; }

private:
    QTextBrowser* m_browser;
};
