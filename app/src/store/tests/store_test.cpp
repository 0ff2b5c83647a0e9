// The store against the real core on generated libraries: navigation and the exports it
// chooses, loads held mid-flight, time-outs, and the cover pipeline. Core calls pass through
// the gate of coregate.cpp, which records and holds them.

#include <QJsonDocument>
#include <QThreadPool>

#include <functional>

#include "coregate.h"
#include "storetestsupport.h"

namespace {

// Ten books: three authors, two series, two tags; all but Delta with a cover that already
// fits the cover box (so the core hands it back unchanged).
nlohmann::json libraryDescription() {
    using nlohmann::json;
    // Covers of 120x180 with the red channel set per book; the ten books cover three authors, the
    // series Coast (Alpha, Beta) and Dunes (Gamma), and the tags sea (Alpha, Beta, Epsilon) and
    // night (Beta, Gamma).
    auto cover = [](int r) {
        return json{{"width", 120}, {"height", 180}, {"color", {r, 80, 40}}};
    };
    json books = json::array();
    books.push_back({{"title", "Alpha"},
                     {"authors", {"Ann Archer"}},
                     {"series", "Coast"},
                     {"series_index", 1},
                     {"tags", {"sea"}},
                     {"cover", cover(10)}});
    books.push_back({{"title", "Beta"},
                     {"authors", {"Ann Archer"}},
                     {"series", "Coast"},
                     {"series_index", 2},
                     {"tags", {"sea", "night"}},
                     {"cover", cover(30)}});
    books.push_back({{"title", "Gamma"},
                     {"authors", {"Bob Baker"}},
                     {"series", "Dunes"},
                     {"tags", {"night"}},
                     {"cover", cover(50)}});
    // Delta has no cover, so its cover requests never yield a picture; Cy Cole ends with six
    // books.
    books.push_back({{"title", "Delta"}, {"authors", {"Cy Cole"}}});
    books.push_back({{"title", "Epsilon"},
                     {"authors", {"Bob Baker"}},
                     {"tags", {"sea"}},
                     {"cover", cover(70)}});
    // Books 6 to 10 get red values 120 to 200, all by Cy Cole.
    for (int i = 6; i <= 10; ++i) {
        books.push_back({{"title", "Book " + std::to_string(i)},
                         {"authors", {"Cy Cole"}},
                         {"cover", cover(20 * i)}});
    }
    return json{{"books", books}};
}

// Linear scan of the title role. Browse rows such as authors and series show their name there too,
// so this finds them as well; it returns -1 when nothing matches.
int rowNamed(BookModel* model, const QString& title) {
    for (int r = 0; r < model->rowCount(); ++r) {
        if (model->index(r).data(BookModel::TitleRole).toString() == title) return r;
    }
    return -1;
}

// Arguments of the most recent recorded call to fn, or an empty string when there was none.
QString lastCall(const QString& fn) {
    const auto calls = CoreGate::instance().calls(fn);
    return calls.isEmpty() ? QString() : calls.last().args;
}

// Paints every row once, as a view would: reads the grid's cover role.
void paintAll(BookModel* model) {
    for (int r = 0; r < model->rowCount(); ++r) model->index(r).data(BookModel::CoverRole);
}

}  // namespace

class StoreTest : public QObject {
    Q_OBJECT

public:
    ScratchHome* home = nullptr;

private:
    // Path of the generated library, built once in initTestCase and shared by every test.
    QString m_library;
    // The temporary directory lives as long as the test object, and the library inside it is
    // removed with it.
    QTemporaryDir m_libDir;
    // Each store gets its own covers-N directory, so disk hits from one test cannot answer
    // another. badDiskFilesAreRefetched rebuilds the current path from this counter.
    int m_cacheN = 0;

    static constexpr int kPoolDoneMs = 60000;
    // Upper bound for a fetched cover to reach the model, which happens on the batch timer.
    static constexpr int kShownMs = 30000;

    // Once every task has ended, its watcher's report is already posted: delivering it now
    // leaves the store as the ended probe left it, however late the threads ran.
    static bool probeSettled() {
        if (!QThreadPool::globalInstance()->waitForDone(kPoolDoneMs)) return false;
        QCoreApplication::sendPostedEvents();
        return true;
    }

    // A fresh store on the local library, sorted Newest, with a disk cover cache capped at diskCap
    // bytes in a directory of its own.
    std::unique_ptr<TomekeepStore> makeStore(qint64 diskCap = DiskCoverCache::kDefaultMaxBytes) {
        auto store = std::make_unique<TomekeepStore>();
        store->setSettings(localSettings(m_library));
        store->setInitialView(TomekeepStore::Books, TomekeepStore::Newest);
        store->setDiskCoverCacheForTesting(std::make_shared<DiskCoverCache>(
            home->path() + QStringLiteral("/covers-%1").arg(++m_cacheN), diskCap));
        return store;
    }

private Q_SLOTS:
    void initTestCase() {
        m_library = m_libDir.path() + "/Library";
        QVERIFY(makeLibrary(libraryDescription(), m_library));
    }

    // Every override and canned answer is reset to an empty byte array, so a data row of the
    // previous test does not leak into this one.
    void init() {
        CoreGate::instance().releaseAll();
        CoreGate::instance().clear();
        CoreGate::instance().setConfigOverride("fetch_books", QByteArray());
        CoreGate::instance().setAnswer("fetch_books", QByteArray());
        CoreGate::instance().setAnswer("last_diag", QByteArray());
        CoreGate::instance().setAnswer("stale", QByteArray());
    }

