// A separate process for the credential tests: a fresh once-per-process state, and an
// environment of its own (no session bus, a locked keyring).
//   settings_child load | load-save      prints
//   {"smb":{...},"kobo":{...},"reports":[...],"saved":b} settings_child read smb|kobo KEY prints
//   {"status":"found|notfound|failed","password":..} settings_child write smb|kobo KEY PASSWORD
//   settings_child silent-service        owns the Secret Service's name and never answers
//   settings_child start                 reads and saves the file as a start does; prints
//   {"source":..,"dir":..,"saved":b,"error":..,"peak_kib":n,"reports":[...]}
#include "settings/appsettings.h"
#include "settings/credentials.h"
#include "testing/peakmemory.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// Takes every call and answers none, like a keyring daemon that hangs.
class SilentService : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return 2;
    QJsonArray reports;
    AppSettings::setCredentialReportSink([&reports](const QString& tag, const QString& message) {
        reports.append(QJsonArray{tag, message});
    });
    QJsonObject out;
    const QString command = args[0];
    if (command == QLatin1String("silent-service")) {
        SilentService service;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.registerVirtualObject(QStringLiteral("/"), &service, QDBusConnection::SubPath) ||
            !bus.registerService(QStringLiteral("org.freedesktop.secrets")))
            return 1;
        return app.exec();
    }
    if (command == QLatin1String("start")) {
        // The theme's read, the store's read, then the view's save.
        AppSettings::load();
        const AppSettings s = AppSettings::load();
        QString error;
        out.insert(QStringLiteral("saved"), AppSettings::save(s, &error));
        out.insert(QStringLiteral("error"), error);
        out.insert(QStringLiteral("source"), s.librarySource);
        out.insert(QStringLiteral("dir"), s.localLibraryDir);
        out.insert(QStringLiteral("peak_kib"), peakResidentKib());
    } else if (command == QLatin1String("load") || command == QLatin1String("load-save")) {
        const AppSettings s = AppSettings::load();
        out.insert(QStringLiteral("smb"), s.smbPasswords);
        out.insert(QStringLiteral("kobo"), s.koboPasswords);
        if (command == QLatin1String("load-save")) {
            out.insert(QStringLiteral("saved"), AppSettings::save(s));
            out.insert(QStringLiteral("finished"), AppSettings::finishPendingCredentialJobs());
        }
    } else if (args.size() >= 3) {
        const CredentialStore::Key key{
            args[1] == QLatin1String("smb") ? CredentialKind::Smb : CredentialKind::Kobo, args[2]};
        auto store = makeKeychainStore();
        if (command == QLatin1String("read")) {
            const auto r = store->read({key}, QDeadlineTimer(20000)).value(0);
            static const char* const names[] = {"found", "notfound", "failed"};
            out.insert(QStringLiteral("status"), QLatin1String(names[int(r.status)]));
            out.insert(QStringLiteral("password"), r.password);
            out.insert(QStringLiteral("error"), r.error);
        } else if (command == QLatin1String("write") && args.size() == 4) {
            bool done = false;
            store->write(key, args[3], [&](bool ok, const QString& error) {
                out.insert(QStringLiteral("ok"), ok);
                out.insert(QStringLiteral("error"), error);
                done = true;
                app.quit();
            });
            if (!done) app.exec();
        } else {
            return 2;
        }
    } else {
        return 2;
    }
    out.insert(QStringLiteral("reports"), reports);
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
