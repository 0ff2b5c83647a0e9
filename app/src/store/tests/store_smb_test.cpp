// The store against a library on the Samba peer of tools/with-test-peers.sh: the staleness
// probe, and a refused login with diagnostics on.

#include <QDirIterator>
#include <QPixmap>
#include <QThreadPool>

#include <utime.h>

#include "coregate.h"
#include "storetestsupport.h"

namespace {

// Builds a library description of n books titled "Book 1" to "Book n", all by one author; books(3)
// seeds the share and books(5) later rewrites it, so a reload after the probe shows 5 rows instead
// of 3.
nlohmann::json books(int n) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 1; i <= n; ++i) {
        list.push_back({{"title", "Book " + std::to_string(i)}, {"authors", {"Ann Archer"}}});
    }
    return nlohmann::json{{"books", list}};
}

}  // namespace

class StoreSmbTest : public QObject {
    Q_OBJECT

public:
    // Scratch home whose path, error log and files the tests read; the slots dereference it
    // unchecked, so it must be set before any slot runs.
    ScratchHome* home = nullptr;

private:
    // The process id in this name keeps concurrent runs against the same share from writing into
    // one folder.
    QString m_folder;  // the library folder inside the share
    // Value the store's injected clock returns; tests move it forward by hand to step just short
    // of, and then onto, the probe throttle.
    qint64 m_now = 0;

    // One server with one share, all taken from the TEST_SMB_* environment; the password is a
    // parameter so the refused-login test can pass a wrong one, and it is stored per host through
    // setSmbPassword.
    AppSettings smbSettings(const QString& password) const {
        AppSettings s;
        SmbServer server;
        server.host = qEnvironmentVariable("TEST_SMB_HOST");
        server.user = qEnvironmentVariable("TEST_SMB_USER");
        server.domain = qEnvironmentVariable("TEST_SMB_DOMAIN");
        server.shares = {SmbShare{qEnvironmentVariable("TEST_SMB_SHARE"), m_folder}};
        s.smbServers = {server};
        s.setSmbPassword(server.host, password);
        return s;
    }

    // Each store opens on the Books view sorted by title, and its clock lambda captures this, so
    // it reads m_now live at each probe; the store must not outlive the test object.
    std::unique_ptr<TomekeepStore> makeStore(const AppSettings& settings) {
        auto store = std::make_unique<TomekeepStore>();
        store->setSettings(settings);
        store->setInitialView(TomekeepStore::Books, TomekeepStore::TitleAsc);
        store->setClockForTesting([this] { return m_now; });
        return store;
    }

    // Waits up to 20 s until at least `calls` probes have been recorded and none is still running.
    // It then waits 50 ms more so the finished probe's posted result, and any reload it starts,
    // reach the store. It returns false on a time-out so callers can QVERIFY it.
    bool waitProbe(int calls) {
        auto& gate = CoreGate::instance();
        if (!QTest::qWaitFor(
                [&] { return gate.calls("stale").size() >= calls && gate.running("stale") == 0; },
                20000)) {
            return false;
        }
        QTest::qWait(50);
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        // Without a peer host in the environment every slot here is skipped, not failed.
        if (qEnvironmentVariableIsEmpty("TEST_SMB_HOST")) QSKIP("needs tools/with-test-peers.sh");
        m_folder = QStringLiteral("store-smb-%1").arg(QCoreApplication::applicationPid());
        // The library is written straight into TEST_SMB_DIR under the folder name the share
        // setting points at, so the store reads over SMB what the test wrote locally.
        QVERIFY(makeLibrary(books(3), qEnvironmentVariable("TEST_SMB_DIR") + "/" + m_folder));
    }

    void init() {
        // Releasing first keeps a call held by the previous test from blocking this one; clearing
        // then drops the calls it recorded.
        CoreGate::instance().releaseAll();
        CoreGate::instance().clear();
    }

    void cleanup() {
        CoreGate::instance().releaseAll();
        // A task still running after a test would record its calls into the next test's gate, so
        // the pool is drained here.
        QThreadPool::globalInstance()->waitForDone(30000);
    }

