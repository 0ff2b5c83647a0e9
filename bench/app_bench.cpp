// tomekeep-app-bench: the front end's store, model and views (offscreen) on generated
// libraries, beside the bare exports they wrap. Targets are ratios printed PASS or MISS; see
// docs/benchmarks.md.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>

#include "covers/diskcovercache.h"
#include "errorlog/errorlog.h"
#include "gallery/bookmodel.h"
#include "gallery/delegates.h"
#include "mainwindow/startup.h"
#include "process.h"
#include "report.h"
#include "results/results.h"
#include "store/tomekeepstore.h"
#include "testing/process_memory.h"
#include "tomekeep_ffi.h"

namespace fs = std::filesystem;
using namespace tomekeep_bench;

namespace {

using Clock = std::chrono::steady_clock;
// Milliseconds, with fractions, from t0 to now on the steady clock.
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One frame at 60 Hz: the disk-cache target allows two.
constexpr double kFrameMs = 1000.0 / 60;
// Each view's size; with 200 by 300 grid cells it sets how many tiles a page holds, which
// visibleRows and the cover targets count.
constexpr int kWindowW = 1000;
constexpr int kWindowH = 700;
// The memory figure: this many reloads of a library of this many books with covers.
constexpr int kReloads = 60;
// The reload count and library size under --quick; the full run uses the constants beside them.
constexpr int kQuickReloads = 20;
constexpr int kReloadBooks = 20000;
constexpr int kQuickReloadBooks = 1000;

// Command-line settings; a zero or empty field after the flag loop means "not given", and parse
// fills in the quick or full default.
struct Options {
    bool quick = false;
    bool json = false;
    // Each size's label as typed and its book count, e.g. {"20k", 20000}, in the order given.
    std::vector<std::pair<std::string, int>> sizes;
    int covers = 0;
    int runs = 0;
    std::string dataDir = TOMEKEEP_BENCH_DATA_DIR;
    bool startupOnly = false;
    bool reloadsOnly = false;
    int reloads = 0;
    std::string child;  // internal: "bare:<dir>", "load:<dir>" or "first:<dir>"
};

// Reads the flags left to right; an unknown flag prints the usage and exits with 2, --help with 0.
// Sizes stay text until every flag is read, so --quick can choose their default wherever it stands
// on the line.
Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as this flag's value and steps past it, so a value is never read
        // as a flag; a flag at the very end gets an empty value.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--sizes") {
            std::string v = value();
            size_t p = 0;
            // Splits on commas and keeps empty pieces: "1k,,20k," gives "1k", "", "20k" and "",
            // and the empty ones are dropped below.
            while (p <= v.size()) {
                const size_t c = v.find(',', p);
                sizes.push_back(v.substr(p, c == std::string::npos ? std::string::npos : c - p));
                if (c == std::string::npos) break;
                p = c + 1;
            }
        } else if (a == "--covers") {
            o.covers = std::atoi(value().c_str());
        } else if (a == "--runs") {
            o.runs = std::atoi(value().c_str());
        } else if (a == "--data-dir") {
            o.dataDir = value();
        } else if (a == "--startup-only") {
            o.startupOnly = true;
        } else if (a == "--reloads-only") {
            o.reloadsOnly = true;
        } else if (a == "--reloads") {
            o.reloads = std::atoi(value().c_str());
        } else if (a == "--child") {
            o.child = value();
        } else {
            std::puts(
                "usage: tomekeep-app-bench [--quick] [--json] [--sizes 1k,20k,100k] [--covers N]\n"
                "                          [--runs N] [--data-dir DIR] [--startup-only]\n"
                "                          [--reloads N] [--reloads-only]\n"
                "  --quick  1k books, one run, 24 covers (what CI runs)");
            std::exit(a == "--help" ? 0 : 2);
        }
    }
    if (sizes.empty())
        sizes = o.quick ? std::vector<std::string>{"1k"} : std::vector<std::string>{"20k", "100k"};
    for (const std::string& s : sizes) {
        if (s == "none" || s.empty()) continue;
        // atoi stops at the first non-digit: "20k" is 20000, "500" is 500, "1.5k" is 1000, and
        // "abc" gives 0 and is dropped.
        const int n = s.back() == 'k' ? std::atoi(s.c_str()) * 1000 : std::atoi(s.c_str());
        if (n > 0) o.sizes.emplace_back(s, n);
    }
    if (o.covers <= 0) o.covers = o.quick ? 24 : 200;
    if (o.runs <= 0) o.runs = o.quick ? 1 : 3;
    if (o.reloads <= 0) o.reloads = o.quick ? kQuickReloads : kReloads;
    return o;
}

// Counts the CPUs this process may run on (its affinity mask), not the machine's; falls back to
// the machine's count when that call fails.
int usableCores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                       : int(std::thread::hardware_concurrency());
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A generated library kept in the data folder; made again when missing.
std::optional<fs::path> ensureLibrary(Report& report, const Options& o, const std::string& name,
                                      int books, const std::string& covers) {
    // The .done marker is written only after the generator succeeds, so a folder left half made by
    // an interrupted run fails this check and is made again from scratch.
    const fs::path dir = fs::path(o.dataDir) / name;
    const fs::path done = fs::path(o.dataDir) / (name + ".done");
    if (fs::exists(dir / "metadata.db") && fs::exists(done)) return dir;
    std::error_code ec;
    // The error code keeps a missing folder from throwing.
    fs::remove_all(dir, ec);
    fs::create_directories(o.dataDir);
    std::vector<std::string> argv = {TOMEKEEP_BENCH_GENERATOR, "--books", std::to_string(books)};
    if (!covers.empty()) {
        argv.push_back("--covers");
        argv.push_back(covers);
    }
    argv.push_back(dir.string());
    const auto t0 = Clock::now();
    // The generation time is only noted and never counted in a figure.
    const ProcessResult r = run_process(argv);
    if (r.exit_code != 0) {
        report.warn("library generator failed for " + name + ": " + r.err);
        return std::nullopt;
    }
    std::ofstream(done) << "1";
    report.note("generated " + name + " in " + fmt_ms(msSince(t0)));
    return dir;
}

