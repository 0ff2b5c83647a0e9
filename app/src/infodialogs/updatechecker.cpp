/*
 * Checks the published version in the background and tells the user the result through message
 * boxes or a download offer. check() sends one request and hands the reply to complete() when it
 * finishes, which reads the answer and either calls offerUpdate() or shows a box with showBox(). A
 * reply is acted on only while its checker lives. Its boxes are skipped if the window that asked
 * was given and has since been destroyed.
 */
#include "infodialogs/updatechecker.h"

#include "errorlog/errorlog.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kBoxTitle = QStringLiteral("Check for Updates");

// Texts from the network or the site are shown as they are, never as markup.
void showBox(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    // The box lives on the stack, so exec() blocks with its own event loop until the user presses
    // Ok.
    QMessageBox box(icon, kBoxTitle, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

UpdateChecker::UpdateChecker(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)) {}

bool UpdateChecker::versionIsNewer(const QString& running, const QString& fetched) {
    // The leading "::" reaches the free function of the same name, which this member would
    // otherwise hide.
    return ::versionIsNewer(running, fetched);
}

void UpdateChecker::check(QWidget* parent, bool silent) {
    QNetworkReply* reply = requestVersionFile(*m_manager, m_transferTimeout);
    // A QPointer turns null once the widget is destroyed. Together with hadParent it tells "no
    // parent was given" apart from "the parent has gone".
    const QPointer<QWidget> guardedParent(parent);
    const bool hadParent = parent != nullptr;
    connect(reply, &QNetworkReply::finished, this, [this, reply, guardedParent, hadParent, silent] {
        complete(reply, guardedParent, hadParent, silent);
    });
}

void UpdateChecker::complete(QNetworkReply* reply, const QPointer<QWidget>& parent, bool hadParent,
                             bool silent) {
    // Deletion is deferred to the event loop, so the reply stays readable for the rest of this
    // call.
    reply->deleteLater();
    const VersionAnswer answer = versionAnswerOf(*reply);
    if (hadParent && parent.isNull()) return;  // the window that asked is gone
    const QString running = QString::fromLatin1(kTomekeepVersion);
    // A newer version is offered even on a silent check. Silence only suppresses the "up to date"
    // and failure boxes.
    if (answer.ok && versionIsNewer(running, answer.version)) {
        offerUpdate(parent, answer.version);
    } else if (silent) {
        return;
    } else if (answer.ok) {
        showBox(parent, QMessageBox::Information,
                QStringLiteral("Orvane Tomekeep %1 is up to date.").arg(running));
    } else {
        showBox(parent, QMessageBox::Warning,
                QStringLiteral("Could not reach %1:\n%2")
                    .arg(updatesite::versionFile().toString(), answer.error));
    }
}

void UpdateChecker::offerUpdate(QWidget* parent, const QString& version) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Tomekeep Update"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(
        QStringLiteral("Orvane Tomekeep version %1 is ready. Download?").arg(version.trimmed()),
        &dialog);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QStringLiteral("Yes"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("No"), QDialogButtonBox::RejectRole);
    QPushButton* changelog =
        buttons->addButton(QStringLiteral("Changelog"), QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);
    // Capturing the dialog by reference is valid because exec() below blocks until the dialog
    // closes.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog] {
        QDesktopServices::openUrl(updatesite::downloadPage());
        dialog.accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The ActionRole button emits neither accepted nor rejected, so it needs its own handler.
    // Closing ends exec() like a rejection.
    connect(changelog, &QPushButton::clicked, &dialog, [&dialog] {
        QDesktopServices::openUrl(updatesite::changelog());
        dialog.close();
    });
    dialog.exec();
}
