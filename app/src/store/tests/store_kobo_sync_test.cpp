// Copies of missing books to the stand-in Kobo, from a local library and from the share:
// the progress the store reports, the file that lands on the device, its launch, the
// status line and the error-log line; two copies at once; and device work that must not
// hold up the library's loads.

#include <QDirIterator>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include "kobo_fixture.h"

using namespace kobotest;

namespace {

// Gathers every file under the device's folder, hidden ones included, as local paths; DeviceGuard
// compares two of these snapshots to tell which files a test added.
QSet<QString> deviceFiles() {
    QSet<QString> files;
    QDirIterator it(onboard(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files.insert(it.next());
    return files;
}

// Removes every file a test put on the device and puts back the launch log.
class DeviceGuard {
public:
    // Both snapshots are taken at construction, so the guard has to exist before the test writes
    // anything to the device.
    DeviceGuard() : m_before(deviceFiles()), m_launches(readAll(launchesLog())) {}
    // Removes only files that were absent from the first snapshot, so a file that existed before
    // and was changed in place stays changed; the launch log is the exception and is written back
    // whole.
    ~DeviceGuard() {
        for (const QString& f : deviceFiles()) {
            if (!m_before.contains(f)) QFile::remove(f);
        }
        writeAll(launchesLog(), m_launches);
    }

private:
    QSet<QString> m_before;
    QByteArray m_launches;
};

// trimmed() drops the trailing newline first, so the last entry of the split is the final logged
// launch and not an empty string.
QString lastLaunch() {
    const QList<QByteArray> lines = readAll(launchesLog()).trimmed().split('\n');
    return QString::fromUtf8(lines.last());
}

// The scratch user's APPDATA is the folder scratchUser set up in this test's temporary directory,
// so the log holds only what this run wrote.
QString errorLog(const QString& scratch) {
    return QString::fromUtf8(
        readAll(scratch + QStringLiteral("/APPDATA/com.orvane.Tomekeep/errors.log")));
}

}  // namespace

// initTestCase skips the whole case without the peer hosts. It builds the same library twice, once
// locally and once on the share, and tests copy from either one. The EPUB bytes come from a
// generator seeded with qHash of the title, so inside one process both libraries hold identical
// files.
class StoreKoboSyncTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_scratch;
    QString m_local;
    QString m_smb;  // the library folder on the share, "" without peers

    // With onShare the source switches to the share: one server with one share entry paired with
    // the last component of m_smb, such as "store-kobo-4242". The prompt is marked done so that no
    // handoff offer comes in ahead of the look-ups.
    AppSettings settingsFor(TomekeepStore& store, bool onShare) {
        AppSettings s =
            deviceSettings(store.settings(), qEnvironmentVariable("TEST_KOBO_HOST"), m_local);
        s.koboHandoffPromptDone = true;
        if (onShare) {
            s.librarySource = QStringLiteral("smb");
            SmbServer server;
            server.host = qEnvironmentVariable("TEST_SMB_HOST");
            server.user = qEnvironmentVariable("TEST_SMB_USER");
            server.domain = qEnvironmentVariable("TEST_SMB_DOMAIN");
            server.shares.append(
                SmbShare{qEnvironmentVariable("TEST_SMB_SHARE"), QFileInfo(m_smb).fileName()});
            s.smbServers = {server};
            s.setSmbPassword(server.host, qEnvironmentVariable("TEST_SMB_PASS"));
        }
        return s;
    }

private Q_SLOTS:
    void initTestCase() {
        if (!peers()) QSKIP("needs tools/with-test-peers.sh");
        QVERIFY(m_scratch.isValid());
        scratchUser(m_scratch.path());
        m_local = m_scratch.path() + QStringLiteral("/library");
        QString fault = makeLibrary(m_local);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        // The process id in the folder name keeps runs that use the same share at once from
        // writing into each other's library.
        m_smb = qEnvironmentVariable("TEST_SMB_DIR") +
                QStringLiteral("/store-kobo-%1").arg(QCoreApplication::applicationPid());
        fault = makeLibrary(m_smb);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    // Only the share folder needs removing here; the local library lives inside m_scratch, which
    // QTemporaryDir deletes when it is destroyed.
    void cleanupTestCase() {
        if (!m_smb.isEmpty()) QDir(m_smb).removeRecursively();
    }

    void missingThenCopied_data() {
        QTest::addColumn<bool>("onShare");
        QTest::newRow("local library") << false;
        QTest::newRow("library on the share") << true;
    }
    // The guards are declared before the store, so the store is destroyed first and the device is
    // restored only after its work has ended.
    void missingThenCopied() {
        QFETCH(bool, onShare);
        DeviceGuard device;
        UnrelatedBooks shelf;
        // Removing the log makes the later count of "[kobo]" lines apply to this row alone.
        QFile::remove(m_scratch.path() + QStringLiteral("/APPDATA/com.orvane.Tomekeep/errors.log"));
        // The core remembers the device's files, copies included: forget the previous row's.
        QDirIterator caches(m_scratch.path(), {QStringLiteral("kobo_index.txt")}, QDir::Files,
                            QDirIterator::Subdirectories);
        while (caches.hasNext()) QFile::remove(caches.next());
        TomekeepStore store;
        store.setSettings(settingsFor(store, onShare));
        Recorder rec(&store);

        // First look-up: the book is not on the device yet, so the answer is "missing".
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 1, 60000);
        QCOMPARE(rec.resolutions.first().value(QStringLiteral("status")).toString(),
                 QStringLiteral("missing"));
        QCOMPARE(rec.statuses.last(), QStringLiteral("Not on Kobo: Sync Me"));

        // The title only names the copy in texts; it may hold anything.
        const QString title = QStringLiteral("Sync Me %2 'q' \"d\" $(x) & <b>b</b>\nline");
        // arg() replaces only the lowest placeholder, so in the expected statuses "%1" takes the
        // title and the title's own "%2" survives as text.
        store.syncOnKobo(1, title);
        QTRY_COMPARE_WITH_TIMEOUT(rec.outcomes.size(), 1, 120000);
        const QJsonObject outcome = rec.outcomes.first();
        QCOMPARE(outcome.value(QStringLiteral("status")).toString(), QStringLiteral("opened"));
        QCOMPARE(rec.statuses.mid(rec.statuses.size() - 2),
                 (QStringList{QStringLiteral("Syncing “%1” to Kobo…").arg(title),
                              QStringLiteral("Opened on Kobo: %1").arg(title)}));
        QCOMPARE(rec.events.last(), QStringLiteral("outcome opened"));

        QVERIFY(!rec.progress.isEmpty());
        // Progress starts with (title, 0, 0) before any size is known, and the largest total must
        // equal the EPUB's 5000000 bytes.
        QCOMPARE(rec.progress.first(), std::make_tuple(title, 0LL, 0LL));
        qlonglong maxTotal = 0;
        for (const auto& [t, done, total] : rec.progress) {
            QCOMPARE(t, title);
            maxTotal = qMax(maxTotal, total);
        }
        QCOMPARE(maxTotal, kEpubBytes);

        // onboard() maps the device path to the local view; for example,
        // "/mnt/onboard/Books/a.epub" becomes the TEST_KOBO_ONBOARD folder plus "/Books/a.epub".
        // The hash is compared with the local library's file in both rows, because the share's
        // copy has the same bytes.
        const QString path = outcome.value(QStringLiteral("path")).toString();
        QVERIFY2(path.startsWith(QStringLiteral("/mnt/onboard/")), qPrintable(path));
        QCOMPARE(QCryptographicHash::hash(readAll(onboard(path)), QCryptographicHash::Sha256),
                 epubSha(m_local, QStringLiteral("Sync Me")));
        QVERIFY2(lastLaunch().endsWith(QStringLiteral("[%1]").arg(path)), qPrintable(lastLaunch()));

        const QString log = errorLog(m_scratch.path());
        // In the expected line the title keeps its inner quotes unescaped, the newline becomes a
        // space, and each phase time has one decimal.
        static const QRegularExpression line(QStringLiteral(
            R"(\[kobo\] sync "Sync Me %2 'q' "d" \$\(x\) & <b>b</b> line" opened 5000000/5000000 bytes )"
            R"(phases conn=\d+\.\ds auth=\d+\.\ds xfer=\d+\.\ds\n)"));
        QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
        // Exactly one device line, so the look-up before the copy logged nothing.
        QCOMPARE(log.count(QStringLiteral("[kobo]")), 1);

        // Now on the device: the next look-up finds it and the path opens, named after the
        // latest look-up when no title comes with it.
        store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        // The second look-up finds the copied file, and its "auto" path is the one the copy
        // reported.
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), 2, 60000);
        const QJsonObject found = rec.resolutions.last();
        QCOMPARE(found.value(QStringLiteral("status")).toString(), QStringLiteral("found"));
        QCOMPARE(found.value(QStringLiteral("auto")).toString(), path);
        // A "found" answer emits no status of its own, so the looking line stays last.
        QCOMPARE(rec.statuses.last(),
                 QStringLiteral("Looking for “Sync Me” on Kobo…"));  // found: no status
        // No title is passed, so the status names the book from the latest look-up ("Sync Me")
        // rather than the long title used for the copy.
        store.openKoboPath(path);
        QTRY_COMPARE_WITH_TIMEOUT(rec.outcomes.size(), 2, 60000);
        QCOMPARE(rec.outcomes.last().value(QStringLiteral("status")).toString(),
                 QStringLiteral("opened"));
        QCOMPARE(rec.statuses.mid(rec.statuses.size() - 2),
                 (QStringList{QStringLiteral("Opening “Sync Me” on Kobo…"),
                              QStringLiteral("Opened on Kobo: Sync Me")}));