// The library configuration the settings produce for a local library at dir; fresh is passed
// through to the core.
std::string localConfig(const fs::path& dir, bool fresh) {
    AppSettings s;
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = QString::fromStdString(dir.string());
    return s.libraryConfigJson(fresh, false).toStdString();
}

// The bare call as the store makes it: the book list by title, copied and released.
double bareFetch(const std::string& cfg, size_t* envelopeBytes = nullptr) {
    const auto t0 = Clock::now();
    char* text = tomekeep_fetch_books(cfg.c_str(), "", false, false, false);
    const std::string copy = text ? text : "";
    tomekeep_string_free(text);
    const double ms = msSince(t0);
    if (envelopeBytes) *envelopeBytes = copy.size();
    // rfind from position 0 tests for a prefix.
    if (copy.rfind("{\"ok\"", 0) != 0)
        std::cerr << "FAILED: fetch_books answered " << copy.substr(0, 200) << '\n';
    return ms;
}

// The first load's call as the store makes it at start-up with default settings plus
// "DiagLogging": newest first, not fresh, diagnostics asked for; copied and released.
double firstFetch(const fs::path& lib) {
    AppSettings s;
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = QString::fromStdString(lib.string());
    s.diagLogging = true;
    const std::string cfg = s.libraryConfigJson(false, true).toStdString();
    const auto t0 = Clock::now();
    char* text = tomekeep_fetch_books(cfg.c_str(), "", false, false, true);
    const std::string copy = text ? text : "";
    tomekeep_string_free(text);
    const double ms = msSince(t0);
    if (copy.rfind("{\"ok\"", 0) != 0)
        std::cerr << "FAILED: fetch_books answered " << copy.substr(0, 200) << '\n';
    return ms;
}

// A fresh core data folder and front-end cache folder: cold caches.
int g_homeSeq = 0;
fs::path g_work;
// Overwrites both variables, so anything that reads them afterwards finds empty folders; the
// folders go with g_work when main removes it.
void freshHomes() {
    const fs::path d = g_work / ("home-" + std::to_string(g_homeSeq++));
    fs::create_directories(d / "data");
    fs::create_directories(d / "cache");
    setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
}

// Counts the tiles painted, so that "painted" means rows were drawn, not an empty viewport
// waiting for the view's delayed layout.
int g_tilesPainted = 0;
// Paints as the gallery's tile delegate does, but adds each tile to g_tilesPainted for PaintWatch.
class CountingTileDelegate : public TileDelegate {
public:
    using TileDelegate::TileDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        ++g_tilesPainted;
        TileDelegate::paint(painter, option, index);
    }
};

// The gallery as the main window sets it up.
struct Views {
    QListView grid;
    QListView list;
    // Both views share one model and are shown at window size; under the offscreen platform
    // nothing reaches a screen, but painting still runs.
    explicit Views(BookModel* model) {
        grid.setViewMode(QListView::IconMode);
        grid.setResizeMode(QListView::Adjust);
        grid.setMovement(QListView::Static);
        grid.setSpacing(12);
        grid.setGridSize(QSize(200, 300));
        grid.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        grid.setUniformItemSizes(true);
        grid.setModel(model);
        // Parented to the grid, so it is destroyed with the view.
        grid.setItemDelegate(new CountingTileDelegate(&grid));
        grid.setMouseTracking(true);
        list.setUniformItemSizes(true);
        list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list.setModel(model);
        list.setItemDelegate(new ListDelegate(&list));
        for (QListView* v : {&grid, &list}) {
            v->resize(kWindowW, kWindowH);
            v->show();
        }
    }
};

// Records when the grid first draws tiles once armed.
class PaintWatch : public QObject {
public:
    // Watches the grid's viewport, where the tiles are drawn.
    explicit PaintWatch(QWidget* viewport) { viewport->installEventFilter(this); }
    bool armed = false;
    bool painted = false;
    // g_tilesPainted at the moment of arming; a paint counts only if more tiles were drawn after
    // it.
    int before = 0;
    void arm() {
        armed = true;
        before = g_tilesPainted;
    }
    bool eventFilter(QObject*, QEvent* e) override {
        // Paints before arm() are ignored, and once painted is set nothing more is scheduled.
        if (e->type() == QEvent::Paint && armed && !painted) {
            // Checked after the paint: the view draws its tiles inside this event.
            QTimer::singleShot(0, this, [this] {
                if (g_tilesPainted > before) painted = true;
            });
        }
        // Passes the event on, so the view still paints.
        return false;
    }
};

// Runs the event loop, sleeping between events as the application does, until done().
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    QTimer wake;  // done() may turn true without an event of its own
    wake.start(2);
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Probes the viewport every 50 pixels from (5, 5), much finer than a 200 by 300 cell, so each
// visible tile is hit; a 1000 by 700 viewport takes at most 20 by 14 probes. Each row is listed
// once, in the order first hit.
QList<QModelIndex> visibleRows(QListView& view) {
    QList<QModelIndex> rows;
    const QRect area = view.viewport()->rect();
    for (int y = 5; y < area.height(); y += 50) {
        for (int x = 5; x < area.width(); x += 50) {
            const QModelIndex i = view.indexAt(QPoint(x, y));
            if (i.isValid() && !rows.contains(i)) rows << i;
        }
    }
    return rows;
}

bool covered(QListView& view) {
    // repaint() paints at once instead of scheduling a paint, so the current page has been drawn
    // before its covers are checked.
    view.viewport()->repaint();
    // A view with no visible rows counts as covered.
    for (const QModelIndex& i : visibleRows(view)) {
        if (i.data(BookModel::CoverRole).value<QPixmap>().isNull()) return false;
    }
    return true;
}

// The last "diag" line's split: queue, export, parse, apply, total.
struct Split {
    // Milliseconds, as the log line gives them.
    double queue = 0, ffi = 0, parse = 0, apply = 0, total = 0;
};
// Reads the whole error log and keeps the last matching line, so the figures belong to the most
// recent diagnosed load; with no such line all five stay 0.
Split lastSplit() {
    const std::string log = readFile(ErrorLog::defaultRoot().toStdString() + "/errors.log");
    const QString text = QString::fromStdString(log);
    const QRegularExpression re(
        R"(\[diag\] gen=\d+ kind=\S+ fresh=\d queue_ms=(\d+) ffi_ms=(\d+) parse_ms=(\d+) apply_ms=(\d+) total_ms=(\d+))");
    Split s;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        s = {m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
             m.captured(4).toDouble(), m.captured(5).toDouble()};
    }
    return s;
}

