#pragma once

#include <QDialog>

// Name, version, the maker's site, the donation button and "Check for Updates".
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};
