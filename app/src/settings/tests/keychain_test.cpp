// The credential layer on the real Secret Service (run inside tools/with-keyring.sh), and
// child processes without a session bus and with a locked keyring.
#include "settings/appsettings.h"
#include "settings/credentials.h"
#include "testing/testfiles.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

namespace {

// The passwords of this test; none may ever reach a file.
const QStringList kSecrets{"kc-smb-Pass-1",  "kc-smb-Pass-2", "kc-kobo-Pass-1",
                           "kc-kobo-Pass-2", "kc-old-smb",    "kc-old-kobo"};

// Marks the current case failed if any test password appears in the bytes, either as plain UTF-8
// or base64-encoded. The secret itself is the failure message, so the log names the one that
// leaked. QVERIFY2 returns only from this helper, so the calling case runs on.
void verifyNoSecret(const QByteArray& text) {
    for (const QString& secret : kSecrets) {
        QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY2(!text.contains(secret.toUtf8().toBase64()), qPrintable(secret));
    }
}

}  // namespace

// Every case gets its own APPDATA directory inside one temporary directory. The store work mostly
// runs in settings_child processes, so each run starts with fresh per-process state and, where a
// case needs it, an environment of its own.
class KeychainTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QSKIP here skips every case, since each one talks to the real Secret Service through the
    // session bus.
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a session bus with an unlocked keyring: run inside tools/with-keyring.sh");
        QVERIFY(m_dir.isValid());
    }

    // Runs before each case. The subdirectory is named after the test function, so no case sees
    // another's settings file. Children inherit APPDATA because systemEnvironment() is read when
    // child() is called, after this qputenv.
    void init() {
        m_appData = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()));
        qputenv("APPDATA", m_appData.toUtf8());
        m_path = m_appData + QStringLiteral("/com.orvane.Tomekeep/settings.json");
    }

    // std::exchange fails the case if any child failed and also resets the flag for the next case.
    // Cases whose file must still hold the old plain maps clear m_path to skip the leak check.
    void cleanup() {
        QVERIFY(!std::exchange(m_childFailed, false));
        if (!m_path.isEmpty()) verifyNoSecret(readAll(m_path));
    }

    // Stores two SMB and two Kobo passwords, then checks that a separate process reads them back.
    // The next save must delete or move the stored entries to follow what was cleared, removed and
    // renamed.
    void roundTripAndDeletes() {
        AppSettings s;
        SmbServer first;
        first.host = QStringLiteral("rt-nas");
        SmbServer second;
        second.host = QStringLiteral("rt-spare");
        s.smbServers = {first, second};
        s.setSmbPassword(first.host, kSecrets[0]);
        s.setSmbPassword(second.host, kSecrets[1]);
        s.koboIps = {QStringLiteral("10.9.0.1"), QStringLiteral("10.9.0.2")};
        s.setKoboPassword(QStringLiteral("10.9.0.1"), kSecrets[2]);
        s.setKoboPassword(QStringLiteral("10.9.0.2"), kSecrets[3]);
        QVERIFY(AppSettings::save(s));
        // save() only starts the store writes. Waiting here is what lets the child's load find
        // them.
        QVERIFY(AppSettings::finishPendingCredentialJobs());

        // Another process finds them in the store.
        const QJsonObject loaded = child({QStringLiteral("load")});
        QCOMPARE(loaded.value("smb").toObject(), s.smbPasswords);
        QCOMPARE(loaded.value("kobo").toObject(), s.koboPasswords);
        // An empty reports array means no read in the child failed.
        QCOMPARE(loaded.value("reports").toArray(), QJsonArray());

        // Cleared, removed, renamed, removed.
        s.setSmbPassword(first.host, QString());
        s.smbServers.removeLast();
        s.smbPasswords.remove(second.host);
        s.renameKobo(QStringLiteral("10.9.0.1"), QStringLiteral("10.9.0.3"));
        s.koboIps.removeAll(QStringLiteral("10.9.0.2"));
        s.koboPasswords.remove(QStringLiteral("10.9.0.2"));
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QCOMPARE(stored("smb", first.host), QString());
        QCOMPARE(stored("smb", second.host), QString());
        QCOMPARE(stored("kobo", QStringLiteral("10.9.0.1")), QString());
        QCOMPARE(stored("kobo", QStringLiteral("10.9.0.2")), QString());
        QCOMPARE(stored("kobo", QStringLiteral("10.9.0.3")), kSecrets[2]);
    }

    void oldMapsMigrate() {
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"mig-nas"}],"KoboIps":["10.9.1.1"],
                             "Passwords":{"mig-nas":"kc-old-smb"},
                             "KoboPasswords":{"10.9.1.1 ":"kc-old-kobo"}})"));
        const QJsonObject first = child({QStringLiteral("load-save")});
        QCOMPARE(first.value("smb").toObject(), QJsonObject({{"mig-nas", "kc-old-smb"}}));
        QCOMPARE(first.value("kobo").toObject(), QJsonObject({{"10.9.1.1", "kc-old-kobo"}}));
        QCOMPARE(first.value("finished"), QJsonValue(true));
        QCOMPARE(stored("smb", QStringLiteral("mig-nas")), QStringLiteral("kc-old-smb"));
        QCOMPARE(stored("kobo", QStringLiteral("10.9.1.1")), QStringLiteral("kc-old-kobo"));
        // The first save could not know yet that the writes would land.
        QVERIFY(readAll(m_path).contains("kc-old-smb"));

        // This second run finds both passwords already in the store, so its save drops the plain
        // maps. The "Passwords" substring check covers both "Passwords" and "KoboPasswords".
        const QJsonObject second = child({QStringLiteral("load-save")});
        QCOMPARE(second.value("smb").toObject(), QJsonObject({{"mig-nas", "kc-old-smb"}}));
        const QByteArray file = readAll(m_path);
        QVERIFY(!file.contains("Passwords"));
    }

    // Without a session bus, the child must answer quickly and keep the plain password in the file
    // instead of losing it.
    void noSessionBus() {
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"nobus-a"},{"Host":"nobus-b"}],
                             "KoboIps":["10.9.2.1","10.9.2.2"],
                             "Passwords":{"nobus-a":"kc-old-smb"}})"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        QElapsedTimer clock;
        clock.start();
        const QJsonObject out = child({QStringLiteral("load-save")}, env);
        // The 15 s limit is well under child()'s 60 s wait, so a hang fails this check rather than
        // only timing out.
        QVERIFY2(clock.elapsed() < 15000, "a store that cannot be reached answers at once");
        QCOMPARE(out.value("smb").toObject(), QJsonObject({{"nobus-a", "kc-old-smb"}}));
        QCOMPARE(out.value("kobo").toObject(), QJsonObject());
        QCOMPARE(out.value("saved"), QJsonValue(true));
        const QJsonArray reports = out.value("reports").toArray();
        QCOMPARE(reports.size(), 3);  // two failed reads, one failed write
        QCOMPARE(reports[0][0].toString(), QStringLiteral("library"));
        QVERIFY(
            reports[0][1].toString().startsWith(QStringLiteral("credential store unavailable: ")));
        QCOMPARE(reports[1][0].toString(), QStringLiteral("kobo"));
        QVERIFY(
            reports[1][1].toString().startsWith(QStringLiteral("credential store unavailable: ")));
        QCOMPARE(reports[2][0].toString(), QStringLiteral("library"));
        // Only nobus-a has a password to write, so there is a single write report and no Kobo
        // write.
        QVERIFY(reports[2][1].toString().startsWith(
            QStringLiteral("could not store the password for nobus-a: ")));
        verifyNoSecret(QJsonDocument(reports).toJson());
        QVERIFY(readAll(m_path).contains("kc-old-smb"));  // kept until a store has it
        // Clearing m_path skips the leak check in cleanup, because the file still holds
        // kc-old-smb.
        m_path.clear();
    }

    // with-keyring.sh --locked runs the child against a keyring that exists but is locked.
    void lockedKeyring() {
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"lock-a"}],"KoboIps":["10.9.3.1"],
                             "Passwords":{"lock-a":"kc-old-smb"},
                             "KoboPasswords":{"10.9.3.1":"kc-old-kobo"}})"));
        QProcess p;
        p.start(QStringLiteral("bash"),
                {QStringLiteral(TOMEKEEP_SOURCE_DIR "/tools/with-keyring.sh"),
                 QStringLiteral("--locked"), childPath(), QStringLiteral("load-save")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QJsonObject out = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        QCOMPARE(out.value("smb").toObject(), QJsonObject({{"lock-a", "kc-old-smb"}}));
        const QJsonArray reports = out.value("reports").toArray();
        // Reads answer "not found" there, which is normal; only the writes fail.
        QCOMPARE(reports.size(), 2);
        // section(':', 0, 0) keeps the text before the first colon and drops the varying error
        // detail. For example, "could not store the password for lock-a: <detail>" becomes "could
        // not store the password for lock-a".
        QCOMPARE(reports[0][1].toString().section(QLatin1Char(':'), 0, 0),
                 QStringLiteral("could not store the password for lock-a"));
        QCOMPARE(reports[1][1].toString().section(QLatin1Char(':'), 0, 0),
                 QStringLiteral("could not store the password for 10.9.3.1"));
        verifyNoSecret(QJsonDocument(reports).toJson());
        const QByteArray file = readAll(m_path);
        QVERIFY(file.contains("kc-old-smb") && file.contains("kc-old-kobo"));
        m_path.clear();  // this file rightly still holds the old maps
    }

private:
    static QString childPath() { return QStringLiteral(TOMEKEEP_SETTINGS_CHILD); }

    // Waits up to 60 s and parses stdout as a JSON object. A timeout, crash or nonzero exit only
    // logs stderr and sets m_childFailed. The case then continues with whatever came back, which
    // is an empty object when stdout was not valid JSON, and the failure is reported in cleanup.
    QJsonObject child(const QStringList& args,
                      const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(childPath(), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            qWarning() << "child failed" << args << p.readAllStandardError();
            m_childFailed = true;
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    // Reads one entry straight from the real store. The child's status and error fields are
    // ignored, so a missing entry and a failed read both return the child's password field as
    // printed, and an empty string when it printed nothing usable.
    QString stored(const char* kind, const QString& key) {
        const QJsonObject r = child({QStringLiteral("read"), QLatin1String(kind), key});
        return r.value("password").toString();
    }

    QTemporaryDir m_dir;
    QString m_appData;
    QString m_path;
    bool m_childFailed = false;  // a crash or a sanitizer report in a child fails the case
};

// Sets the same application and organization names as settings_child does, before the application
// object is built.
int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    QCoreApplication app(argc, argv);
    KeychainTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "keychain_test.moc"