// diag turns on DiagLogging, which makes loads write the "diag" line that lastSplit reads.
std::unique_ptr<TomekeepStore> makeStore(const fs::path& lib, TomekeepStore::Sort sort,
                                         bool diag = false) {
    auto store = std::make_unique<TomekeepStore>();
    AppSettings s;
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = QString::fromStdString(lib.string());
    s.diagLogging = diag;
    store->setSettings(s);
    store->setInitialView(TomekeepStore::Books, sort);
    return store;
}

// reload() to the grid's first paint with every row; `idleMs` the part until the store
// reported the load done.
double timedReload(TomekeepStore& store, Views& views, bool fresh, int rows,
                   double* idleMs = nullptr) {
    PaintWatch watch(views.grid.viewport());
    QObject ctx;
    const auto t0 = Clock::now();
    QObject::connect(&store, &TomekeepStore::loadingChanged, &ctx, [&](bool on) {
        if (on) return;
        watch.arm();
        if (idleMs) *idleMs = msSince(t0);
    });
    store.reload(fresh);
    if (!spinUntil([&] { return watch.painted; }, 120000))
        std::cerr << "FAILED: no paint after a load\n";
    const double ms = msSince(t0);
    if (store.model()->rowCount() != rows) {
        std::cerr << "FAILED: " << store.model()->rowCount() << " rows, wanted " << rows << '\n';
    }
    return ms;
}

// glibc's in-use heap: uordblks for chunks handed out from the arenas, hblkhd for blocks mapped on
// their own.
size_t allocatedBytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// ---------------------------------------------------------------------------------------

void benchLoad(Report& report, const Options& o, const std::string& name, int books,
               const fs::path& lib) {
    report.heading("load " + name + " (local, title order)");
    // Measures both the path that reads the library again and the one that does not (named "hit").
    for (const bool fresh : {true, false}) {
        const std::string path = fresh ? "fresh" : "hit";
        std::vector<double> bare, app;
        size_t envelope = 0;
        bareFetch(localConfig(lib, false));  // warms the byte cache for "hit"
        for (int r = 0; r < o.runs; ++r)
            bare.push_back(bareFetch(localConfig(lib, fresh), &envelope));
        std::vector<double> idle;
        {
            auto store = makeStore(lib, TomekeepStore::TitleAsc);
            Views views(store->model());
            timedReload(*store, views, false, books);  // the views' first layout is not a load
            for (int r = 0; r < o.runs; ++r) {
                double idleMs = 0;
                app.push_back(timedReload(*store, views, fresh, books, &idleMs));
                idle.push_back(idleMs);
            }
        }
        // One more run with diagnostics on, for the split the "diag" line gives.
        Split s;
        {
            auto store = makeStore(lib, TomekeepStore::TitleAsc, true);
            Views views(store->model());
            timedReload(*store, views, false, books);
            timedReload(*store, views, fresh, books);
            s = lastSplit();
        }
        // The times are medians over the runs; the diag split comes from the single extra run.
        const Stat b = stat_of(bare), a = stat_of(app), i = stat_of(idle);
        report.other({{"kind", "load"},
                      {"size", name},
                      {"path", path},
                      {"bare_ms", b.median},
                      {"app_ms", a.median},
                      {"idle_ms", i.median},
                      {"envelope_bytes", envelope},
                      {"queue_ms", s.queue},
                      {"ffi_ms", s.ffi},
                      {"parse_ms", s.parse},
                      {"apply_ms", s.apply}},
                     path + ": bare " + fmt_ms(b.median) + ", reload to first paint " +
                         fmt_ms(a.median) + " (load done at " + fmt_ms(i.median) +
                         "; with diag: queue " + fmt_ms(s.queue) + ", export " + fmt_ms(s.ffi) +
                         ", parse " + fmt_ms(s.parse) + ", GUI thread apply " + fmt_ms(s.apply) +
                         "), envelope " + fmt_bytes(double(envelope)));
        // The app may take at most twice the bare call; the bare median is floored at 0.01 ms, so
        // a zero never divides.
        report.ratio({{"name", "load " + path + " / bare fetch_books"},
                      {"size", name},
                      {"source", "local"},
                      {"value", a.median / std::max(b.median, 0.01)},
                      {"at_most", 2.0}});
    }
}

// Two figures: the heap growth of one load in this process against the envelope's size, and the
// peak resident size of a load against that of a bare call, each taken in a child process of its
// own.
void benchMemory(Report& report, const std::string& name, const fs::path& lib,
                 const std::string& self) {
    report.heading("memory " + name);
    size_t envelope = 0;
    bareFetch(localConfig(lib, false), &envelope);
    auto store = makeStore(lib, TomekeepStore::TitleAsc);
    malloc_trim(0);
    const size_t before = allocatedBytes();
    store->reload(false);
    spinUntil([&] { return !store->loading(); }, 120000);
    // One more pass delivers events still queued after loading turned false, before the heap is
    // read.
    QCoreApplication::processEvents();
    malloc_trim(0);
    const size_t after = allocatedBytes();
    // A heap that shrank counts as 0 instead of wrapping the unsigned difference.
    const double model = double(after > before ? after - before : 0);
    report.other(
        {{"kind", "memory"}, {"size", name}, {"model_bytes", model}, {"envelope_bytes", envelope}},
        "model " + fmt_bytes(model) + " for an envelope of " + fmt_bytes(double(envelope)));
    report.ratio({{"name", "model bytes / envelope"},
                  {"size", name},
                  {"source", "local"},
                  {"value", model / std::max<double>(double(envelope), 1)},
                  {"at_most", 3.0}});

    // Each child prints its own high-water mark (see tomekeep_testing::peak_rss_kib).
    const ProcessResult bare = run_process({self, "--child", "bare:" + lib.string()});
    const ProcessResult load = run_process({self, "--child", "load:" + lib.string()});
    // Each child prints a single number; atol of anything else gives 0, which the check below
    // treats as a failure.
    const long bareKb = std::atol(bare.out.c_str());
    const long loadKb = std::atol(load.out.c_str());
    if (bare.exit_code != 0 || load.exit_code != 0 || bareKb <= 0 || loadKb <= 0) {
        report.warn("a memory child failed: " + bare.err + load.err);
        return;
    }
    report.other(
        {{"kind", "memory"}, {"size", name}, {"bare_peak_kb", bareKb}, {"load_peak_kb", loadKb}},
        "peak RSS: load " + fmt_bytes(loadKb * 1024.0) + ", bare call " +
            fmt_bytes(bareKb * 1024.0));
    report.ratio({{"name", "peak RSS load / bare"},
                  {"size", name},
                  {"source", "local"},
                  {"value", double(loadKb) / double(bareKb)},
                  {"at_most", 2.0}});
}

