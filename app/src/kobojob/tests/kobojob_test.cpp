// The device jobs' requests as the core receives them, the outcome of every kind of answer,
// and real calls into the core: refusals without a device, and the stand-in Kobo when the
// test peers run.

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>

#include "kobojob/kobojob.h"
#include "settings/appsettings.h"

namespace {

// The values include trailing spaces, quotes, shell characters and non-ASCII, so the rows below
// prove they reach the text unchanged. The password is stored under the unpadded address.
AppSettings localSettings() {
    AppSettings s;
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = QStringLiteral("/srv/Lib Rary ");
    s.setKoboPassword(QStringLiteral("10.0.0.7"), QStringLiteral("p'w\"ö€ $(x)"));
    return s;
}

// No Kobo password is stored here, so these requests carry "password":"". The share password is
// the one that appears as "pass".
AppSettings smbSettings() {
    AppSettings s;
    SmbServer server;
    server.host = QStringLiteral("nas.local");
    server.user = QStringLiteral("ann");
    server.domain = QStringLiteral("HOME");
    server.shares.append(SmbShare{QStringLiteral("books"), QStringLiteral("Calibre/Lib")});
    s.smbServers.append(server);
    s.setSmbPassword(QStringLiteral("nas.local"), QStringLiteral("s\"mb'ß"));
    return s;
}

// Every string here comes from the core's own exports, as the real callers get them.
char* owned(const char* text) { return text ? ::strdup(text) : nullptr; }

// Same keys and values as the failure object built by the jobs. QJsonObject equality does not
// depend on insertion order.
QJsonObject failedWith(const QString& message) {
    return QJsonObject{{QStringLiteral("code"), -1},
                       {QStringLiteral("message"), message},
                       {QStringLiteral("status"), QStringLiteral("failed")}};
}

// Tests that need a reachable device run only when this variable is set.
bool peers() { return qEnvironmentVariableIsSet("TEST_PEERS"); }

}  // namespace

class KoboJobTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private Q_SLOTS:
    // Point HOME and XDG_DATA_HOME at a temporary folder and drop the agent socket, so the core's
    // files and keys never touch the real user's.
    void initTestCase() {
        // The core keeps its host-key record in the user's data folder: a scratch one here.
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
        qunsetenv("SSH_AUTH_SOCK");
    }

    // Each row pairs a request from the real builders with the exact bytes expected. Quotes are
    // escaped as \" and non-ASCII stays raw UTF-8.
    void requests_data() {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QByteArray>("text");
        const AppSettings local = localSettings();
        const AppSettings smb = smbSettings();
        const QString ip = QStringLiteral("10.0.0.7");
        const qint64 bigId = 10000000000000000;  // a double would write 1e+16

        // The "ip" keeps its padding, yet the expected text still holds the password stored for
        // the unpadded address.
        QTest::newRow("resolve local, padded address, large id")
            << KoboJob::resolveRequest(local, QStringLiteral(" 10.0.0.7 "),
                                       QStringLiteral("T \"1\""), QStringLiteral("Doe, Jane"),
                                       bigId)
            << QByteArray(
                   "{\"author\":\"Doe, Jane\",\"book_id\":10000000000000000,\"ip\":\" 10.0.0.7 \","
                   "\"local_dir\":\"/srv/Lib Rary \",\"password\":\"p'w\\\"ö€ "
                   "$(x)\",\"source\":\"local\","
                   "\"title\":\"T \\\"1\\\"\"}");
        // A null author is written as "". "local_dir" is present even for an SMB library because
        // the configuration always supplies it.
        QTest::newRow("resolve smb, no password stored")
            << KoboJob::resolveRequest(smb, ip, QStringLiteral("T"), QString(), 7)
            << QByteArray(
                   "{\"author\":\"\",\"book_id\":7,\"domain\":\"HOME\",\"host\":\"nas.local\","
                   "\"ip\":\"10.0.0.7\","
                   "\"local_dir\":\"\",\"pass\":\"s\\\"mb'ß\",\"password\":\"\",\"remote_dir\":"
                   "\"Calibre/Lib\","
                   "\"share\":\"books\",\"source\":\"smb\",\"title\":\"T\",\"user\":\"ann\"}");
        // Spaces and quotes in the path need no shell quoting; the path stays one JSON string.
        QTest::newRow("open path keeps the path whole")
            << KoboJob::openPathRequest(local, ip, QStringLiteral("/mnt/onboard/a 'b'.epub"))
            << QByteArray(
                   "{\"ip\":\"10.0.0.7\",\"password\":\"p'w\\\"ö€ $(x)\",\"path\":\"/mnt/onboard/a "
                   "'b'.epub\"}");
        QTest::newRow("sync local, large id")
            << KoboJob::syncRequest(local, ip, bigId)
            << QByteArray(
                   "{\"book_id\":10000000000000000,\"ip\":\"10.0.0.7\",\"local_dir\":\"/srv/Lib "
                   "Rary \","
                   "\"password\":\"p'w\\\"ö€ $(x)\",\"source\":\"local\"}");
        // The builder does not reject negative ids; -3 is written as it is.
        QTest::newRow("sync smb, negative id")
            << KoboJob::syncRequest(smb, ip, -3)
            << QByteArray(
                   "{\"book_id\":-3,\"domain\":\"HOME\",\"host\":\"nas.local\",\"ip\":\"10.0.0.7\","
                   "\"local_dir\":\"\","
                   "\"pass\":\"s\\\"mb'ß\",\"password\":\"\",\"remote_dir\":\"Calibre/"
                   "Lib\",\"share\":\"books\","
                   "\"source\":\"smb\",\"user\":\"ann\"}");
        // A handoff request carries only the address and the password.
        QTest::newRow("stacking fix")
            << KoboJob::handoffRequest(ip, QStringLiteral("x\"y"))
            << QByteArray("{\"ip\":\"10.0.0.7\",\"password\":\"x\\\"y\"}");
        // A null password is written as "", never as null or left out.
        QTest::newRow("shell test")
            << KoboJob::shellRequest(ip, QString(), QStringLiteral("echo ok"), 6)
            << QByteArray(
                   "{\"cmd\":\"echo "
                   "ok\",\"ip\":\"10.0.0.7\",\"password\":\"\",\"timeout_secs\":6}");
    }
    // The comparison is byte for byte, so key order, spacing and escaping all count.
    void requests() {
        QFETCH(QJsonObject, request);
        QFETCH(QByteArray, text);
        QCOMPARE(KoboJob::requestText(request), text);
    }

    // Covers every kind of envelope: none at all, not an object, "ok" holding a non-object,
    // "error" holding text or not, and "ok" holding an object.
    void outcome_data() {
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject opened{{QStringLiteral("status"), QStringLiteral("opened")},
                                 {QStringLiteral("path"), QStringLiteral("/mnt/onboard/a.epub")}};
        // The flag is needed because constData() of an empty QByteArray points to a "\0", not to
        // null.
        QTest::newRow("null") << QByteArray() << true
                              << failedWith(QStringLiteral("ffi returned null"));
        QTest::newRow("envelope array")
            << QByteArray("[]") << false << failedWith(QStringLiteral("bad ffi envelope"));
        // The empty message comes from outcomeOf's check for a non-object value.
        QTest::newRow("ok number") << QByteArray("{\"ok\":3}") << false << failedWith(QString());
        QTest::newRow("ok array") << QByteArray("{\"ok\":[{\"status\":\"found\"}]}") << false
                                  << failedWith(QString());
        QTest::newRow("ok null") << QByteArray("{\"ok\":null}") << false << failedWith(QString());
        QTest::newRow("error") << QByteArray("{\"error\":\"missing ip\"}") << false
                               << failedWith(QStringLiteral("missing ip"));
        QTest::newRow("error not text") << QByteArray("{\"error\":5}") << false
                                        << failedWith(QStringLiteral("unknown ffi error"));
        QTest::newRow("object as is")
            << QByteArray("{\"ok\":{\"path\":\"/mnt/onboard/a.epub\",\"status\":\"opened\"}}")
            << false << opened;
        // Objects without "status" still pass through unchanged. The caller then finds no status
        // at all.
        QTest::newRow("object without status")
            << QByteArray("{\"ok\":{\"code\":124,\"output\":\"(timed out)\"}}") << false
            << QJsonObject{{QStringLiteral("code"), 124},
                           {QStringLiteral("output"), QStringLiteral("(timed out)")}};
    }
    void outcome() {
        QFETCH(QByteArray, result);
        QFETCH(bool, isNull);
        QFETCH(QJsonObject, expected);
        // owned() copies the text with strdup because outcomeOf takes and releases the pointer.
        QCOMPARE(KoboJob::outcomeOf(owned(isNull ? nullptr : result.constData())), expected);
    }

    void notJsonNamesTheParserFault() {
        // Truncated JSON. Only the prefix is checked, since the rest is the parser's own wording.
        const QJsonObject out = KoboJob::outcomeOf(owned("{\"ok\":"));
        QCOMPARE(out.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        QCOMPARE(out.value(QStringLiteral("code")).toInt(), -1);
        QVERIFY2(out.value(QStringLiteral("message"))
                     .toString()
                     .startsWith(QStringLiteral("bad ffi json: ")),
                 qPrintable(out.value(QStringLiteral("message")).toString()));
    }

    // The core refuses these before any device is contacted; each refusal arrives as a
    // failed outcome, never as a missing object.
    void coreRefusals_data() {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("message");
        QTest::newRow("resolve without address") << 0 << QStringLiteral("missing ip");
        QTest::newRow("open blank path") << 1 << QStringLiteral("missing path");
        QTest::newRow("sync without library folder")
            << 2 << QStringLiteral("not configured: no local library folder");
        QTest::newRow("sync smb without address") << 3 << QStringLiteral("missing ip");
        QTest::newRow("check blank address") << 4 << QStringLiteral("not configured: Kobo IP");
        QTest::newRow("install blank address") << 5 << QStringLiteral("not configured: Kobo IP");
    }
    // op picks the job. noFolder chooses a local library but sets no folder, which is the refusal
    // case 2 expects.
    void coreRefusals() {
        QFETCH(int, op);
        QFETCH(QString, message);
        AppSettings noFolder;
        noFolder.librarySource = QStringLiteral("local");
        QJsonObject out;
        switch (op) {
            case 0:
                out =
                    KoboJob::resolve(localSettings(), QString(), QStringLiteral("T"), QString(), 1);
                break;
            case 1:
                out = KoboJob::openPath(localSettings(), QStringLiteral("10.0.0.7"),
                                        QStringLiteral("  "));
                break;
            case 2: out = KoboJob::sync(noFolder, QString(), 1); break;
            // A blank " " address gives the same refusal as an empty one.
            case 3: out = KoboJob::sync(smbSettings(), QStringLiteral(" "), 1); break;
            case 4: out = KoboJob::handoffCheck(QStringLiteral("  "), QString()); break;
            default: out = KoboJob::handoffEnsure(QString(), QStringLiteral("p")); break;
        }
        QCOMPARE(out, failedWith(message));
    }

    void progressReadsCounters() {
        const QJsonObject p = KoboJob::progress();
        // QJsonValue::isDouble holds for every JSON number, so whole-number counters pass too.
        for (const char* key : {"done", "total", "t_conn_ms", "t_auth_ms", "t_xfer_ms"}) {
            QVERIFY2(p.value(QLatin1String(key)).isDouble(), key);
        }
    }

    void stackingFixCheckOnTheStandIn() {
        // The host, password and unreachable host come from the environment that the peers script
        // sets up.
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        const QString host = qEnvironmentVariable("TEST_KOBO_HOST");
        const QJsonObject fine =
            KoboJob::handoffCheck(host, qEnvironmentVariable("TEST_KOBO_PASS"));
        // The defaults -1 and true are the opposite of the expected values, so a missing key fails
        // the compare instead of passing.
        QCOMPARE(fine.value(QStringLiteral("code")).toInt(-1), 0);
        QCOMPARE(fine.value(QStringLiteral("installed")).toBool(true), false);
        QCOMPARE(fine.value(QStringLiteral("output")).toString(), QStringLiteral("missing"));

        // A password with quotes and non-ASCII reaches the login as it is and is refused.
        const QJsonObject refused = KoboJob::handoffCheck(host, QStringLiteral("kobo-Pass-1'\"ü"));
        // A refused login still returns an object with a code, and "installed" stays false.
        QCOMPARE(refused.value(QStringLiteral("code")).toInt(), 255);
        QCOMPARE(refused.value(QStringLiteral("installed")).toBool(true), false);

        const QJsonObject dead =
            KoboJob::handoffCheck(qEnvironmentVariable("TEST_DEAD_HOST"), QString());
        // Default 0 here, so only an explicit -1 passes.
        QCOMPARE(dead.value(QStringLiteral("code")).toInt(0), -1);
        QCOMPARE(dead.value(QStringLiteral("installed")).toBool(true), false);
    }
};

// Runs the tests on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(KoboJobTest)
#include "kobojob_test.moc"
