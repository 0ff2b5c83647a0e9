// tomekeep-startup-probe: the application's start as app/main.cpp makes it (same objects, same
// order), with event filters that stamp the moments tomekeep-app-bench times: the window's
// first paint and the grid's first paint with rows. It adds nothing to the product; it only
// watches. The stamps (steady clock, shared by every process on the machine) go to standard
// output as one JSON line, then the application ends as main.cpp ends it.
//
// With "--reloads N" the window stays up after its first paint: once the first page's covers
// have arrived it reads its resident size, presses File > Reload N times (each waited for,
// covers included), and reads it again. Both sizes join the JSON line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QListView>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>

#include "mainwindow/mainwindow.h"
#include "mainwindow/startup.h"
#include "process.h"
#include "settings/appsettings.h"
#include "testing/process_memory.h"

namespace {

constexpr int kTaskGraceMs = 200;
constexpr std::chrono::milliseconds kCredentialGrace = std::chrono::seconds(5);
// Gives up when no rows were painted in this time (a broken library, a hung load), or when
// one reload does not settle in it.
constexpr int kGiveUpMs = 300000;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A page is settled when no load runs and no cover is in flight for this long: the covers'
// 120 ms batch has reached the model and the views have repainted.
constexpr int kSettledMs = 400;
constexpr int kPollMs = 50;

struct Stamps {
    long long main = 0, app = 0, window = 0, shown = 0, windowPaint = 0, loaded = 0, paintStart = 0,
              paintEnd = 0;
    int rows = 0;
    long rssFirstKb = 0, rssAfterKb = 0;
    int reloads = 0;
};

// Reloads the library as the user does, through the main window's own action, one after the
// other, and reads the resident size before the first and after the last.
class ReloadDriver : public QObject {
public:
    ReloadDriver(MainWindow* window, Stamps& s, int reloads)
        : m_store(&window->store()), m_s(s), m_left(reloads) {
        for (QAction* a : window->findChildren<QAction*>()) {
            if (a->text() == QStringLiteral("&Reload")) m_reload = a;
        }
        m_poll.setInterval(kPollMs);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
        m_giveUp.setSingleShot(true);
        m_giveUp.setInterval(kGiveUpMs);
        QObject::connect(&m_giveUp, &QTimer::timeout, qApp, &QCoreApplication::quit);
    }
    bool ready() const { return m_reload != nullptr; }
    void start() {
        m_poll.start();
        m_giveUp.start();
    }

private:
    void poll() {
        if (m_store->loading() || m_store->coverFetchesInFlight() > 0) {
            m_quietMs = 0;
            return;
        }
        m_quietMs += kPollMs;
        if (m_quietMs < kSettledMs) return;
        m_quietMs = 0;
        if (m_s.rssFirstKb == 0) m_s.rssFirstKb = tomekeep_testing::self_status_kib("VmRSS");
        if (m_left == 0) {
            m_s.rssAfterKb = tomekeep_testing::self_status_kib("VmRSS");
            m_poll.stop();
            QCoreApplication::quit();
            return;
        }
        --m_left;
        ++m_s.reloads;
        m_giveUp.start();
        m_reload->trigger();
    }

    TomekeepStore* m_store;
    Stamps& m_s;
    int m_left;
    int m_quietMs = 0;
    QAction* m_reload = nullptr;
    QTimer m_poll;
    QTimer m_giveUp;  // one reload that never settles ends the run without a figure
};

// The main window's first paint: the user sees the window (its loading page).
class WindowWatch : public QObject {
public:
    WindowWatch(QWidget* window, Stamps& s) : m_s(s) { window->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && m_s.windowPaint == 0) m_s.windowPaint = nowNs();
        return false;
    }

private:
    Stamps& m_s;
};

// The grid's first paint that draws rows. The event is handed on from here (under a guard,
// so this filter lets the inner delivery pass) so that the stamp falls after the tiles were
// drawn. A paint before the view has laid its items out draws none: a laid-out grid of more
// rows than fit has a scroll range, which is what tells the two apart.
class GridWatch : public QObject {
public:
    GridWatch(QListView* grid, Stamps& s, std::function<void()> then)
        : m_grid(grid), m_s(s), m_then(std::move(then)) {
        grid->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::Paint || m_inside || m_s.paintEnd != 0) return false;
        if (!m_grid->model() || m_grid->model()->rowCount() == 0) return false;
        if (m_grid->verticalScrollBar()->maximum() == 0) return false;
        const long long start = nowNs();
        m_inside = true;
        QCoreApplication::sendEvent(watched, e);
        m_inside = false;
        m_s.paintStart = start;
        m_s.paintEnd = nowNs();
        m_s.rows = m_grid->model()->rowCount();
        QTimer::singleShot(0, qApp, m_then);
        return true;
    }

private:
    QListView* m_grid;
    Stamps& m_s;
    std::function<void()> m_then;
    bool m_inside = false;
};

// The count after "--reloads", or 0.
int reloadsAsked(int argc, char* argv[]) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--reloads") == 0) return std::max(0, std::atoi(argv[i + 1]));
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    Stamps s;
    s.main = nowNs();
    prepareProcess();
    const int reloads = reloadsAsked(argc, argv);
    int rc = 0;
    {
        QApplication app(argc, argv);
        prepareApplication();
        s.app = nowNs();
        {
            auto window = std::make_unique<MainWindow>();
            s.window = nowNs();
            QListView* grid = nullptr;
            for (QListView* v : window->findChildren<QListView*>()) {
                if (v->viewMode() == QListView::IconMode) grid = v;
            }
            if (!grid) {
                std::fputs("no grid view in the main window\n", stderr);
                return 1;
            }
            WindowWatch windowWatch(window.get(), s);
            ReloadDriver driver(window.get(), s, reloads);
            if (reloads > 0 && !driver.ready()) {
                std::fputs("no Reload action in the main window\n", stderr);
                return 1;
            }
            QTimer giveUp;
            giveUp.setSingleShot(true);
            QObject::connect(&giveUp, &QTimer::timeout, qApp, &QCoreApplication::quit);
            GridWatch gridWatch(grid, s, [&driver, &giveUp, reloads] {
                giveUp.stop();
                if (reloads > 0) {
                    driver.start();
                } else {
                    QCoreApplication::quit();
                }
            });
            QObject::connect(&window->store(), &TomekeepStore::loadingChanged, [&s](bool on) {
                if (!on && s.loaded == 0) s.loaded = nowNs();
            });
            giveUp.start(kGiveUpMs);
            window->show();
            s.shown = nowNs();
            rc = QApplication::exec();
        }
        AppSettings::finishPendingCredentialJobs(kCredentialGrace);
        std::printf(
            "{\"main_ns\":%lld,\"app_ns\":%lld,\"window_ns\":%lld,\"shown_ns\":%lld,"
            "\"window_paint_ns\":%lld,\"loaded_ns\":%lld,\"paint_start_ns\":%lld,\"paint_end_ns\":%"
            "lld,"
            "\"rows\":%d,\"reloads\":%d,\"rss_first_kb\":%ld,\"rss_after_kb\":%ld}\n",
            s.main, s.app, s.window, s.shown, s.windowPaint, s.loaded, s.paintStart, s.paintEnd,
            s.rows, s.reloads, s.rssFirstKb, s.rssAfterKb);
        std::fflush(stdout);
        if (!QThreadPool::globalInstance()->waitForDone(kTaskGraceMs))
            std::_Exit(s.paintEnd ? rc : 1);
    }
    return s.paintEnd ? rc : 1;
}