// Runs the measurement named by --child "kind:path" and prints it on stdout: "first" prints
// firstFetch's milliseconds; "bare" and any other kind print the peak resident size in KiB after a
// bare call or a store load. Without a colon, npos + 1 wraps to 0, so the whole text serves as
// both kind and path.
int child(const std::string& what) {
    const auto colon = what.find(':');
    const std::string kind = what.substr(0, colon);
    const fs::path lib = what.substr(colon + 1);
    if (kind == "first") {
        std::printf("%.3f\n", firstFetch(lib));
        return 0;
    }
    if (kind == "bare") {
        bareFetch(localConfig(lib, false));
    } else {
        auto store = makeStore(lib, TomekeepStore::TitleAsc);
        store->reload(false);
        // A load is done only when loading is over and rows have arrived; after 120 s the child
        // exits with 1 and prints nothing.
        if (!spinUntil([&] { return !store->loading() && store->model()->rowCount() > 0; }, 120000))
            return 1;
    }
    std::printf("%ld\n", tomekeep_testing::peak_rss_kib());
    return 0;
}

// Steady-clock nanoseconds, the clock every process on the machine shares.
long long steadyNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The last "diag" line of an error log, as written, or "".
std::string lastDiagLine(const fs::path& log) {
    const std::string text = readFile(log);
    const size_t at = text.rfind("[diag]");
    // Empty when the log has no diag line or cannot be read.
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    // Up to the line's end, or to the end of the text when the last line has no newline.
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Milliseconds from just before the fork to each of the probe's stamps; a stamp the probe did not
// give stays 0.
struct StartupRun {
    bool ok = false;
    double mainMs = 0, appMs = 0, windowMs = 0, shownMs = 0, loadedMs = 0, paintStartMs = 0,
           paintMs = 0;
    int rows = 0;
    Split diag;
    std::string error;
};

// One start of the application (the probe: main.cpp's objects, watched by event filters) on
// a settings folder of its own, cold core and cover caches. `t0` is the moment just before the
// fork; `stamps` the probe's JSON line.
struct ProbeRun {
    bool ok = false;
    Clock::time_point t0;
    json stamps;
    fs::path settingsDir;
    std::string error;
};

// Clears folder and gives the probe its own settings, data, cache and config folders. The settings
// choose the local library, turn DiagLogging on for the diag line and turn the update check off.
ProbeRun runProbe(const fs::path& lib, const fs::path& folder,
                  const std::vector<std::string>& args = {}) {
    ProbeRun run;
    std::error_code ec;
    fs::remove_all(folder, ec);
    run.settingsDir = folder / "appdata" / "com.orvane.Tomekeep";
    fs::create_directories(run.settingsDir);
    fs::create_directories(folder / "data");
    fs::create_directories(folder / "cache");
    fs::create_directories(folder / "config");
    std::ofstream(run.settingsDir / "settings.json") << json{
        {"LibrarySource", "local"},
        {"LocalLibraryDir", lib.string()},
        {"CheckForUpdates", false},
        {"DiagLogging", true}}.dump(4);
    // The child inherits the environment; ours is put back afterwards.
    std::vector<std::pair<std::string, std::string>> saved;
    const std::vector<std::pair<std::string, fs::path>> env = {
        {"APPDATA", folder / "appdata"},
        {"XDG_DATA_HOME", folder / "data"},
        {"XDG_CACHE_HOME", folder / "cache"},
        {"XDG_CONFIG_HOME", folder / "config"}};
    for (const auto& [key, value] : env) {
        const char* old = std::getenv(key.c_str());
        saved.emplace_back(key, old ? old : "");
        setenv(key.c_str(), value.c_str(), 1);
    }
    std::vector<std::string> argv = {TOMEKEEP_BENCH_STARTUP_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    // Taken just before the child starts, so every stamp includes process creation.
    run.t0 = Clock::now();
    const ProcessResult r = run_process(argv);
    // A variable that was unset or empty before is unset afterwards, since both were saved as an
    // empty string.
    for (const auto& [key, value] : saved) {
        if (value.empty()) {
            unsetenv(key.c_str());
        } else {
            setenv(key.c_str(), value.c_str(), 1);
        }
    }
    // Output that is not JSON leaves stamps null, which the object check below turns into an
    // error.
    try {
        run.stamps = json::parse(r.out);
    } catch (const std::exception&) {
    }
    if (r.exit_code != 0 || !run.stamps.is_object()) {
        run.error = "start-up probe failed (exit " + std::to_string(r.exit_code) +
                    "): " + r.err.substr(0, 400);
        return run;
    }
    run.ok = true;
    return run;
}

// One start timed from just before the fork.
StartupRun startOnce(const fs::path& lib, const fs::path& folder) {
    StartupRun run;
    const ProbeRun probe = runProbe(lib, folder);
    if (!probe.ok) {
        run.error = probe.error;
        return run;
    }
    const json& stamps = probe.stamps;
    const long long base = steadyNs(probe.t0);
    // Converts a nanosecond stamp to milliseconds after t0: with t0 at 1000000000 ns, a stamp of
    // 1250500000 gives 250.5; a missing or zero stamp gives 0.
    const auto at = [&](const char* key) {
        const long long v = stamps.value(key, 0LL);
        return v ? double(v - base) / 1e6 : 0.0;
    };
    run.mainMs = at("main_ns");
    run.appMs = at("app_ns");
    run.windowMs = at("window_ns");
    run.shownMs = at("window_paint_ns");
    run.loadedMs = at("loaded_ns");
    run.paintStartMs = at("paint_start_ns");
    run.paintMs = at("paint_end_ns");
    run.rows = stamps.value("rows", 0);
    // The probe writes its log in the settings folder that runProbe made.
    const std::string line = lastDiagLine(probe.settingsDir / "errors.log");
    const std::regex re(
        R"(queue_ms=(\d+) ffi_ms=(\d+) parse_ms=(\d+) apply_ms=(\d+) total_ms=(\d+))");
    std::smatch m;
    // Without a diag line the split stays at zero, but the run still counts.
    if (std::regex_search(line, m, re)) {
        run.diag = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]),
                    std::stod(m[5])};
    }
    run.ok = true;
    return run;
}