        // A path that does not exist fails, and the status carries at most the first 160
        // characters of the message.
        store.openKoboPath(QStringLiteral("/mnt/onboard/no such book.epub"),
                           QStringLiteral("Gone"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.outcomes.size(), 3, 60000);
        const QJsonObject gone = rec.outcomes.last();
        QCOMPARE(gone.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        QCOMPARE(rec.statuses.mid(rec.statuses.size() - 2),
                 (QStringList{QStringLiteral("Opening “Gone” on Kobo…"),
                              QStringLiteral("Kobo failed: ") +
                                  gone.value(QStringLiteral("message")).toString().left(160)}));
    }

    // A second copy started while the first runs: the poll goes on until both have ended.
    void twoCopiesAtOnce() {
        DeviceGuard device;
        UnrelatedBooks shelf;
        TomekeepStore store;
        store.setSettings(settingsFor(store, false));
        Recorder rec(&store);
        int progressAfterFirstEnd = 0;
        // Counts progress signals that arrive between the first outcome and the second; a positive
        // count shows that polling went on for the copy still running.
        connect(&store, &TomekeepStore::koboProgress, this, [&] {
            if (rec.outcomes.size() == 1) ++progressAfterFirstEnd;
        });
        store.syncOnKobo(1, QStringLiteral("Sync Me"));
        // Waits until the first copy has moved some bytes, so the second one starts in the middle
        // of a transfer.
        QTRY_VERIFY_WITH_TIMEOUT(std::get<1>(rec.progress.last()) > 0, 60000);
        store.syncOnKobo(2, QStringLiteral("Second Copy"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.outcomes.size(), 2, 180000);
        for (const QJsonObject& o : rec.outcomes) {
            QCOMPARE(o.value(QStringLiteral("status")).toString(), QStringLiteral("opened"));
        }
        QVERIFY(rec.statuses.contains(QStringLiteral("Opened on Kobo: Sync Me")));
        QVERIFY(rec.statuses.contains(QStringLiteral("Opened on Kobo: Second Copy")));
        QVERIFY2(progressAfterFirstEnd > 0, "the poll stopped with the first copy");
        QVERIFY(!store.syncActive());
        // After both copies end, no progress may arrive for 1.2 seconds, so the poll has stopped.
        const int polls = rec.progress.size();
        QTest::qWait(1200);
        QCOMPARE(rec.progress.size(), polls);  // and stops after the last one
    }

    // Look-ups stuck on a silent device hold pool threads; the library still loads.
    void silentDeviceDoesNotHoldUpLoads() {
        TomekeepStore store;
        AppSettings s = settingsFor(store, false);
        // Only the device address changes; the library stays local and reachable.
        s.koboIp = qEnvironmentVariable("TEST_SILENT_HOST");
        store.setSettings(s);
        Recorder rec(&store);
        QStringList order;
        connect(&store, &TomekeepStore::countsChanged, this,
                [&](const QString& text) { order << "rows " + text; });
        connect(&store, &TomekeepStore::koboResolved, this,
                [&] { order << QStringLiteral("resolved"); });
        // As many stuck look-ups as the machine has cores: a pool of its default size would
        // have no thread left for the load.
        const int stuck = qBound(2, QThread::idealThreadCount(), 12);
        for (int i = 0; i < stuck; ++i) {
            store.openOnKobo(1, QStringLiteral("Sync Me"), QStringLiteral("Writer, Ann"));
        }
        // The reload is queued after the stuck look-ups. Its row count has to arrive before any
        // "resolved", so the load could not have waited behind them.
        store.reload(false);
        QTRY_VERIFY_WITH_TIMEOUT(!order.isEmpty(), 60000);
        QCOMPARE(order.first(), QStringLiteral("rows 3 books"));
        // In the end every stuck look-up gives up with "failed".
        QTRY_COMPARE_WITH_TIMEOUT(rec.resolutions.size(), stuck, 120000);
        for (const QJsonObject& r : rec.resolutions) {
            QCOMPARE(r.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        }
    }
};

QTEST_MAIN(StoreKoboSyncTest)
#include "store_kobo_sync_test.moc"
