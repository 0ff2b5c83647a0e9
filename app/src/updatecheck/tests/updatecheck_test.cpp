// The version file's strict reading, and real requests to the site stand-in of
// tools/with-test-peers.sh (HTTPS with a per-run CA, under the build's default host name).
#include "updatecheck/updatecheck.h"
#include "updatecheck/tests/site_standin.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

using namespace sitestandin;

// Two halves: pure checks of parsing, version comparison and addresses, and live requests that
// skip unless the site from tools/with-test-peers.sh is reachable under this build's host.
class UpdateCheckTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after every test function, passed or failed, so a stopped or frozen site never carries
    // over to the next row.
    void cleanup() { restoreSite(); }
    void parseBody_data();
    void parseBody();
    void newer_data();
    void newer();
    void siteAddresses();
    void answers_data();
    void answers();

private:
    VersionAnswer fetch(std::chrono::milliseconds timeout = kVersionTransferTimeout);
};

// The limit is 20 characters: the 20-character version passes and the same with "100" at the end
// (21) fails. Empty and blank bodies are accepted as an empty version, not rejected.
void UpdateCheckTest::parseBody_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("version");
    QTest::newRow("line") << QByteArray("1.09\n") << true << "1.09";
    QTest::newRow("CR LF") << QByteArray("1.09\r\n") << true << "1.09";
    QTest::newRow("padded") << QByteArray("  1.10 \t\n") << true << "1.10";
    QTest::newRow("empty") << QByteArray() << true << "";
    QTest::newRow("blank") << QByteArray(" \n") << true << "";
    QTest::newRow("one digit") << QByteArray("2") << true << "2";
    QTest::newRow("20 characters")
        << QByteArray("1.2.3.4.5.6.7.8.9.10") << true << "1.2.3.4.5.6.7.8.9.10";
    QTest::newRow("21 characters") << QByteArray("1.2.3.4.5.6.7.8.9.100") << false << "";
    QTest::newRow("prefix v") << QByteArray("v1.10") << false << "";
    QTest::newRow("beta") << QByteArray("1.10 beta") << false << "";
    QTest::newRow("two lines") << QByteArray("1.10\n1.11\n") << false << "";
    QTest::newRow("trailing dot") << QByteArray("1.") << false << "";
    QTest::newRow("leading dot") << QByteArray(".1") << false << "";
    QTest::newRow("html") << QByteArray("<html><body>Sign in to the Wi-Fi</body></html>") << false
                          << "";
    QTest::newRow("arabic digits") << QByteArray("\xd9\xa1.\xd9\xa2") << false << "";
}

void UpdateCheckTest::parseBody() {
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(QString, version);
    const std::optional<QString> parsed = parseVersionBody(body);
    QCOMPARE(parsed.has_value(), accepted);
    if (accepted) QCOMPARE(*parsed, version);
}

// Any version different from 1.09 counts as newer, even a lower one; whitespace is trimmed first,
// and an empty or blank fetch is never newer.
void UpdateCheckTest::newer_data() {
    QTest::addColumn<QString>("fetched");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same, trimmed") << "1.09\n" << false;
    QTest::newRow("higher") << "1.10" << true;
    QTest::newRow("lower counts too") << "1.08" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << " \r\n" << false;
}

void UpdateCheckTest::newer() {
    QFETCH(QString, fetched);
    QFETCH(bool, newer);
    QCOMPARE(versionIsNewer(QStringLiteral("1.09"), fetched), newer);
}

// Since base has no trailing slash, appending "/tomekeep/…" gives exactly one slash.
void UpdateCheckTest::siteAddresses() {
    const QString base = updatesite::base();
    QVERIFY(base.startsWith(QLatin1String("https://")));
    QVERIFY(!base.endsWith(QLatin1Char('/')));
    QCOMPARE(updatesite::versionFile().toString(), base + "/tomekeep/version.txt");
    QCOMPARE(updatesite::downloadPage().toString(), base + "/tomekeep/");
    QCOMPARE(updatesite::changelog().toString(), base + "/tomekeep/changelog.txt");
    QCOMPARE(updatesite::host(), QUrl(base).host());
}

// The spy is attached right after the request, before any event loop runs, so finished cannot fire
// unseen.
VersionAnswer UpdateCheckTest::fetch(std::chrono::milliseconds timeout) {
    QNetworkAccessManager manager;
    QNetworkReply* reply = requestVersionFile(manager, timeout);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The lambda lets QVERIFY's early return leave only the lambda; fetch must still return a
    // VersionAnswer, and the failure stays recorded.
    [&] { QVERIFY(finished.wait(60000)); }();
    const VersionAnswer answer = versionAnswerOf(*reply);
    delete reply;
    return answer;
}

// For failures, expected is matched case-insensitively as a substring of the error. The 1 MB
// bodies check that oversized answers are refused as not a version.
void UpdateCheckTest::answers_data() {
    QTest::addColumn<QString>("setup");  // "file", "none" (404), "stopped", "frozen"
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expected");  // the version, or a piece of the error
    QTest::newRow("version") << "file" << QByteArray("1.10\n") << true << "1.10";
    QTest::newRow("blank file") << "file" << QByteArray(" \n") << true << "";
    QTest::newRow("error page sent with 200")
        << "file" << QByteArray("<!DOCTYPE html><title>Login</title>") << false
        << kNotAVersionNumber;
    QTest::newRow("1 MB of text") << "file" << QByteArray(1 << 20, 'x') << false
                                  << kNotAVersionNumber;
    QTest::newRow("1 MB of digits")
        << "file" << QByteArray(1 << 20, '1') << false << kNotAVersionNumber;
    QTest::newRow("404") << "none" << QByteArray() << false << "not found";
    QTest::newRow("server stopped") << "stopped" << QByteArray() << false << "refused";
    QTest::newRow("server stalled") << "frozen" << QByteArray() << false << "no answer within 1 s";
}

void UpdateCheckTest::answers() {
    if (const QString why = siteMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    QFETCH(QString, setup);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, expected);
    // A failed QVERIFY inside publish returns only from publish, so the next line checks whether
    // the test has already failed.
    publish(setup == "file" ? &body : nullptr);
    if (QTest::currentTestFailed()) return;
    if (setup == "stopped") QVERIFY(siteCtl("stop"));
    if (setup == "frozen") QVERIFY(siteCtl("freeze"));

    QElapsedTimer clock;
    clock.start();
    // A frozen site gets a 1 s timeout so the row ends quickly; elapsed is checked against 5 s
    // below.
    const VersionAnswer answer = fetch(setup == "frozen" ? 1s : kVersionTransferTimeout);
    const qint64 elapsed = clock.elapsed();

    // The site is restarted or thawed before the checks, because a failing QCOMPARE returns at
    // once.
    if (setup == "stopped") QVERIFY(siteCtl("start"));
    if (setup == "frozen") QVERIFY(siteCtl("thaw"));
    QCOMPARE(answer.ok, ok);
    if (ok) {
        QCOMPARE(answer.version, expected);
        QVERIFY(answer.error.isEmpty());
    } else {
        QVERIFY2(answer.error.contains(expected, Qt::CaseInsensitive), qPrintable(answer.error));
    }
    // With a 1 s timeout, anything near 5 s means the timeout was not applied.
    if (setup == "frozen") QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
}

QTEST_GUILESS_MAIN(UpdateCheckTest)
#include "updatecheck_test.moc"
