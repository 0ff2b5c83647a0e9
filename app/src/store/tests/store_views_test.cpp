// The store, its model and both painters in real (offscreen) views over 2,000 generated books:
// scrolling, hovering and resizing while covers arrive, and every navigation in turn. No core
// call may run on the GUI thread, no more than six covers at once, and what is visible ends
// covered.

#include <QListView>
#include <QScrollBar>
#include <QThreadPool>

#include "coregate.h"
#include "gallery/delegates.h"
#include "storetestsupport.h"

namespace {

// Many more rows than either 1000 by 700 view shows, so far more covers are asked for than
// kMaxCoverFetches can fetch at once.
constexpr int kBooks = 2000;

// Icon mode with a fixed 200 by 300 grid and uniform sizes; mouse tracking lets the moves in
// scrollThrough reach the tile painter as hovers.
void setUpGrid(QListView& view, BookModel* model) {
    view.setViewMode(QListView::IconMode);
    view.setResizeMode(QListView::Adjust);
    view.setMovement(QListView::Static);
    view.setSpacing(12);
    view.setGridSize(QSize(200, 300));
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setUniformItemSizes(true);
    view.setModel(model);
    view.setItemDelegate(new TileDelegate(&view));
    view.setAttribute(Qt::WA_MouseTracking);
    view.setMouseTracking(true);
}

void setUpList(QListView& view, BookModel* model) {
    view.setUniformItemSizes(true);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setIconSize(QSize(54, 60));
    view.setModel(model);
    view.setItemDelegate(new ListDelegate(&view));
    view.setMouseTracking(true);
}

// The rows whose cover should show: visible, and with a cover key.
QList<QModelIndex> visibleRows(QListView& view) {
    // Samples the viewport every 40 px from (5, 5) and keeps each distinct index it hits, so rows
    // are found without asking the view for its layout.
    QList<QModelIndex> rows;
    const QRect area = view.viewport()->rect();
    for (int y = 5; y < area.height(); y += 40) {
        for (int x = 5; x < area.width(); x += 40) {
            const QModelIndex i = view.indexAt(QPoint(x, y));
            if (i.isValid() && !rows.contains(i)) rows << i;
        }
    }
    return rows;
}

bool visibleCovered(QListView& view, int role) {
    for (const QModelIndex& i : visibleRows(view)) {
        // Rows without a path have no cover to wait for; every other sampled row must already hold
        // a pixmap under the given role.
        if (i.data(BookModel::PathRole).toString().isEmpty()) continue;
        if (i.data(role).value<QPixmap>().isNull()) return false;
    }
    return true;
}

void scrollThrough(QListView& view, int steps) {
    QScrollBar* bar = view.verticalScrollBar();
    for (int s = 0; s < steps; ++s) {
        // Spreads the steps evenly from top to bottom. With 25 steps, step s sits at s/24 of the
        // range, so step 0 is the top and step 24 the bottom; with one step the divisor is 1 and
        // the bar stays at the top.
        bar->setValue(bar->minimum() +
                      (bar->maximum() - bar->minimum()) * s / std::max(1, steps - 1));
        QTest::mouseMove(view.viewport(), QPoint(40 + (s * 37) % 300, 40 + (s * 53) % 300));
        // Every fifth step resizes the window: s = 4 gives 1050 by 650 and s = 9 gives 900 by 750,
        // so the grid reflows while covers arrive.
        if (s % 5 == 4) view.window()->resize(900 + (s % 3) * 150, 650 + (s % 2) * 100);
        QTest::qWait(15);
    }
}

}  // namespace

class StoreViewsTest : public QObject {
    Q_OBJECT

public:
    ScratchHome* home = nullptr;

private Q_SLOTS:
    void scrollAndNavigate() {
        // Two pool threads make loads and cover fetches queue behind each other; the store's
        // constructor below can still raise this to its own minimum.
        QThreadPool::globalInstance()->setMaxThreadCount(2);
        QTemporaryDir lib;
        QVERIFY(makeSyntheticLibrary(kBooks, 40, 60, lib.path()));
        auto& gate = CoreGate::instance();
        gate.clear();

        TomekeepStore store;
        store.setSettings(localSettings(lib.path()));
        store.setInitialView(TomekeepStore::Books, TomekeepStore::TitleAsc);
        QListView grid, list;
        setUpGrid(grid, store.model());
        setUpList(list, store.model());
        grid.resize(1000, 700);
        list.resize(1000, 700);
        grid.show();
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        QVERIFY(QTest::qWaitForWindowExposed(&list));

        store.reload();
        QVERIFY(waitIdle(store));
        QCOMPARE(store.model()->rowCount(), kBooks);

        scrollThrough(grid, 25);
        scrollThrough(list, 25);
        // Views ask for covers only while painting, so each poll schedules a repaint before
        // checking the visible rows.
        QVERIFY(QTest::qWaitFor(
            [&] {
                grid.viewport()->update();
                list.viewport()->update();
                return visibleCovered(grid, BookModel::CoverRole) &&
                       visibleCovered(list, Qt::DecorationRole);
            },
            30000));

        // Every navigation, with scrolling in between.
        const auto settle = [&] {
            QVERIFY(waitIdle(store));
            scrollThrough(grid, 6);
            scrollThrough(list, 6);
        };
        store.setMode(TomekeepStore::Authors);
        settle();
        store.drillAuthor(store.model()->idAt(0), store.model()->index(0).data().toString());
        settle();
        store.setMode(TomekeepStore::Series);
        settle();
        store.drillSeries(store.model()->idAt(0), store.model()->index(0).data().toString());
        settle();
        store.setMode(TomekeepStore::Tags);
        settle();
        store.drillTag(store.model()->index(0).data().toString());
        settle();
        store.runSearch(QJsonObject{{"query", "Book 1"}});
        settle();
        // Leaving the search starts no load; the setMode that follows does.
        store.exitSearch();
        store.setMode(TomekeepStore::Books);
        settle();
        store.setSort(TomekeepStore::Newest);
        settle();
        store.requestDetail(store.model()->idAt(3));
        settle();
        // The probe runs only when no load is running, which settle has just waited for; the fresh
        // reload follows either way.
        store.probeMetadataStale();
        store.reload(true);
        settle();
        QVERIFY(QTest::qWaitFor(
            [&] {
                grid.viewport()->update();
                return visibleCovered(grid, BookModel::CoverRole);
            },
            30000));
        QVERIFY(waitCoversSettled(store));

        const auto calls = gate.calls();
        QVERIFY(calls.size() > 20);
        QStringList kinds;
        for (const CoreCall& c : calls) {
            // Each recorded core call must have run off the GUI thread, and each of the six kinds
            // below must have happened at least once.
            QVERIFY2(c.thread != QThread::currentThreadId(), qPrintable(c.fn));
            if (!kinds.contains(c.fn)) kinds << c.fn;
        }
        for (const char* fn : {"fetch_books", "browse", "search", "detail", "cover", "stale"}) {
            QVERIFY2(kinds.contains(fn), fn);
        }
        // The gate's peak of concurrent cover calls stays within the store's fetch limit, and the
        // model's pixmaps stay within its byte cap.
        QVERIFY(gate.maxRunning("cover") <= TomekeepStore::kMaxCoverFetches);
        QVERIFY(store.model()->pixmapBytes() <= BookModel::kPixmapCapBytes);
    }
};

TOMEKEEP_STORE_TEST_MAIN(StoreViewsTest)
#include "store_views_test.moc"