    void cleanup() {
        CoreGate::instance().releaseAll();
        // A task left over would record its calls in the next test's gate.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(kPoolDoneMs));
    }

    void raisesThePool() {
        // The pool is shrunk first; merely creating a store must lift it to at least
        // kMinPoolThreads.
        QThreadPool::globalInstance()->setMaxThreadCount(2);
        auto store = makeStore();
        QVERIFY(QThreadPool::globalInstance()->maxThreadCount() >= TomekeepStore::kMinPoolThreads);
    }

    // Each step from an idle store: the state it leaves, the one export it calls (with its
    // arguments), and the counts it reports.
    void navigationFromIdle() {
        auto store = makeStore();
        StoreRecorder rec(store.get());
        auto& gate = CoreGate::instance();
        BookModel* model = store->model();
        qint64 annId = -1, coastId = -1;

        // One navigation step and what it must produce. viewGenDelta is the expected change of
        // viewGen, and fresh is the expected fresh flag of the single core call.
        struct Step {
            const char* name;
            std::function<void()> act;
            QString fn;  // empty: no export
            QString args;
            QString counts;  // empty: no counts line
            QString shown;
            int viewGenDelta;
            bool fresh;
        };
        // The query holds only spaces and the tag has spaces around it; the expected browse
        // "tag_series:sea" shows both are trimmed, and the blank query counts as none.
        const QString searchAll =
            R"({"author":"","expand_tag":true,"query":"  ","series":"","tag":" sea ","title":""})";
        // The order matters: each step starts from the state the previous one left. For example,
        // Oldest gives desc=1 date=1 and title Z-A gives desc=1 date=0, while switching to Authors
        // resets to desc=0. Series open with alt=1 and A-Z sets alt=0. The tag search finds only
        // the series Coast, and the night drill finds Beta and Gamma.
        const QList<Step> steps = {
            {"reload", [&] { store->reload(false); }, "fetch_books",
             "filter= desc=0 author=0 date=1", "10 books", "books", 1, false},
            {"reload fresh", [&] { store->reload(true); }, "fetch_books",
             "filter= desc=0 author=0 date=1", "10 books", "books", 1, true},
            {"oldest", [&] { store->setSort(TomekeepStore::Oldest); }, "fetch_books",
             "filter= desc=1 author=0 date=1", "10 books", "books", 1, false},
            {"z-a", [&] { store->setSort(TomekeepStore::TitleDesc); }, "fetch_books",
             "filter= desc=1 author=0 date=0", "10 books", "books", 1, false},
            {"authors", [&] { store->setMode(TomekeepStore::Authors); }, "browse",
             "authors desc=0 alt=0", "3 authors", "authors", 1, false},
            {"authors z-a", [&] { store->setSort(TomekeepStore::TitleDesc); }, "browse",
             "authors desc=1 alt=0", "3 authors", "authors", 1, false},
            {"drill author keeps sort",
             [&] {
                 // The author row's id is what the drill sends; rowNamed finds the row by the name
                 // shown in the title role.
                 annId = model->idAt(rowNamed(model, "Ann Archer"));
                 store->drillAuthor(annId, "Ann Archer");
             },
             "browse", "", "2 books", "books", 1, false},
            {"series", [&] { store->setMode(TomekeepStore::Series); }, "browse",
             "series desc=0 alt=1", "2 series", "series", 1, false},
            {"series a-z", [&] { store->setSort(TomekeepStore::TitleAsc); }, "browse",
             "series desc=0 alt=0", "2 series", "series", 1, false},
            {"drill series resets sort",
             [&] {
                 coastId = model->idAt(rowNamed(model, "Coast"));
                 store->drillSeries(coastId, "Coast");
             },
             "browse", "", "2 books", "books", 1, false},
            {"tags", [&] { store->setMode(TomekeepStore::Tags); }, "browse", "tags desc=0 alt=0",
             "2 tags", "tags", 1, false},
            {"search with a title",
             [&] {
                 store->runSearch(
                     QJsonDocument::fromJson(
                         R"({"expand_tag":true,"tag":"sea","title":"Alpha","query":"","author":"","series":""})")
                         .object());
             },
             "search",
             R"({"author":"","expand_tag":true,"query":"","series":"","sort_descending":false,"tag":"sea","title":"Alpha"})",
             "1 results", "books", 1, false},
            {"search expanding a tag",
             [&] { store->runSearch(QJsonDocument::fromJson(searchAll.toUtf8()).object()); },
             "browse", "tag_series:sea desc=0 alt=1", "1 series", "series", 1, false},
            {"drill tag sends only its own object", [&] { store->drillTag("night"); }, "search",
             R"({"sort_descending":false,"tag":"night"})", "2 books", "books", 1, false},
            {"exit drill loads nothing", [&] { store->exitDrill(); }, "", "", "", "books", 0,
             false},
            {"detail keeps the view", [&] { store->requestDetail(2); }, "detail", "2", "", "books",
             0, false},
            {"exit search loads nothing", [&] { store->exitSearch(); }, "", "", "", "books", 0,
             false},
        };

        // Each step is judged alone: the gate and recorder are cleared, and viewGen is read before
        // the action runs.
        for (const Step& step : steps) {
            gate.clear();
            rec.clear();
            const int gen = store->viewGen();
            step.act();
            QVERIFY2(waitIdle(*store), step.name);
            const auto calls = gate.calls();
            if (step.fn.isEmpty()) {
                QVERIFY2(calls.isEmpty(), step.name);
                QVERIFY2(rec.events.isEmpty(), step.name);
            } else {
                // Exactly one export per step. Arguments are compared only when given, since the
                // drill steps' ids are checked in drillArgumentsAndSorts.
                QCOMPARE(calls.size(), 1);
                QCOMPARE(calls[0].fn, step.fn);
                if (!step.args.isEmpty()) QCOMPARE(calls[0].args, step.args);
                QCOMPARE(calls[0].fresh, step.fresh);
                // The export must run on a pool thread, never on the GUI thread that drives the
                // store.
                QVERIFY2(calls[0].thread != QThread::currentThreadId(), step.name);
                if (!step.counts.isEmpty()) {
                    QCOMPARE(rec.events,
                             (QStringList{"loading:1", "counts:" + step.counts, "loading:0"}));
                }
            }
            // Loads bump viewGen by one, while exiting a drill or search and opening details leave
            // it unchanged.
            QCOMPARE(store->viewGen(), gen + step.viewGenDelta);
            QCOMPARE(store->shownKind(), step.shown);
            QCOMPARE(store->showingBooks(), step.shown == "books");
        }
        // The drill-ins' own texts and sorts.
        const auto browses = gate.calls();
        Q_UNUSED(browses);
    }