    // A changed metadata.db on the share: one log line, a fresh reload, the new rows. The
    // probe is throttled by the time since the previous probe started.
    void changedDatabaseReloads() {
        auto store = makeStore(smbSettings(qEnvironmentVariable("TEST_SMB_PASS")));
        auto& gate = CoreGate::instance();
        StoreRecorder rec(store.get());
        store->reload();
        QVERIFY(waitIdle(*store));
        QCOMPARE(store->model()->rowCount(), 3);

        // The first probe, at clock 100000, finds the copy current: one probe call and still only
        // the first load.
        m_now = 100000;
        store->probeMetadataStale();
        QVERIFY(waitProbe(1));
        QCOMPARE(gate.calls("fetch_books").size(), 1);  // not stale: no reload

        const QString db = qEnvironmentVariable("TEST_SMB_DIR") + "/" + m_folder;
        // The library grows to five books, and metadata.db's modification time is then set a
        // minute ahead. Its time on disk thus differs from the one the first probe saw, even if
        // the rewrite lands within the same second.
        QVERIFY(makeLibrary(books(5), db));
        const utimbuf later{time(nullptr) + 60, time(nullptr) + 60};
        QCOMPARE(utime((db + "/metadata.db").toLocal8Bit().constData(), &later), 0);

        // One millisecond short of the throttle since the last probe's start, so no probe call is
        // made and the count stays at 1.
        m_now += TomekeepStore::kStaleThrottleMs - 1;
        store->probeMetadataStale();
        QTest::qWait(50);
        QCOMPARE(gate.calls("stale").size(), 1);  // throttled

        // Now exactly kStaleThrottleMs after the first probe's start: this probe runs and finds
        // the copy stale.
        m_now += 1;
        rec.clear();
        // The error log is shared across tests, so the stale lines are counted before this probe
        // and compared against that count after it.
        const int logLines = home->errorLogText().count("metadata copy stale");
        store->probeMetadataStale();
        QVERIFY(waitProbe(2));
        QVERIFY(waitIdle(*store));
        const auto loads = gate.calls("fetch_books");
        QCOMPARE(loads.size(), 2);
        // The reload the probe starts asks the core for a fresh read, not its saved copy.
        QVERIFY(loads[1].fresh);
        QCOMPARE(store->model()->rowCount(), 5);
        // The reload reports like any load: one loading cycle with the new count.
        QCOMPARE(rec.events, (QStringList{"loading:1", "counts:5 books", "loading:0"}));
        const QString log = home->errorLogText();
        QCOMPARE(log.count("metadata copy stale"), logLines + 1);
        QVERIFY(log.contains(QRegularExpression(
            R"(\[library\] metadata copy stale \(was \d+:\d+, now \d+:\d+\), refreshing)")));

        // Once reloaded the copy is current again.
        m_now += TomekeepStore::kStaleThrottleMs;
        // Another full throttle later, the probe runs a third time; the copy now matches, so
        // fetch_books stays at two calls.
        store->probeMetadataStale();
        QVERIFY(waitProbe(3));
        QCOMPARE(gate.calls("fetch_books").size(), 2);
    }

    // No probe while a load runs, without a library, or (a local library) any reload at all.
    void probeSkipsAndLocalNeverStale() {
        auto& gate = CoreGate::instance();
        {
            // Default settings name no library: even ten throttle periods later the probe makes no
            // core call.
            auto store = makeStore(AppSettings());
            m_now += 10 * TomekeepStore::kStaleThrottleMs;
            store->probeMetadataStale();
            QTest::qWait(50);
            QCOMPARE(gate.calls("stale").size(), 0);
        }
        QTemporaryDir local;
        QVERIFY(makeLibrary(books(2), local.path()));
        auto store = makeStore(localSettings(local.path()));
        // Holding fetch_books keeps the load running, so the probe below arrives mid-load and must
        // be skipped.
        gate.hold("fetch_books");
        store->reload();
        QVERIFY(gate.waitRunning("fetch_books", 1));
        store->probeMetadataStale();
        QTest::qWait(50);
        QCOMPARE(gate.calls("stale").size(), 0);
        gate.release("fetch_books");
        QVERIFY(waitIdle(*store));
        // Once idle, the probe does run against the local library, but it never triggers a reload:
        // fetch_books stays at one.
        store->probeMetadataStale();
        QVERIFY(waitProbe(1));
        QCOMPARE(gate.calls("fetch_books").size(), 1);
    }