// Each run pairs a child's first fetch_books with a whole start of the probe on a fresh folder;
// the ratio sets the median start's time to first grid paint against the median bare time. A
// failed child or probe ends the section without a figure.
void benchStartup(Report& report, const Options& o, const std::string& name, int books,
                  const fs::path& lib, const std::string& self) {
    report.heading("start-up " + name + " (local, newest first, DiagLogging)");
    // One untimed pass of each first: the page cache holds the library and the binaries, as
    // on any start after the first since boot.
    run_process({self, "--child", "first:" + lib.string()});
    startOnce(lib, g_work / "start-warm");
    std::vector<double> bare;
    std::vector<StartupRun> starts;
    for (int r = 0; r < o.runs; ++r) {
        const ProcessResult b = run_process({self, "--child", "first:" + lib.string()});
        if (b.exit_code != 0) {
            report.warn("first-load child failed: " + b.err.substr(0, 400));
            return;
        }
        bare.push_back(std::atof(b.out.c_str()));
        const StartupRun s = startOnce(lib, g_work / ("start-" + std::to_string(r)));
        if (!s.ok) {
            std::cerr << "FAILED: " << s.error << '\n';
            report.warn(s.error);
            return;
        }
        // A wrong row count is reported, but the run is kept.
        if (s.rows != books)
            std::cerr << "FAILED: " << s.rows << " rows painted, wanted " << books << '\n';
        starts.push_back(s);
    }
    // The split is the median start's own, so that its parts add up.
    std::sort(starts.begin(), starts.end(),
              [](const StartupRun& x, const StartupRun& y) { return x.paintMs < y.paintMs; });
    // The middle of the sorted runs: index 1 of 3, and with an even count the upper of the two
    // middle ones. runs is at least 1 after parse, and each run either is pushed or returns, so
    // starts is never empty here.
    const StartupRun& m = starts[starts.size() / 2];
    const Split& diag = m.diag;
    const Stat b = stat_of(bare);
    // The grid's paint alone, from its start stamp to its end stamp.
    const double gridPaintMs = m.paintMs - m.paintStartMs;
    report.other({{"kind", "startup"},
                  {"size", name},
                  {"bare_ms", b.median},
                  {"paint_ms", m.paintMs},
                  {"main_ms", m.mainMs},
                  {"app_ms", m.appMs},
                  {"window_ms", m.windowMs},
                  {"shown_ms", m.shownMs},
                  {"loaded_ms", m.loadedMs},
                  {"grid_paint_ms", gridPaintMs},
                  {"queue_ms", diag.queue},
                  {"ffi_ms", diag.ffi},
                  {"parse_ms", diag.parse},
                  {"apply_ms", diag.apply},
                  {"load_total_ms", diag.total}},
                 "first fetch_books in a fresh process " + fmt_ms(b.median) +
                     "; start to grid's first paint " + fmt_ms(m.paintMs) + ": main() " +
                     fmt_ms(m.mainMs) + ", application and theme " + fmt_ms(m.appMs) +
                     ", window built " + fmt_ms(m.windowMs) + ", window painted " +
                     fmt_ms(m.shownMs) + ", load done " + fmt_ms(m.loadedMs) + " (diag: queue " +
                     fmt_ms(diag.queue) + ", export " + fmt_ms(diag.ffi) + ", parse " +
                     fmt_ms(diag.parse) + ", GUI thread apply " + fmt_ms(diag.apply) +
                     ", load total " + fmt_ms(diag.total) + "), grid painted " + fmt_ms(m.paintMs) +
                     " (the paint itself " + fmt_ms(gridPaintMs) + ")");
    // Target: start to first grid paint within 2.2 times the bare first fetch.
    report.ratio({{"name", "start to first grid paint / first fetch_books"},
                  {"size", name},
                  {"source", "local"},
                  {"value", m.paintMs / std::max(b.median, 0.01)},
                  {"at_most", 2.2}});
}

// The application's resident size after many reloads against after its first: a whole start
// of the probe (main.cpp's start-up, the window's own Reload action, the real store and
// threads) on a library with covers; each reload is waited for until its covers are in.
void benchReloadMemory(Report& report, const Options& o) {
    // --quick uses 1000 books, else 20000; the name is the count in thousands, "1k" or "20k".
    const int books = o.quick ? kQuickReloadBooks : kReloadBooks;
    const std::string name = std::to_string(books / 1000) + "k";
    report.heading("memory over " + std::to_string(o.reloads) + " reloads, " + name +
                   " with covers (local)");
    // A library of its own with 1000 by 1500 covers, kept between runs like the others.
    const auto lib = ensureLibrary(report, o, "app-covers-" + name, books, "1000x1500");
    if (!lib) return;
    // The probe does the reloads itself (--reloads N) and stamps its resident size after the first
    // load and after the last.
    const ProbeRun run =
        runProbe(*lib, g_work / "reloads", {"--reloads", std::to_string(o.reloads)});
    const long first = run.ok ? run.stamps.value("rss_first_kb", 0L) : 0;
    const long after = run.ok ? run.stamps.value("rss_after_kb", 0L) : 0;
    // A missing figure, a failed probe or a wrong row count is reported as FAILED and gives no
    // ratio.
    if (!run.ok || first <= 0 || after <= 0 || run.stamps.value("rows", 0) != books) {
        std::cerr << "FAILED: reload memory: " << (run.ok ? run.stamps.dump() : run.error) << '\n';
        return;
    }
    report.other({{"kind", "memory"},
                  {"size", name},
                  {"reloads", o.reloads},
                  {"rss_first_kb", first},
                  {"rss_after_kb", after}},
                 "resident after the first load " + fmt_bytes(first * 1024.0) + ", after " +
                     std::to_string(o.reloads) + " reloads " + fmt_bytes(after * 1024.0));
    // Target: after all the reloads, at most 1.5 times the resident size after the first.
    report.ratio({{"name", "RSS after " + std::to_string(o.reloads) + " reloads / first load"},
                  {"size", name},
                  {"source", "local"},
                  {"value", double(after) / double(first)},
                  {"at_most", 1.5}});
}

