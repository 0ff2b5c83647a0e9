// The store's device operations: choosing the device, the stacking-fix question on the
// stand-in Kobo, look-ups that find nothing or fail, and what the status line says.

#include <QJsonDocument>
#include <QRegularExpression>

#include "kobo_fixture.h"
#include "kobojob/kobojob.h"

using namespace kobotest;

namespace {

// The status both open calls emit when resolveKoboIp yields an empty string.
const QString kNotSet = QStringLiteral("Kobo IP not set — enter it in Settings → Kobo");
const QString kChecking = QStringLiteral("Checking Kobo stacking fix…");

QString looking(const QString& title) {
    return QStringLiteral("Looking for “%1” on Kobo…").arg(title);
}

// Reads the settings file from disk, so the checks see what was saved and not only the store's
// copy in memory.
QJsonObject savedSettings() {
    return QJsonDocument::fromJson(readAll(AppSettings::settingsPath())).object();
}

// Puts back the stand-in's launcher and removes what an installation adds.
class LauncherGuard {
public:
    // Saves the launcher's bytes before a test runs; the destructor writes them back and removes
    // the backup and the patch file an installation creates, along with the patches folder if it
    // ends up empty.
    LauncherGuard() : m_saved(readAll(path())) {}
    ~LauncherGuard() {
        writeAll(path(), m_saved);
        QFile::remove(path() + QStringLiteral(".orig-handoff"));
        QFile::remove(onboard() + QStringLiteral("/.adds/koreader/patches/2-handoff.lua"));
        QDir().rmdir(onboard() + QStringLiteral("/.adds/koreader/patches"));
    }
    static QString path() { return onboard() + QStringLiteral("/.adds/koreader/koreader.sh"); }
    const QByteArray& saved() const { return m_saved; }

private:
    QByteArray m_saved;
};

}  // namespace

