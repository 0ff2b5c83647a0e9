/*
 * Wraps a QTextBrowser that loads the bundled help page in a resizable dialog with a Close button.
 * The browser's own link handling is turned off, so one anchorClicked handler decides what each
 * link does.
 */
#include "infodialogs/helpdialog.h"

#include "resources/resources.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {
constexpr int kWidth = 760;
constexpr int kHeight = 600;
const QString kCloseLink = QStringLiteral("tomekeep:close");
}  // namespace

HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent), m_browser(new QTextBrowser(this)) {
    initTomekeepResources();
    setWindowTitle(QStringLiteral("Orvane Tomekeep Help"));
    resize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_browser);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The browser would follow every link itself, outside pages included, and show them as
    // plain text; it decides nothing here.
    m_browser->setOpenLinks(false);
    m_browser->setOpenExternalLinks(false);
    connect(m_browser, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        // Only the exact close string matches; the same link with a query falls through to the
        // desktop.
        if (link.toString() == kCloseLink) {
            // Rejects the nearest enclosing QDialog, which is this dialog.
            for (QWidget* w = m_browser->parentWidget(); w; w = w->parentWidget()) {
                if (auto* dialog = qobject_cast<QDialog*>(w)) {
                    dialog->reject();
                    return;
                }
            }
            return;
        }
        // A relative link resolves against the page being shown, so donatel.png on
        // qrc:/tomekeep/help.html becomes qrc:/tomekeep/donatel.png.
        const QUrl target = link.isRelative() ? m_browser->source().resolved(link) : link;
        const QString scheme = target.scheme();
        if (scheme == QLatin1String("qrc") || scheme == QLatin1String("file")) {
            m_browser->setSource(target);
        } else {
            QDesktopServices::openUrl(link);
        }
    });
    // The page is loaded after the handler is connected.
    m_browser->setSource(QUrl(QStringLiteral("qrc:/tomekeep/help.html")));
}