// Three parts on the sample library: single bare cover calls, the time to cover a window's page
// cold and then from the disk cache, and cover throughput while scrolling beside concurrent bare
// calls.
void benchCovers(Report& report, const Options& o, const fs::path& lib) {
    report.heading("covers (" + std::to_string(o.covers) + " books, 1000x1500 covers)");
    // The bare cover call, cold, one at a time, on the books a grid page shows first.
    freshHomes();
    std::vector<std::string> paths;
    {
        // The book paths come from the same call bareFetch makes; a failing answer leaves paths
        // empty, so the loops below do nothing.
        char* text = tomekeep_fetch_books(localConfig(lib, false).c_str(), "", false, false, false);
        QJsonValue v;
        QString error;
        if (ffiOk(text, v, error)) {
            for (const BookItem& b : parseBooks(v)) paths.push_back(b.path.toStdString());
        }
    }
    std::vector<double> one;
    // At most 24 covers at 187 by 240, each timed alone with its configuration built inside the
    // timing.
    for (size_t i = 0; i < paths.size() && i < 24; ++i) {
        const auto t0 = Clock::now();
        const QByteArray bytes =
            ffiBytes(tomekeep_cover(localConfig(lib, false).c_str(), paths[i].c_str(), 187, 240));
        one.push_back(msSince(t0));
        if (bytes.isEmpty()) std::cerr << "FAILED: empty cover\n";
    }
    // The median single cover time is the unit of the cold target below.
    const double coverMs = stat_of(one).median;

    // The store: a window-sized grid page, cold (both caches empty), then from the disk cache.
    freshHomes();
    double coldMs = 0, diskMs = 0;
    int tiles = 0;
    double firstBatchMs[2] = {0, 0};
    // Pass 0 starts on empty folders; pass 1 builds a new store on the same folders, so only what
    // pass 0 wrote to the disk cache is there to help.
    for (int pass = 0; pass < 2; ++pass) {
        auto store = makeStore(lib, TomekeepStore::TitleAsc);
        Views views(store->model());
        views.list.hide();
        // Loads and paints the rows first, so the time below covers only the covers.
        timedReload(*store, views, false, o.covers);
        tiles = int(visibleRows(views.grid).size());
        const auto t0 = Clock::now();
        QObject ctx;
        // Records when the first batch of covers reaches the model; pass is captured by value so
        // each pass fills its own slot.
        QObject::connect(store->model(), &BookModel::dataChanged, &ctx, [&, pass] {
            if (firstBatchMs[pass] == 0) firstBatchMs[pass] = msSince(t0);
        });
        if (!spinUntil([&] { return covered(views.grid); }, 120000))
            std::cerr << "FAILED: page not covered\n";
        (pass == 0 ? coldMs : diskMs) = msSince(t0);
    }
    // tiles/6 rounds of six fetches at once, each a cover call plus the batching delay, with 20%
    // slack. E.g. 20 tiles, a 30 ms cover and the 120 ms batch that the ratio's name gives: 1.2 ×
    // 4 × 150 = 720 ms.
    const double coldTarget =
        1.2 * std::ceil(tiles / 6.0) * (coverMs + TomekeepStore::kCoverBatchMs);
    // The batching delay plus two 60 Hz frames, about 33.3 ms.
    const double diskTarget = TomekeepStore::kCoverBatchMs + 2 * kFrameMs;
    report.other({{"kind", "cover"},
                  {"tiles", tiles},
                  {"cover_ms", coverMs},
                  {"cold_ms", coldMs},
                  {"disk_ms", diskMs}},
                 std::to_string(tiles) + " tiles: tomekeep_cover median " + fmt_ms(coverMs) +
                     "; page covered cold " + fmt_ms(coldMs) + " (allowed " + fmt_ms(coldTarget) +
                     "; first batch at " + fmt_ms(firstBatchMs[0]) + "), from the disk cache " +
                     fmt_ms(diskMs) + " (allowed " + fmt_ms(diskTarget) + "; first batch at " +
                     fmt_ms(firstBatchMs[1]) + ")");
    report.ratio({{"name", "cold page / 1.2 x ceil(tiles/6) x (cover + 120 ms)"},
                  {"size", "covers"},
                  {"source", "local"},
                  {"value", coldMs / coldTarget},
                  {"at_most", 1.0}});
    report.ratio({{"name", "disk page / (120 ms + 2 frames)"},
                  {"size", "covers"},
                  {"source", "local"},
                  {"value", diskMs / diskTarget},
                  {"at_most", 1.0}});

    // Covers per second while scrolling, beside six bare calls at once (printed only).
    freshHomes();
    {
        auto store = makeStore(lib, TomekeepStore::TitleAsc);
        Views views(store->model());
        views.list.hide();
        timedReload(*store, views, false, o.covers);
        int arrived = 0;
        QObject ctx;
        QObject::connect(store->model(), &BookModel::dataChanged, &ctx, [&] { ++arrived; });
        const auto t0 = Clock::now();
        QScrollBar* bar = views.grid.verticalScrollBar();
        // Moves 40 pixels a frame until the bottom, for at most 60 s.
        while (bar->value() < bar->maximum() && msSince(t0) < 60000) {
            bar->setValue(bar->value() + 40);
            spinUntil([] { return false; }, 16);
        }
        // Waits for the last fetches, so the time covers every cover asked for.
        spinUntil([&] { return store->coverFetchesInFlight() == 0; }, 60000);
        const double scrollMs = msSince(t0);
        std::vector<std::thread> six;
        // New folders, so the bare calls find none of the covers the store cached.
        freshHomes();
        std::atomic<size_t> next{0};
        const auto b0 = Clock::now();
        // As many threads as the store's fetch limit; the shared counter hands each path to
        // exactly one thread.
        for (int t = 0; t < TomekeepStore::kMaxCoverFetches; ++t) {
            six.emplace_back([&] {
                const std::string cfg = localConfig(lib, false);
                for (size_t i; (i = next++) < paths.size();) {
                    ffiBytes(tomekeep_cover(cfg.c_str(), paths[i].c_str(), 187, 240));
                }
            });
        }
        for (auto& t : six) t.join();
        const double bareMs = msSince(b0);
        double fetched = 0;
        // Counts the rows that ended up with a cover and divides them by the scroll's time.
        for (int r = 0; r < store->model()->rowCount(); ++r) {
            if (!store->model()->index(r).data(BookModel::CoverRole).value<QPixmap>().isNull())
                ++fetched;
        }
        report.other({{"kind", "cover"},
                      {"scroll_covers_per_s", fetched / (scrollMs / 1000)},
                      {"bare_six_per_s", paths.size() / (bareMs / 1000)},
                      {"batches", arrived}},
                     "scrolling the samples: about " +
                         std::to_string(int(fetched / (scrollMs / 1000))) + " covers/s in " +
                         std::to_string(arrived) + " batches; six bare calls at once: " +
                         std::to_string(int(paths.size() / (bareMs / 1000))) + " covers/s");
    }
}