// deviceChoice, syncWithoutDevice and failureCutAndTitleWhole run without peers; the other tests
// skip unless the peer hosts are set.
class StoreKoboTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_scratch;
    QString m_library;

    AppSettings settingsFor(TomekeepStore& store, const QString& ip) {
        return deviceSettings(store.settings(), ip, m_library);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_scratch.isValid());
        scratchUser(m_scratch.path());
        m_library = m_scratch.path() + QStringLiteral("/library");
        const QString fault = makeLibrary(m_library);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    // Every test starts with no saved settings, so KoboHandoffPromptDone begins false and the
    // first open on a reachable device asks the question.
    void init() {
        QFile::remove(AppSettings::settingsPath());  // each test starts unsettled
    }

    // Expected choices: a preferred address is trimmed and wins; a lone listed device is used when
    // none is preferred, including when the preferred one is blank; two devices with none
    // preferred, an empty list, or a single blank entry all give "".
    void deviceChoice_data() {
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QStringList>("all");
        QTest::addColumn<QString>("used");
        QTest::newRow("preferred, padded")
            << QStringLiteral("  10.0.0.5 ") << QStringList{} << QStringLiteral("10.0.0.5");
        QTest::newRow("the only device, padded")
            << QString() << QStringList{QStringLiteral(" 10.0.0.6\t")}
            << QStringLiteral("10.0.0.6");
        QTest::newRow("blank preferred, one device")
            << QStringLiteral("   ") << QStringList{QStringLiteral("10.0.0.6")}
            << QStringLiteral("10.0.0.6");
        QTest::newRow("preferred among two")
            << QStringLiteral("10.0.0.5")
            << QStringList{QStringLiteral("10.0.0.6"), QStringLiteral("10.0.0.5")}
            << QStringLiteral("10.0.0.5");
        QTest::newRow("two, none preferred")
            << QString() << QStringList{QStringLiteral("10.0.0.6"), QStringLiteral("10.0.0.5")}
            << QString();
        QTest::newRow("none") << QString() << QStringList{} << QString();
        QTest::newRow("one blank entry")
            << QString() << QStringList{QStringLiteral("  ")} << QString();
    }
    void deviceChoice() {
        QFETCH(QString, preferred);
        QFETCH(QStringList, all);
        QFETCH(QString, used);
        TomekeepStore store;
        AppSettings s = store.settings();
        s.koboIp = preferred;
        s.koboIps = all;
        store.setSettings(s);
        QCOMPARE(store.resolveKoboIp(), used);
        // Only the rows without a device go on to check that nothing starts.
        if (!used.isEmpty()) return;

        // Without a device nothing starts: one status each, and the question stays open.
        Recorder rec(&store);
        // Each call emits its one status synchronously, before returning; the 50 ms wait checks
        // that nothing arrives later.
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        store.openKoboPath(QStringLiteral("/mnt/onboard/x.epub"));
        QCOMPARE(rec.events, (QStringList{QStringLiteral("status k- ") + kNotSet,
                                          QStringLiteral("status k- ") + kNotSet}));
        QTest::qWait(50);
        QCOMPARE(rec.events.size(), 2);
        // With no device the handoff check never runs, so the question remains unsettled.
        QVERIFY(!store.settings().koboHandoffPromptDone);
    }

    // A copy still runs without a device and fails in the core, reported like any failure.
    void syncWithoutDevice() {
        TomekeepStore store;
        // The empty preferred address together with the cleared list resolves to "", as in the
        // "none" row of deviceChoice.
        AppSettings s = settingsFor(store, QString());
        s.koboIps.clear();
        store.setSettings(s);
        Recorder rec(&store);
        const QString title = QStringLiteral("50%2 off & <b>more</b>");
        store.syncOnKobo(1, title);
        // Unlike a look-up, a copy starts anyway: the status and the (title, 0, 0) progress are
        // emitted during the call, and syncActive stays true until the outcome arrives.
        QCOMPARE(rec.statuses,
                 QStringList{QStringLiteral("Syncing “50%2 off & <b>more</b>” to Kobo…")});
        QCOMPARE(rec.progress.value(0), std::make_tuple(title, 0LL, 0LL));
        QVERIFY(store.syncActive());
        QTRY_COMPARE_WITH_TIMEOUT(rec.outcomes.size(), 1, 30000);
        QVERIFY(!store.syncActive());
        QCOMPARE(rec.statuses.last(), QStringLiteral("Kobo failed: missing ip"));
        QCOMPARE(rec.outcomes.first().value(QStringLiteral("message")).toString(),
                 QStringLiteral("missing ip"));
        const QString log = QString::fromUtf8(
            readAll(m_scratch.path() + "/APPDATA/com.orvane.Tomekeep/errors.log"));
        // A failed copy logs the bytes it reached and the phase times, followed by the core's
        // message after a colon.
        static const QRegularExpression line(
            QStringLiteral(R"(\[kobo\] sync "50%2 off & <b>more</b>" failed at \d+/\d+ bytes )"
                           R"(phases conn=\d+\.\ds auth=\d+\.\ds xfer=\d+\.\ds: missing ip\n)"));
        QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("[kobo]")), 1);
    }

    // A long failure is cut in the status, never the title; the answer carries the book.
    void failureCutAndTitleWhole() {
        TomekeepStore store;
        // 300 nines form no valid address, which gives a failure message longer than 160
        // characters.
        AppSettings s = settingsFor(store, QString(300, QLatin1Char('9')));  // not an address
        s.koboHandoffPromptDone = true;
        store.setSettings(s);
        Recorder rec(&store);
        const QString title = QStringLiteral("It's \"quoted\" $(reboot) %2 & <b>b</b>\nline ") +
                              QString(300, QChar(0x00e9));
        // The id needs more than 32 bits, and the answer must return it unchanged through JSON's
        // number type.
        store.openOnKobo(10000000000000000, title, QStringLiteral("Writer, Ann"));
        QCOMPARE(rec.statuses, QStringList{looking(title)});
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 1, 30000);
        const QJsonObject r = rec.resolutions.first();
        QCOMPARE(r.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        const QString message = r.value(QStringLiteral("message")).toString();
        // The message has to be longer than 160 characters, or the check below could not show that
        // the status cuts it while the title stays whole.
        QVERIFY2(message.size() > 160, qPrintable(message));
        QCOMPARE(rec.statuses, (QStringList{looking(title),
                                            QStringLiteral("Kobo failed: ") + message.left(160)}));
        QCOMPARE(r.value(QStringLiteral("book_id")).toInteger(), 10000000000000000);
        QCOMPARE(r.value(QStringLiteral("book_title")).toString(), title);
        QCOMPARE(r.value(QStringLiteral("book_author")).toString(), QStringLiteral("Writer, Ann"));
    }

    void declinedOfferSettlesForGood() {
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        UnrelatedBooks shelf;
        TomekeepStore store;
        const QString ip = qEnvironmentVariable("TEST_KOBO_HOST");
        store.setSettings(settingsFor(store, ip));
        Recorder rec(&store);
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        // The first open on an unsettled device checks the fix and then offers it, and this
        // look-up waits for the answer.
        QTRY_COMPARE_WITH_TIMEOUT(rec.offers.size(), 1, 30000);
        QCOMPARE(rec.offers.first(), ip);

        // While the offer shows, another open goes ahead at once.
        store.openOnKobo(2, QStringLiteral("Second Copy"), QStringLiteral("Writer, Bo"));
        // The second open does not check again or wait for the offer: its looking line comes right
        // after the checking line. The answer is not saved yet.
        QCOMPARE(rec.statuses, (QStringList{kChecking, looking(QStringLiteral("Second Copy"))}));
        QVERIFY(!savedSettings().value(QStringLiteral("KoboHandoffPromptDone")).toBool());

        // Declining resumes the held look-up at once, so its looking line is the last status, and
        // the settled answer is saved to disk as well as in memory.
        store.answerHandoff(false);
        QCOMPARE(rec.statuses.last(), looking(QStringLiteral("Sync Me")));
        QVERIFY(savedSettings().value(QStringLiteral("KoboHandoffPromptDone")).toBool());
        QVERIFY(store.settings().koboHandoffPromptDone);
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 2, 60000);
        QVERIFY(rec.statuses.contains(QStringLiteral("Not on Kobo: Sync Me")));
        QVERIFY(rec.statuses.contains(QStringLiteral("Not on Kobo: Second Copy")));

        // Settled: the next open asks nothing.
        TomekeepStore next;
        QVERIFY(next.settings().koboHandoffPromptDone);
        Recorder rec2(&next);
        next.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        QCOMPARE(rec2.statuses, QStringList{looking(QStringLiteral("Sync Me"))});
        QTRY_COMPARE_WITH_TIMEOUT(rec2.resolutions.size(), 1, 30000);
        QVERIFY(rec2.offers.isEmpty());
    }

    void installedFixThenLookUp() {
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        UnrelatedBooks shelf;
        LauncherGuard launcher;
        QVERIFY(launcher.saved().contains("exec \"/tmp/koreader.sh\""));
        TomekeepStore store;
        const QString ip = qEnvironmentVariable("TEST_KOBO_HOST");
        store.setSettings(settingsFor(store, ip));
        Recorder rec(&store);
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.offers.size(), 1, 30000);
        store.answerHandoff(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec.statuses.contains(looking(QStringLiteral("Sync Me"))), 60000);
        // Exact order: check, offer, install, success with ok set, and only after that the held
        // look-up.
        QCOMPARE(
            rec.events.mid(0, 5),
            (QStringList{QStringLiteral("status k- ") + kChecking, QStringLiteral("offer ") + ip,
                         QStringLiteral("status k- Installing Kobo stacking fix…"),
                         QStringLiteral("status k+ Stacking fix installed"),
                         QStringLiteral("status k- ") + looking(QStringLiteral("Sync Me"))}));
        QVERIFY(savedSettings().value(QStringLiteral("KoboHandoffPromptDone")).toBool());
        // Asks the device directly, apart from the store, whether the fix is now in place.
        const QJsonObject check = KoboJob::handoffCheck(ip, qEnvironmentVariable("TEST_KOBO_PASS"));
        QCOMPARE(check.value(QStringLiteral("installed")).toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 1, 30000);
    }

    // A launcher without KOReader's exec line cannot be patched: the installation fails,
    // the question is settled all the same, and reading goes ahead.
    void failedInstallSettlesToo() {
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        UnrelatedBooks shelf;
        LauncherGuard launcher;
        // Replaces the launcher with a script that has no exec line, so the installation has
        // nothing to patch.
        QVERIFY(writeAll(LauncherGuard::path(),
                         "#!/bin/sh\necho >>/mnt/onboard/.adds/koreader/launches.log\n"));
        TomekeepStore store;
        store.setSettings(settingsFor(store, qEnvironmentVariable("TEST_KOBO_HOST")));
        Recorder rec(&store);
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.offers.size(), 1, 30000);
        store.answerHandoff(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec.statuses.contains(looking(QStringLiteral("Sync Me"))), 60000);
        // The failure is the status just before the resumed look-up's looking line.
        const QString failed = rec.statuses.at(rec.statuses.size() - 2);
        QVERIFY2(
            failed.startsWith(QStringLiteral("Stacking fix install failed: handoff verify failed")),
            qPrintable(failed));
        // The failure text after the prefix is cut to at most 120 characters.
        QVERIFY(failed.size() <= QStringLiteral("Stacking fix install failed: ").size() + 120);
        QVERIFY(savedSettings().value(QStringLiteral("KoboHandoffPromptDone")).toBool());
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 1, 30000);
    }

    // A check that cannot reach the device settles the question without a word.
    void unreachableDeviceSettlesSilently() {
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        TomekeepStore store;
        const QString dead = qEnvironmentVariable("TEST_DEAD_HOST");
        store.setSettings(settingsFor(store, dead));
        Recorder rec(&store);
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 1, 60000);
        QVERIFY(rec.offers.isEmpty());
        // Exactly three statuses: checking, looking, then the look-up's failure, with no offer and
        // no install status in between.
        QCOMPARE(rec.statuses.mid(0, 2),
                 (QStringList{kChecking, looking(QStringLiteral("Sync Me"))}));
        QCOMPARE(rec.statuses.size(), 3);
        QVERIFY2(rec.statuses.last().startsWith(
                     QStringLiteral("Kobo failed: Kobo is sleeping or unreachable at ")),
                 qPrintable(rec.statuses.last()));
        QVERIFY(savedSettings().value(QStringLiteral("KoboHandoffPromptDone")).toBool());
    }

    // Two look-ups in flight: each answer names and carries its own book, whichever the
    // user chose last.
    void eachAnswerKeepsItsBook() {
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        UnrelatedBooks shelf;
        TomekeepStore store;
        AppSettings s = settingsFor(store, qEnvironmentVariable("TEST_KOBO_HOST"));
        // Marked settled, so both look-ups start straight away and run at the same time.
        s.koboHandoffPromptDone = true;
        store.setSettings(s);
        Recorder rec(&store);
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        store.openOnKobo(2, QStringLiteral("Second Copy"), QStringLiteral("Writer, Bo"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 2, 60000);
        for (const QJsonObject& r : rec.resolutions) {
            QVERIFY2(r.value(QStringLiteral("status")).toString() == QLatin1String("missing"),
                     QJsonDocument(r).toJson(QJsonDocument::Compact).constData());
            const QString title = r.value(QStringLiteral("book_title")).toString();
            // Each answer's id must match its own title, however the two answers interleave.
            QCOMPARE(r.value(QStringLiteral("book_id")).toInteger(),
                     title == QLatin1String("Sync Me") ? 1 : 2);
            QVERIFY(rec.statuses.contains(QStringLiteral("Not on Kobo: ") + title));
        }
        // Each book's "Not on Kobo" status appears exactly once, so neither answer was reported
        // twice or under the other book's name.
        QCOMPARE(rec.statuses.filter(QStringLiteral("Not on Kobo: Sync Me")).size(), 1);
        QCOMPARE(rec.statuses.filter(QStringLiteral("Not on Kobo: Second Copy")).size(), 1);
    }
};

QTEST_MAIN(StoreKoboTest)
#include "store_kobo_test.moc"
