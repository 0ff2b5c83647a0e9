// The load time-out as users get it: 45 s of a held load, one failure report, and the late
// answer dropped.

#include <QElapsedTimer>
#include <QThreadPool>

#include "coregate.h"
#include "storetestsupport.h"

// Holding the core's fetch_books call keeps the load running, so only the store's own timer can
// end it.
class StoreTimeoutTest : public QObject {
    Q_OBJECT

public:
    ScratchHome* home = nullptr;

private Q_SLOTS:
    void realTimeOut() {
        QTemporaryDir lib;
        QVERIFY(makeLibrary(nlohmann::json{{"books", {{{"title", "Only"}}}}}, lib.path()));
        TomekeepStore store;
        store.setSettings(localSettings(lib.path()));
        StoreRecorder rec(&store);
        auto& gate = CoreGate::instance();
        gate.hold("fetch_books");
        QElapsedTimer clock;
        clock.start();
        store.reload();
        QVERIFY(gate.waitRunning("fetch_books", 1));
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 3, 60000);
        const qint64 waited = clock.elapsed();
        // A coarse timer may fire up to 5% early, which is 2.25 s for a 45 s limit and inside the
        // 2.5 s lower margin; the upper margin allows for a busy machine.
        QVERIFY2(waited >= TomekeepStore::kLoadTimeoutMs - 2500 &&
                     waited <= TomekeepStore::kLoadTimeoutMs + 5000,
                 qPrintable(QString::number(waited)));
        QCOMPARE(rec.events[1], QStringLiteral("loading:0"));
        QCOMPARE(rec.events[2], QStringLiteral("dbError:Could not reach the Calibre library (load "
                                               "timed out - the library may be unreachable)."));
        // Releasing the held call delivers the late answer. The store bumped its generation at the
        // timeout, so the answer arrives as gen 1 against 2. Only the trace records it, and no
        // signal or row is added.
        gate.releaseAll();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QTest::qWait(100);
        QCOMPARE(rec.events.size(), 3);
        QCOMPARE(store.model()->rowCount(), 0);
        QVERIFY(home->traceText().contains("loaded STALE gen=1 cur=2 kind=root"));
    }
};

TOMEKEEP_STORE_TEST_MAIN(StoreTimeoutTest)
#include "store_timeout_test.moc"