std::string g_worstAt;  // where the last scrollStall() saw its longest gap

// The longest gap between event-loop passes while both views scroll with covers arriving.
// One page of each view is painted first: the first text drawn in a font loads that font
// (fontconfig), a once-per-process cost that is not scrolling.
double scrollStall(TomekeepStore& store, Views& views, int steps) {
    for (QListView* v : {&views.grid, &views.list}) {
        v->viewport()->repaint();
        // 50 ms for that first paint to settle before the clock starts.
        spinUntil([] { return false; }, 50);
    }
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed(), worst = 0;
    std::string where, phase = "grid 0";
    QTimer tick;
    tick.setInterval(0);
    // No context object is needed: the timer is local, and the connection goes with it when the
    // function returns.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - last > worst) {
            worst = now - last;
            where = phase;
        }
        last = now;
    });
    tick.start();
    for (QListView* v : {&views.grid, &views.list}) {
        QScrollBar* bar = v->verticalScrollBar();
        for (int s = 0; s <= steps; ++s) {
            phase = std::string(v == &views.grid ? "grid" : "list") + " step " + std::to_string(s);
            bar->setValue(bar->minimum() +
                          int(double(bar->maximum() - bar->minimum()) * s / steps));
            spinUntil([] { return false; }, 16);
        }
    }
    phase = "settling";
    spinUntil([&] { return store.coverFetchesInFlight() == 0; }, 30000);
    spinUntil([] { return false; }, 200);
    tick.stop();
    g_worstAt = where;
    return double(worst);
}

// The longest gap between event-loop passes with nothing to do: what the machine itself adds
// (a busy machine deschedules the GUI thread).
double idleStall(int ms) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start();
    spinUntil([] { return false; }, ms);
    return double(worst);
}

void benchStall(Report& report, const fs::path& samples, const std::optional<fs::path>& big,
                int bigRows) {
    report.heading("GUI thread while scrolling");
    // Two seconds of an idle loop give a baseline printed beside the stall figures; it is not
    // subtracted from them.
    const double idle = idleStall(2000);
    report.other({{"kind", "stall"}, {"idle_ms", idle}},
                 "longest gap of an idle event loop (the machine's own share): " + fmt_ms(idle));
    freshHomes();
    double sampleStall = 0, bigStall = 0;
    {
        // The sample library is loaded untimed and scrolled in 40 steps; the large library, when
        // there is one, is scrolled in 60.
        auto store = makeStore(samples, TomekeepStore::TitleAsc);
        Views views(store->model());
        store->reload(false);
        spinUntil([&] { return !store->loading(); }, 60000);
        sampleStall = scrollStall(*store, views, 40);
    }
    const std::string sampleAt = g_worstAt;
    // The parts, measured on their own.
    QImage cover(187, 240, QImage::Format_RGB32);
    cover.fill(Qt::darkCyan);
    std::vector<double> conv;
    for (int i = 0; i < 30; ++i) {
        const auto t0 = Clock::now();
        const QPixmap full = QPixmap::fromImage(cover);
        const QPixmap thumb = QPixmap::fromImage(
            cover.scaledToHeight(BookModel::kThumbHeight, Qt::SmoothTransformation));
        // Converts a full cover and its thumbnail, times the fetch limit: an estimate of one
        // batch's pixmap work on the GUI thread.
        conv.push_back(msSince(t0) * TomekeepStore::kMaxCoverFetches);
    }
    double changedMs = 0;
    if (big) {
        auto store = makeStore(*big, TomekeepStore::TitleAsc);
        Views views(store->model());
        store->reload(false);
        spinUntil([&] { return !store->loading(); }, 120000);
        bigStall = scrollStall(*store, views, 60);
        std::vector<double> changed;
        // Ten repeats; the median is one dataChanged notice over the large library's rows.
        for (int i = 0; i < 10; ++i) {
            const auto t0 = Clock::now();
            store->model()->setCoverBatch({{QString(), cover}});  // nothing stored: the notice only
            QCoreApplication::processEvents();
            changed.push_back(msSince(t0));
        }
        changedMs = stat_of(changed).median;
    }
    std::vector<double> reads;
    {
        DiskCoverCache disk(QString::fromStdString((g_work / "disk-read").string()),
                            DiskCoverCache::kDefaultMaxBytes);
        QByteArray jpeg;
        {
            QBuffer buf(&jpeg);
            buf.open(QIODevice::WriteOnly);
            cover.save(&buf, "JPEG");
        }
        // Thirty covers are stored, then each is read back and decoded; the read time includes the
        // decode.
        for (int i = 0; i < 30; ++i) disk.put(QStringLiteral("/p/%1").arg(i), jpeg);
        for (int i = 0; i < 30; ++i) {
            QByteArray out;
            const auto t0 = Clock::now();
            disk.tryGet(QStringLiteral("/p/%1").arg(i), out);
            const QImage img = QImage::fromData(out);
            reads.push_back(msSince(t0));
        }
    }
    double firstPutMs = 0;
    {
        // A full folder (16 MiB cap, 70 files of 256 KiB) pruned at the first store of a run.
        const fs::path full = g_work / "disk-full";
        fs::create_directories(full);
        const std::string filler(256 * 1024, 'x');
        // 70 × 256 KiB is 17.5 MiB, over the 16 MiB cap, so the put below meets a folder already
        // past its limit.
        for (int i = 0; i < 70; ++i)
            std::ofstream(full / ("f" + std::to_string(i) + ".jpg"), std::ios::binary) << filler;
        DiskCoverCache disk(QString::fromStdString(full.string()), 16 * 1024 * 1024);
        const auto t0 = Clock::now();
        disk.put(QStringLiteral("/p/x"), QByteArray(20000, 'j'));
        firstPutMs = msSince(t0);
    }
    // The ratio takes the worse of the two libraries against one 16 ms frame.
    const double worst = std::max(sampleStall, bigStall);
    report.other({{"kind", "stall"},
                  {"samples_ms", sampleStall},
                  {"rows_ms", bigStall},
                  {"rows", bigRows},
                  {"pixmaps_per_batch_ms", stat_of(conv).median},
                  {"data_changed_ms", changedMs},
                  {"disk_read_ms", stat_of(reads).median},
                  {"first_put_full_ms", firstPutMs}},
                 "longest stall: samples " + fmt_ms(sampleStall) + " (at " + sampleAt + "), " +
                     std::to_string(bigRows) + " rows " + fmt_ms(bigStall) + " (at " + g_worstAt +
                     "); parts: six pixmap conversions " + fmt_ms(stat_of(conv).median) +
                     ", dataChanged over all rows " + fmt_ms(changedMs) + ", one disk read " +
                     fmt_ms(stat_of(reads).median) + "; first put into a full folder " +
                     fmt_ms(firstPutMs) + " (apart)");
    report.ratio({{"name", "longest GUI stall / 16 ms"},
                  {"size", "scroll"},
                  {"source", "local"},
                  {"value", worst / 16.0},
                  {"at_most", 1.0}});

    // The model's pixmaps after 2,000 covers stay within its cap.
    BookModel model;
    QList<BookItem> books;
    for (int i = 0; i < 2000; ++i) {
        BookItem b;
        b.id = i;
        b.path = QStringLiteral("/p/%1").arg(i);
        books << b;
    }
    model.setBooks(books);
    for (int i = 0; i < 2000; i += 6) {
        QList<QPair<QString, QImage>> batch;
        for (int j = i; j < std::min(i + 6, 2000); ++j)
            batch.append({QStringLiteral("/p/%1").arg(j), cover});
        model.setCoverBatch(batch);
    }
    report.other({{"kind", "memory"}, {"pixmap_bytes", model.pixmapBytes()}},
                 "model pixmaps after 2,000 covers: " + fmt_bytes(double(model.pixmapBytes())) +
                     " (cap " + fmt_bytes(double(BookModel::kPixmapCapBytes)) + ")");
    report.ratio({{"name", "model pixmap bytes / cap after 2,000 covers"},
                  {"size", "covers"},
                  {"source", "local"},
                  {"value", double(model.pixmapBytes()) / BookModel::kPixmapCapBytes},
                  {"at_most", 1.0}});
}

}  // namespace