    void drillArgumentsAndSorts() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        store->setMode(TomekeepStore::Authors);
        QVERIFY(waitIdle(*store));
        const qint64 ann = store->model()->idAt(rowNamed(store->model(), "Ann Archer"));
        store->setSort(TomekeepStore::TitleDesc);
        QVERIFY(waitIdle(*store));
        gate.clear();
        store->drillAuthor(ann, "Ann Archer");
        QVERIFY(waitIdle(*store));
        // The author drill carries the author's id and keeps the TitleDesc sort set before it,
        // hence desc=1.
        QCOMPARE(lastCall("browse"), QStringLiteral("author_books:%1 desc=1 alt=0").arg(ann));
        QCOMPARE(store->sort(), TomekeepStore::TitleDesc);
        QCOMPARE(store->drillKind(), QStringLiteral("author"));

        store->setMode(TomekeepStore::Series);
        QVERIFY(waitIdle(*store));
        const qint64 coast = store->model()->idAt(rowNamed(store->model(), "Coast"));
        store->setSort(TomekeepStore::TitleDesc);
        QVERIFY(waitIdle(*store));
        store->drillSeries(coast, "Coast");
        QVERIFY(waitIdle(*store));
        // Unlike the author drill, the series drill drops the TitleDesc set before it and switches
        // to AuthorOrder, sent as desc=0 alt=1.
        QCOMPARE(lastCall("browse"), QStringLiteral("series_books:%1 desc=0 alt=1").arg(coast));
        QCOMPARE(store->sort(), TomekeepStore::AuthorOrder);
        // Series-index order: Alpha (1) before Beta (2).
        QCOMPARE(store->model()->index(0).data(BookModel::TitleRole).toString(),
                 QStringLiteral("Alpha"));
    }

    void detailSignalsInOrder() {
        auto store = makeStore();
        StoreRecorder rec(store.get());
        store->reload();
        QVERIFY(waitIdle(*store));
        rec.clear();
        const int gen = store->viewGen();
        store->requestDetail(3);
        QVERIFY(waitIdle(*store));
        // Details come after loading:0, and viewGen is unchanged because details open over the
        // current view.
        QCOMPARE(rec.events, (QStringList{"loading:1", "loading:0", "detail:3:Gamma"}));
        QCOMPARE(store->viewGen(), gen);
        // An unknown id fails like any load: logged, reported, rows kept.
        rec.clear();
        // No book has id 999.
        store->requestDetail(999);
        QVERIFY(waitIdle(*store));
        QCOMPARE(rec.events.size(), 3);
        QCOMPARE(rec.events[1], QStringLiteral("loading:0"));
        QVERIFY(rec.events[2].startsWith("dbError:"));
        // The failed details load leaves the ten rows of the earlier reload in place.
        QCOMPARE(store->model()->rowCount(), 10);
    }

    // Navigations made while a load runs change the state at once; the running load's rows
    // are dropped and one load of the view as it then is follows, with no idle report between.
    void heldLoadFollowUps_data() {
        QTest::addColumn<bool>("failHeld");
        QTest::newRow("held load answers") << false;
        QTest::newRow("held load fails") << true;
    }
    void heldLoadFollowUps() {
        QFETCH(bool, failHeld);
        auto store = makeStore();
        StoreRecorder rec(store.get());
        auto& gate = CoreGate::instance();
        // A config override that is not JSON makes the held fetch fail, so both an answered and a
        // failed held load are dropped in favour of the follow-up.
        if (failHeld) gate.setConfigOverride("fetch_books", "not json");
        gate.hold("fetch_books");
        store->reload(false);
        QVERIFY(gate.waitRunning("fetch_books", 1));
        const int gen = store->viewGen();
        store->setMode(TomekeepStore::Authors);  // assigns fresh false
        store->reloadView(true);                 // dropped but kept: the follow-up is fresh
        store->setSort(TomekeepStore::TitleDesc);
        QCOMPARE(store->mode(), TomekeepStore::Authors);
        QCOMPARE(store->sort(), TomekeepStore::TitleDesc);
        // Each of the three navigations bumps viewGen at once, even though no load runs for them
        // yet.
        QCOMPARE(store->viewGen(), gen + 3);
        QTest::qWait(50);
        QCOMPARE(gate.calls().size(), 1);  // nothing started beside the held load
        gate.release("fetch_books");
        QVERIFY(waitIdle(*store));

        const auto calls = gate.calls();
        // Two calls in all: the held fetch, then a single browse for the final mode and sort. It
        // is fresh because the kept reloadView(true) was not cleared by the later setSort.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[1].fn, QStringLiteral("browse"));
        QCOMPARE(calls[1].args, QStringLiteral("authors desc=1 alt=0"));
        QVERIFY(calls[1].fresh);
        // The held load's rows and counts never reach the window: one loading cycle with the
        // authors count only.
        QCOMPARE(rec.events, (QStringList{"loading:1", "counts:3 authors", "loading:0"}));
        QCOMPARE(store->shownKind(), QStringLiteral("authors"));
        QCOMPARE(store->model()->rowCount(), 3);
        if (failHeld) {
            // A failed load is still logged even when its result is dropped.
            QVERIFY(home->errorLogText().contains("[library] kind=root gen="));
        }
    }

    // reload(false) before the kept load starts clears a kept fresh request again.
    void laterReloadClearsFresh() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        gate.hold("fetch_books");
        store->reload(false);
        QVERIFY(gate.waitRunning("fetch_books", 1));
        // The fresh request is kept while the load runs, and the following reload(false) clears it
        // again, so the follow-up fetch is not fresh.
        store->reload(true);
        store->reload(false);
        gate.release("fetch_books");
        QVERIFY(waitIdle(*store));
        const auto calls = gate.calls();
        QCOMPARE(calls.size(), 2);
        QVERIFY(!calls[1].fresh);
    }

    // A details request made during a load is answered after it (the latest one).
    void keptDetailAnswered() {
        auto store = makeStore();
        StoreRecorder rec(store.get());
        auto& gate = CoreGate::instance();
        gate.hold("fetch_books");
        store->reload(false);
        QVERIFY(gate.waitRunning("fetch_books", 1));
        // Both requests arrive during the load; only the latest, id 2, is sent once the load ends.
        store->requestDetail(1);
        store->requestDetail(2);
        gate.release("fetch_books");
        QVERIFY(waitIdle(*store));
        QCOMPARE(gate.calls("detail").size(), 1);
        QCOMPARE(gate.calls("detail")[0].args, QStringLiteral("2"));
        // The load's cycle finishes first, then a separate loading cycle for the details of Beta.
        QCOMPARE(rec.events, (QStringList{"loading:1", "counts:10 books", "loading:0", "loading:1",
                                          "loading:0", "detail:2:Beta"}));
    }

    // A navigation during a details load: the details still arrive, then the view loads.
    void navigationDuringDetail() {
        auto store = makeStore();
        StoreRecorder rec(store.get());
        auto& gate = CoreGate::instance();
        store->reload();
        QVERIFY(waitIdle(*store));
        rec.clear();
        gate.hold("detail");
        store->requestDetail(1);
        QVERIFY(gate.waitRunning("detail", 1));
        // The mode change arrives while the details call is held; it does not cancel the details.
        store->setMode(TomekeepStore::Tags);
        gate.release("detail");
        QVERIFY(waitIdle(*store));
        QCOMPARE(rec.events, (QStringList{"loading:1", "loading:0", "detail:1:Alpha", "loading:1",
                                          "counts:2 tags", "loading:0"}));
    }

    void timeOutOnce_data() {
        QTest::addColumn<bool>("detail");
        QTest::newRow("list load") << false;
        QTest::newRow("detail load") << true;
    }
    void timeOutOnce() {
        QFETCH(bool, detail);
        auto store = makeStore();
        // A 300 ms time-out lets the held call outlive its load quickly.
        store->setLoadTimeoutMsForTesting(300);
        StoreRecorder rec(store.get());
        auto& gate = CoreGate::instance();
        const QString fn = detail ? "detail" : "fetch_books";
        gate.hold(fn);
        if (detail) {
            store->requestDetail(4);
        } else {
            store->reload(true);
        }
        QVERIFY(gate.waitRunning(fn, 1));
        // Waits for the three events of the timed-out load: loading:1, loading:0 and the report.
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 3, kStoreWaitMs);
        // Longer than the time-out again, to show that nothing more is reported while the call
        // stays held.
        QTest::qWait(400);
        if (detail) {
            QCOMPARE(rec.events, (QStringList{"loading:1", "loading:0",
                                              "status:Book detail timed out — try again|0|0"}));
        } else {
            // A list load that times out is reported as a library error and logged with kind=root
            // and fresh=1, since reload(true) started it.
            QCOMPARE(rec.events,
                     (QStringList{"loading:1", "loading:0",
                                  "dbError:Could not reach the Calibre library (load timed out - "
                                  "the library may be unreachable)."}));
            QVERIFY(home->errorLogText().contains(QRegularExpression(
                R"(\[library\] kind=root gen=\d+ ms=\d+ fresh=1 :: Could not reach)")));
        }
        QVERIFY(!store->loading());
        // The late answer changes nothing.
        gate.release(fn);
        // The late answer arrives only after the store gave up on it; once the call has ended, the
        // events and rows must be unchanged.
        QTRY_COMPARE_WITH_TIMEOUT(gate.running(fn), 0, kStoreWaitMs);
        QTest::qWait(100);
        QCOMPARE(rec.events.size(), 3);
        // No load had ever succeeded, so there are still no rows.
        QCOMPARE(store->model()->rowCount(), 0);
        // The trace marks the late result as stale, with its generation beside the current one.
        QVERIFY(home->traceText().contains(
            QRegularExpression(QStringLiteral(R"(loaded STALE gen=(\d+) cur=\d+ kind=%1)")
                                   .arg(detail ? "detail" : "root"))));
        // The store works on.
        store->reload();
        QVERIFY(waitIdle(*store));
        QCOMPARE(store->model()->rowCount(), 10);
    }

    // A time-out while a navigation is kept: only logged, and the kept view loads.
    void timeOutWithKeptNavigation() {
        auto store = makeStore();
        store->setLoadTimeoutMsForTesting(300);
        StoreRecorder rec(store.get());
        auto& gate = CoreGate::instance();
        gate.hold("fetch_books");
        store->reload();
        QVERIFY(gate.waitRunning("fetch_books", 1));
        // The mode change is kept while the fetch is held. When that fetch times out, only the log
        // records it, and the kept authors load runs in its place.
        store->setMode(TomekeepStore::Authors);
        QVERIFY(waitIdle(*store));
        QCOMPARE(rec.events, (QStringList{"loading:1", "counts:3 authors", "loading:0"}));
        QVERIFY(home->errorLogText().contains("kind=root"));
        // Releases the held call so cleanup's drain of the pool can finish.
        gate.release("fetch_books");
    }

    // What the core may answer, and what reaches the window and the model.
    void answers_data() {
        // Each row is a raw reply to fetch_books, the event it must cause, and the rows left
        // afterwards. Ten means the previous rows were kept.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("event");  // the event between loading:1 and loading:0
        QTest::addColumn<int>("rows");
        QTest::newRow("error envelope")
            << QByteArray(R"({"error":"boom"})") << "dbError:boom" << 10;
        QTest::newRow("not json") << QByteArray("{oops") << "dbError:bad ffi json: " << 10;
        QTest::newRow("not an object") << QByteArray("[1]") << "dbError:bad ffi envelope" << 10;
        QTest::newRow("no ok, no text")
            << QByteArray(R"({"error":7})") << "dbError:unknown ffi error" << 10;
        // Array entries that are not book objects still count as rows: three rows, the first with
        // id -1 and the last with id 5.
        QTest::newRow("mistyped rows kept")
            << QByteArray(R"({"ok":[1,"x",{"id":5,"title":"T"}]})") << "counts:3 books" << 3;
        QTest::newRow("object instead of rows")
            << QByteArray(R"({"ok":{"id":5}})") << "counts:0 books" << 0;
        // An empty event means only the loading pair is reported and nothing is applied.
        QTest::newRow("null ok changes nothing") << QByteArray(R"({"ok":null})") << "" << 10;
    }
    void answers() {
        QFETCH(QByteArray, text);
        QFETCH(QString, event);
        QFETCH(int, rows);
        auto store = makeStore();
        StoreRecorder rec(store.get());
        // A real first load puts ten rows in the model, so the rows column can tell kept rows from
        // replaced ones.
        store->reload();
        QVERIFY(waitIdle(*store));
        rec.clear();
        CoreGate::instance().setAnswer("fetch_books", text);
        store->reload();
        QVERIFY(waitIdle(*store));
        if (event.isEmpty()) {
            QCOMPARE(rec.events, (QStringList{"loading:1", "loading:0"}));
        } else {
            QCOMPARE(rec.events.size(), 3);
            QVERIFY2(rec.events[1].startsWith(event), qPrintable(rec.events[1]));
            QCOMPARE(rec.events[2], QStringLiteral("loading:0"));
        }
        QCOMPARE(store->model()->rowCount(), rows);
        if (rows == 3) {
            QCOMPARE(store->model()->idAt(0), -1);
            QCOMPARE(store->model()->idAt(2), 5);
        }
    }

    // The rows come from another library, and so start a new view, when a setting that picks
    // the library changed; the password, the port and the server's label pick none.
    void newViewPerLibrary_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("newView");
        for (const char* change : {"local", "host", "share", "folder", "user", "domain"})
            QTest::newRow(change) << change << true;
        for (const char* change : {"password", "port", "label", "local folder while on SMB"})
            QTest::newRow(change) << change << false;
    }
    void newViewPerLibrary() {
        QFETCH(QString, change);
        QFETCH(bool, newView);
        // No library is read: the rows come from the gate, whatever the settings.
        CoreGate::instance().setAnswer("fetch_books", R"({"ok":[{"id":1,"title":"T"}]})");
        // A stale answer of 0 keeps any probe from starting a reload of its own, so only the
        // reloads below are counted.
        CoreGate::instance().setAnswer("stale", R"({"ok":0})");
        AppSettings s;
        s.localLibraryDir = m_library;
        s.smbServers = {SmbServer{"NAS", "nas.local", 445, "ann", "HOME", {{"books", "Calibre"}}}};
        s.setSmbPassword("nas.local", "one");
        auto store = makeStore();
        store->setSettings(s);
        store->reload();
        QVERIFY(waitIdle(*store));
        // The spy starts after the first load, so it counts only the reload that follows the
        // settings change.
        QSignalSpy shown(store.get(), &TomekeepStore::newViewShown);

        SmbServer& server = s.smbServers[0];
        if (change == "local") s.librarySource = "local";
        if (change == "host") server.host = "nas2.local";
        if (change == "share") server.shares[0].name = "books2";
        if (change == "folder") server.shares[0].calibreMetadataPath = "Calibre2";
        if (change == "user") server.user = "bob";
        if (change == "domain") server.domain = "WORK";
        if (change == "password") s.setSmbPassword("nas.local", "two");
        if (change == "port") server.port = 4450;
        if (change == "label") server.label = "Attic";
        // Changing the local folder while the source is not "local" picks no other library, so no
        // new view is shown.
        if (change == "local folder while on SMB") s.localLibraryDir += "2";
        store->setSettings(s);
        store->reload();
        QVERIFY(waitIdle(*store));
        QCOMPARE(shown.count(), newView ? 1 : 0);
    }

    // With diagnostics on every load writes one "diag" line; counters beyond signed 64 bits
    // (the core's "unknown" copy age) read as -1.
    void diagLines() {
        auto store = makeStore();
        AppSettings settings = localSettings(m_library);
        settings.diagLogging = true;
        store->setSettings(settings);
        store->reload();
        QVERIFY(waitIdle(*store));
        // With diagnostics on, the load's core call carries the diag flag.
        QVERIFY(CoreGate::instance().calls("fetch_books")[0].diag);
        // Every field must be present in this order. copy_age may be negative, and bytes must be
        // at least 1 here.
        const QRegularExpression line(
            R"(\[diag\] gen=(\d+) kind=root fresh=0 queue_ms=\d+ ffi_ms=\d+ parse_ms=\d+ apply_ms=\d+ )"
            R"(total_ms=\d+ rows=10 fetch1_ms=\d+ fetch2_ms=\d+ open_ms=\d+ query_ms=\d+ attempts=\d+ )"
            R"(pooled=\S+ bytes=[1-9]\d* cached=[01] evict_n=\d+ fetch1_pooled=\S+ fetch1_conn=\d+ )"
            R"(fetch1_read=\d+ fetch1_evict=\d+ chunks=\d+/\d+ fetch1_chunks=\d+/\d+ copy_hit=[01] )"
            R"(copy_stale=[01] copy_ms=\d+ copy_age=-?\d+\n)");
        QVERIFY2(home->errorLogText().contains(line), qPrintable(home->errorLogText().right(600)));

        // A copy age of 2^64-1 and a byte count of 1e300 both exceed signed 64 bits, so each is
        // written as -1. The missing fetch1_pooled is written as "-", and the booleans as 1.
        CoreGate::instance().setAnswer(
            "last_diag",
            R"({"ok":{"copy_age_secs":18446744073709551615,"fetch1_ms":12,"attempts":2,)"
            R"("pooled":"yes","cached":true,"copy_hit":true,"bytes":1e300}})");
        store->requestDetail(999);  // fails: the line ends with the cut error
        QVERIFY(waitIdle(*store));
        const QString log = home->errorLogText();
        // The log ends with a newline, so section -2 is the last complete line.
        const QString last = log.section('\n', -2, -2);
        QVERIFY2(
            last.contains(QRegularExpression(
                R"(kind=detail fresh=0 .* rows=0 fetch1_ms=12 .* attempts=2 pooled=yes bytes=-1 cached=1 )"
                R"(.* fetch1_pooled=- .* copy_hit=1 .* copy_age=-1 error=)")),
            qPrintable(last));
        QVERIFY(log.contains("[library] kind=detail"));
    }

    // Only a "stale" that reads as a whole number other than 0 reloads; failures are silent.
    void staleAnswers_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("reloads");
        QTest::newRow("one") << QByteArray(R"({"ok":{"recorded":"1:2","stale":1,"stamp":"3:4"}})")
                             << true;
        QTest::newRow("two") << QByteArray(R"({"ok":{"stale":2}})") << true;
        QTest::newRow("zero") << QByteArray(R"({"ok":{"recorded":"1:2","stale":0,"stamp":"1:2"}})")
                              << false;
        QTest::newRow("a bool is no number") << QByteArray(R"({"ok":{"stale":true}})") << false;
        QTest::newRow("a fraction is no whole number")
            << QByteArray(R"({"ok":{"stale":0.5}})") << false;
        QTest::newRow("error envelope") << QByteArray(R"({"error":"listing failed"})") << false;
        QTest::newRow("not json") << QByteArray("stale!") << false;
    }
    void staleAnswers() {
        QFETCH(QByteArray, text);
        QFETCH(bool, reloads);
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        // The current view is a tag drill, so a reload caused by staleness appears as a search
        // call.
        store->drillTag("sea");
        QVERIFY(waitIdle(*store));
        gate.clear();
        gate.setAnswer("stale", text);
        const QString logBefore = home->errorLogText();
        const int gen = store->viewGen();
        store->probeMetadataStale();
        // Waits for the probe's task and delivers its posted result, so any reload it caused has
        // already started.
        QVERIFY(probeSettled());
        QCOMPARE(gate.calls("stale").size(), 1);
        QVERIFY(waitIdle(*store));
        const auto searches = gate.calls("search");
        QCOMPARE(searches.size(), reloads ? 1 : 0);
        QCOMPARE(store->viewGen(), gen + (reloads ? 1 : 0));
        // Only the log text written since this test began.
        const QString added = home->errorLogText().mid(logBefore.size());
        if (reloads) {
            QVERIFY(searches[0].fresh);  // the current view (the tag drill), read afresh
            QCOMPARE(added.count("[library] metadata copy stale"), 1);
        } else {
            QVERIFY2(added.isEmpty(), qPrintable(added));
        }
    }

    // One probe at a time, whatever the clock says; the throttle counts from a probe's start.
    void probeInFlightBlocksAnother() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        qint64 now = 0;
        // This clock reads the local now by reference, so the test alone moves time for the
        // throttle checks.
        store->setClockForTesting([&now] { return now; });
        gate.hold("stale");
        store->probeMetadataStale();
        QVERIFY(gate.waitRunning("stale", 1));
        // Two full throttle periods pass while the first probe is held, and still the second
        // request is skipped because one is in flight.
        now += 2 * TomekeepStore::kStaleThrottleMs;
        store->probeMetadataStale();
        QTest::qWait(50);
        QCOMPARE(gate.calls("stale").size(), 1);
        gate.release("stale");
        QVERIFY(probeSettled());
        QCOMPARE(gate.calls("stale").size(), 1);
        store->probeMetadataStale();  // the skipped probe did not restart the throttle
        QVERIFY(probeSettled());
        QCOMPARE(gate.calls("stale").size(), 2);
        // Both completed probes started at the same time, so one millisecond short of the throttle
        // gives no third call.
        now += TomekeepStore::kStaleThrottleMs - 1;
        store->probeMetadataStale();
        QVERIFY(probeSettled());
        QCOMPARE(gate.calls("stale").size(), 2);
    }

    // ---------------------------------------------------------------- covers

    void coversSixAtOnceSeventhDropped() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        store->setSort(TomekeepStore::TitleAsc);
        QVERIFY(waitIdle(*store));
        BookModel* model = store->model();
        gate.hold("cover");
        paintAll(model);
        // Six fetches run at once and the remaining rows' requests are dropped, not queued.
        QVERIFY(gate.waitRunning("cover", 6));
        QTest::qWait(50);
        paintAll(model);  // in flight: ignored; beyond six: dropped
        QCOMPARE(gate.calls("cover").size(), 6);
        QCOMPARE(store->coverFetchesInFlight(), 6);
        for (const CoreCall& c : gate.calls("cover")) {
            // Every request carries the same size suffix, with neither the fresh nor the diag
            // flag.
            QVERIFY(c.args.endsWith(" 187x240"));
            QVERIFY(!c.fresh && !c.diag);
        }
        gate.release("cover");
        QVERIFY(waitCoversSettled(*store));
        // Rows whose request was dropped ask again when painted; in the end every row that
        // has a cover shows it, and Delta (no cover) is asked for again at every paint.
        for (int pass = 0; pass < 4; ++pass) {
            paintAll(model);
            QVERIFY(waitCoversSettled(*store));
        }
        for (int r = 0; r < model->rowCount(); ++r) {
            // Every row except Delta must end up showing a cover.
            const bool hasCover = model->index(r).data(BookModel::TitleRole).toString() != "Delta";
            // Arrived covers reach the model on the batch timer, late on a loaded machine.
            QTRY_COMPARE_WITH_TIMEOUT(
                !model->index(r).data(BookModel::CoverRole).value<QPixmap>().isNull(), hasCover,
                kShownMs);
        }
        QVERIFY(gate.maxRunning("cover") <= 6);
        QVERIFY(waitCoversSettled(*store));  // the reads above asked for Delta again
        const int deltaCalls = gate.calls("cover").size();
        paintAll(model);
        QVERIFY(waitCoversSettled(*store));
        // Delta has no cover, so nothing is cached for it: each paint sends one more core call.
        QCOMPARE(gate.calls("cover").size(), deltaCalls + 1);
    }

    // A cover that arrives after the user navigated is not shown, but is on disk: the next
    // request is answered from there without asking the core.
    void coverAfterNavigationIsKeptOnDiskOnly() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        store->reload();
        QVERIFY(waitIdle(*store));
        BookModel* model = store->model();
        const int row = rowNamed(model, "Gamma");
        const QString path = model->index(row).data(BookModel::PathRole).toString();
        gate.hold("cover");
        // Reading the cover role starts the fetch, which the gate then holds.
        model->index(row).data(BookModel::CoverRole);
        QVERIFY(gate.waitRunning("cover", 1));
        store->setSort(TomekeepStore::TitleAsc);
        QVERIFY(waitIdle(*store));
        gate.release("cover");
        QVERIFY(waitCoversSettled(*store));
        // The result arrived after the sort changed: it is neither in the memory cache nor shown.
        QVERIFY(!store->memCoverHolds(path));
        const int newRow = rowNamed(model, "Gamma");
        // This read finds no pixmap, and it also asks for the cover again.
        QVERIFY(model->index(newRow).data(BookModel::CoverRole).value<QPixmap>().isNull());
        QCOMPARE(gate.calls("cover").size(), 1);
        // The read above asked again: answered from disk.
        QVERIFY(waitCoversSettled(*store));
        QCOMPARE(gate.calls("cover").size(), 1);
        // The disk copy keeps the original 120x180, since that size already fits the cover box.
        QTRY_COMPARE_WITH_TIMEOUT(
            model->index(newRow).data(BookModel::CoverRole).value<QPixmap>().size(),
            QSize(120, 180), kShownMs);
        QCOMPARE(gate.calls("cover").size(), 1);
    }

    // Memory: oldest inserted out at the cap, a hit becomes the newest; covers survive a
    // navigation there and come back without disk or core.
    void memoryCacheOrder() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        store->setSort(TomekeepStore::TitleAsc);
        QVERIFY(waitIdle(*store));
        BookModel* model = store->model();
        // One decoded 120x180 cover at 4 bytes a pixel is 86400 bytes. The cap of 216000 holds two
        // covers but not three.
        const qint64 one = 120 * 180 * 4;  // a decoded cover, 32 bits a pixel
        store->setMemCoverCapForTesting(2 * one + one / 2);
        auto pathOf = [&](const char* title) {
            return model->index(rowNamed(model, title)).data(BookModel::PathRole).toString();
        };
        auto paint = [&](const char* title) {
            model->index(rowNamed(model, title)).data(BookModel::CoverRole);
            QVERIFY(waitCoversSettled(*store));
        };
        paint("Alpha");
        paint("Beta");
        QVERIFY(store->memCoverHolds(pathOf("Alpha")) && store->memCoverHolds(pathOf("Beta")));
        QCOMPARE(store->memCoverBytes(), 2 * one);
        store->setSort(TomekeepStore::TitleDesc);  // the model forgets its pixmaps
        QVERIFY(waitIdle(*store));
        gate.clear();
        // The sort change cleared the model's pixmaps, but memory still holds Alpha and Beta, so
        // Alpha is served without the core and moves to newest.
        paint("Alpha");  // a memory hit: no core call, and Alpha is now the newest
        QCOMPARE(gate.calls("cover").size(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!model->index(rowNamed(model, "Alpha"))
                                      .data(BookModel::CoverRole)
                                      .value<QPixmap>()
                                      .isNull(),
                                 kShownMs);
        QCOMPARE(gate.calls("cover").size(), 0);
        // Gamma brings the total to 259200 bytes, over the cap, so the oldest entry, Beta, is
        // evicted and 172800 bytes remain.
        paint("Gamma");
        QVERIFY(store->memCoverHolds(pathOf("Alpha")));
        QVERIFY(!store->memCoverHolds(pathOf("Beta")));
        QVERIFY(store->memCoverHolds(pathOf("Gamma")));
        QCOMPARE(store->memCoverBytes(), 2 * one);
    }

    // A cache file that is empty or does not decode counts as absent and is fetched again.
    void badDiskFilesAreRefetched() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        // The same counter makeStore just advanced, so this is the directory of this store's disk
        // cache.
        const QString root =
            home->path() + QStringLiteral("/covers-%1").arg(m_cacheN);  // this store's
        store->reload();
        QVERIFY(waitIdle(*store));
        BookModel* model = store->model();
        const QString alpha =
            model->index(rowNamed(model, "Alpha")).data(BookModel::PathRole).toString();
        const QString beta =
            model->index(rowNamed(model, "Beta")).data(BookModel::PathRole).toString();
        // Alpha's cache file holds text that does not decode, and Beta's is empty; both must be
        // fetched again.
        QFile junk(root + "/" + DiskCoverCache::keyFor(alpha));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not an image");
        junk.close();
        QFile empty(root + "/" + DiskCoverCache::keyFor(beta));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        gate.clear();
        for (int pass = 0; pass < 3; ++pass) {  // six at a time
            paintAll(model);
            QVERIFY(waitCoversSettled(*store));
        }
        QStringList fetched;
        // Dropping the last space-separated part, the size, leaves the book path the request was
        // for.
        for (const CoreCall& c : gate.calls("cover")) fetched << c.args.section(' ', 0, -2);
        QVERIFY(fetched.contains(alpha));
        QVERIFY(fetched.contains(beta));
        // The refetched cover replaced the junk file with one that decodes.
        QVERIFY(!QImage(root + "/" + DiskCoverCache::keyFor(alpha)).isNull());
    }

    // Six covers hang on a pool that started with two threads: a load still gets through.
    void loadPassesHangingCovers() {
        // The store lifts the pool from two threads on creation, so the authors load below still
        // finds a free thread while six cover calls hang.
        QThreadPool::globalInstance()->setMaxThreadCount(2);
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        store->setSort(TomekeepStore::TitleAsc);
        QVERIFY(waitIdle(*store));
        gate.hold("cover");
        paintAll(store->model());
        QVERIFY(gate.waitRunning("cover", 6));
        store->setMode(TomekeepStore::Authors);
        QVERIFY(waitIdle(*store));
        QCOMPARE(store->shownKind(), QStringLiteral("authors"));
        gate.release("cover");
    }

    // Destroyed with a load and covers running: the tasks finish on their own and touch
    // nothing of the store (the sanitizer build watches).
    void destroyedWhileWorking() {
        auto store = makeStore();
        auto& gate = CoreGate::instance();
        store->setSort(TomekeepStore::TitleAsc);
        QVERIFY(waitIdle(*store));
        gate.hold("cover");
        gate.hold("fetch_books");
        paintAll(store->model());
        store->reload();
        QVERIFY(gate.waitRunning("cover", 6));
        QVERIFY(gate.waitRunning("fetch_books", 1));
        // The path is read while the store still exists.
        const QString root = store->model()->index(0).data(BookModel::PathRole).toString();
        // The store is destroyed while six cover calls and one load are held, and they are
        // released only afterwards.
        store.reset();
        gate.releaseAll();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QTest::qWait(50);
        QVERIFY(!root.isEmpty());
    }
};

TOMEKEEP_STORE_TEST_MAIN(StoreTest)
#include "store_test.moc"