    // Covers of a library on the share: fetched through the core, kept on disk by book path.
    void coversOverSmb() {
        // Three books whose 400x600 covers are larger than the cover box, so the core must scale
        // them; the colour differs per book.
        nlohmann::json list = nlohmann::json::array();
        for (int i = 1; i <= 3; ++i) {
            list.push_back(
                {{"title", "Pic " + std::to_string(i)},
                 {"cover", {{"width", 400}, {"height", 600}, {"color", {40 * i, 90, 60}}}}});
        }
        // A separate folder keeps this library apart from the one the probe test rewrites.
        const QString folder = m_folder + "-covers";
        QVERIFY(makeLibrary(nlohmann::json{{"books", list}},
                            qEnvironmentVariable("TEST_SMB_DIR") + "/" + folder));
        AppSettings settings = smbSettings(qEnvironmentVariable("TEST_SMB_PASS"));
        // The share's metadata path is repointed at the covers library, while the host, user and
        // password stay as in smbSettings.
        settings.smbServers[0].shares[0].calibreMetadataPath = folder;
        auto store = makeStore(settings);
        // The disk cache lives in the scratch home, so the tryGet checks below read exactly what
        // this store wrote.
        auto cache = std::make_shared<DiskCoverCache>(home->path() + "/smb-covers",
                                                      DiskCoverCache::kDefaultMaxBytes);
        store->setDiskCoverCacheForTesting(cache);
        store->reload(true);  // the core keeps one saved copy, whatever library was read last
        QVERIFY(waitIdle(*store));
        BookModel* model = store->model();
        QCOMPARE(model->rowCount(), 3);
        // Reading the cover role is what starts each fetch, as painting would; the results land
        // asynchronously.
        for (int r = 0; r < 3; ++r) model->index(r).data(BookModel::CoverRole);
        QVERIFY(waitCoversSettled(*store));
        for (int r = 0; r < 3; ++r) {
            const QString path = model->index(r).data(BookModel::PathRole).toString();
            QVERIFY2(path.startsWith("smb://"), qPrintable(path));
            const QPixmap cover = model->index(r).data(BookModel::CoverRole).value<QPixmap>();
            QCOMPARE(cover.size(), QSize(160, 240));  // scaled by the core into the cover box
            QByteArray bytes;
            QVERIFY(cache->tryGet(path, bytes));
        }
        // Cover fetches never ask for a fresh read or diagnostics, whatever the load before them
        // did.
        for (const CoreCall& c : CoreGate::instance().calls("cover")) QVERIFY(!c.fresh && !c.diag);
    }

    // A refused login with diagnostics on: reported and logged, and the password is in no file.
    void wrongPasswordLeavesNoTrace() {
        // The process id makes the secret unique to this run, so a match below can only come from
        // this test and not from leftover files.
        const QString secret =
            QStringLiteral("wrong-Secret-%1").arg(QCoreApplication::applicationPid());
        AppSettings settings = smbSettings(secret);
        // Diagnostics add the diag and trace output, widening what the scan below checks for the
        // password.
        settings.diagLogging = true;
        auto store = makeStore(settings);
        StoreRecorder rec(store.get());
        store->reload(true);
        // Sixty seconds, as a refused SMB login may take longer than the default wait.
        QVERIFY(waitIdle(*store, 60000));
        // Exactly loading:1, the error and loading:0; the error must be the login failure.
        QCOMPARE(rec.events.size(), 3);
        QVERIFY2(rec.events[1].startsWith("dbError:SMB login failed"), qPrintable(rec.events[1]));
        // saveView runs before the scan, so anything it writes is scanned too.
        store->saveView("grid");
        const QString log = home->errorLogText();
        QVERIFY(log.contains("[diag] gen="));
        QVERIFY(log.contains(" error=SMB login failed"));
        QVERIFY(log.contains("[library] kind=root"));
        int files = 0;
        // Scans every regular and hidden file under the scratch home and the temp directory,
        // recursively; files that cannot be opened are skipped and not counted.
        for (const QString& root : {home->path(), QDir::tempPath()}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                if (!f.open(QIODevice::ReadOnly)) continue;
                ++files;
                const QByteArray bytes = f.readAll();
                QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(f.fileName()));
                // The password must appear neither as plain UTF-8 nor in Base64 form.
                QVERIFY2(!bytes.contains(secret.toUtf8().toBase64()), qPrintable(f.fileName()));
            }
        }
        QVERIFY(files >= 3);  // settings, log, trace at least
    }
};

TOMEKEEP_STORE_TEST_MAIN(StoreSmbTest)
#include "store_smb_test.moc"