// Either runs one --child measurement and exits, or runs the sections in order: load per size,
// memory and start-up on the last size, reload memory, then covers and stalls on the sample
// library.
int main(int argc, char** argv) {
    // The allocator as the application sets it, for the figures measured in this process.
    prepareProcess();
    const Options o = parse(argc, argv);
    // Named by process id, so two benchmark runs never share a work folder; it is removed at every
    // exit that returns 0 or a child's code.
    g_work = fs::path(o.dataDir) / ("app-work-" + std::to_string(getpid()));
    fs::create_directories(g_work);
    // The 0 keeps a platform already chosen in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("APPDATA", (g_work / "appdata").c_str(), 1);  // settings and the error log
    freshHomes();
    QApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("Orvane Software"));
    app.setApplicationName(QStringLiteral("Orvane Tomekeep"));
    // Children stop here, before any report exists, and print only their figure.
    if (!o.child.empty()) {
        const int rc = child(o.child);
        std::error_code ec;
        fs::remove_all(g_work, ec);
        return rc;
    }

    Report report(o.json);
    report.fact("cores", usableCores());
    report.fact("build type", std::string(TOMEKEEP_BENCH_BUILD_TYPE));
    report.fact("mode", o.quick ? "quick" : "full");
    if (std::string(TOMEKEEP_BENCH_BUILD_TYPE) != "Release")
        report.warn("not a Release build: figures are not comparable");

    // The children are this same binary, found through /proc.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    if (o.reloadsOnly) {
        benchReloadMemory(report, o);
        report.summary();
        std::error_code ec;
        fs::remove_all(g_work, ec);
        return 0;
    }
    if (o.startupOnly) {
        // Start-up alone on the last size given; with no size the run exits with 2.
        if (o.sizes.empty()) return 2;
        const auto& [name, books] = o.sizes.back();
        const auto lib = ensureLibrary(report, o, "app-lib-" + name, books, "");
        if (!lib) return 1;
        benchStartup(report, o, name, books, *lib, self);
        report.summary();
        std::error_code ec;
        fs::remove_all(g_work, ec);
        return 0;
    }

    std::optional<fs::path> largest;
    int largestRows = 0;
    // Each size's library is made if needed and then timed; a generator failure ends the run with
    // 1.
    for (const auto& [name, books] : o.sizes) {
        const auto lib = ensureLibrary(report, o, "app-lib-" + name, books, "");
        if (!lib) return 1;
        benchLoad(report, o, name, books, *lib);
        // largest ends as the library of the last size given.
        largest = lib;
        largestRows = books;
    }
    if (largest) benchMemory(report, o.sizes.back().first, *largest, self);
    if (largest) benchStartup(report, o, o.sizes.back().first, largestRows, *largest, self);
    benchReloadMemory(report, o);
    // The cover library is named by its book count, so --covers 24 and --covers 200 keep separate
    // folders.
    const auto samples =
        ensureLibrary(report, o, "app-covers-" + std::to_string(o.covers), o.covers, "1000x1500");
    if (!samples) return 1;
    benchCovers(report, o, *samples);
    benchStall(report, *samples, largest, largestRows);
    report.summary();

    std::error_code ec;
    fs::remove_all(g_work, ec);
    return 0;
}
