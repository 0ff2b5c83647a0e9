// tomekeep-startup-probe: the application's start as app/main.cpp makes it (same objects, same
// order), with event filters that stamp the moments tomekeep-app-bench times: the window's
// first paint and the grid's first paint with rows. It adds nothing to the product; it only
// watches. The stamps (steady clock, shared by every process on the machine) go to standard
// output as one JSON line, then the application ends as main.cpp ends it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QEvent>
#include <QListView>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>

#include "mainwindow/mainwindow.h"
#include "mainwindow/startup.h"
#include "settings/appsettings.h"

namespace {

constexpr int kTaskGraceMs = 200;
constexpr std::chrono::milliseconds kCredentialGrace = std::chrono::seconds(5);
// Gives up when no rows were painted in this time (a broken library, a hung load).
constexpr int kGiveUpMs = 300000;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Stamps {
    long long main = 0, app = 0, window = 0, shown = 0, windowPaint = 0, loaded = 0, paintStart = 0,
              paintEnd = 0;
    int rows = 0;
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
    GridWatch(QListView* grid, Stamps& s) : m_grid(grid), m_s(s) {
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
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return true;
    }

private:
    QListView* m_grid;
    Stamps& m_s;
    bool m_inside = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    Stamps s;
    s.main = nowNs();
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
            GridWatch gridWatch(grid, s);
            QObject::connect(&window->store(), &TomekeepStore::loadingChanged, [&s](bool on) {
                if (!on && s.loaded == 0) s.loaded = nowNs();
            });
            QTimer::singleShot(kGiveUpMs, qApp, &QCoreApplication::quit);
            window->show();
            s.shown = nowNs();
            rc = QApplication::exec();
        }
        AppSettings::finishPendingCredentialJobs(kCredentialGrace);
        std::printf(
            "{\"main_ns\":%lld,\"app_ns\":%lld,\"window_ns\":%lld,\"shown_ns\":%lld,"
            "\"window_paint_ns\":%lld,\"loaded_ns\":%lld,\"paint_start_ns\":%lld,\"paint_end_ns\":%"
            "lld,"
            "\"rows\":%d}\n",
            s.main, s.app, s.window, s.shown, s.windowPaint, s.loaded, s.paintStart, s.paintEnd,
            s.rows);
        std::fflush(stdout);
        if (!QThreadPool::globalInstance()->waitForDone(kTaskGraceMs))
            std::_Exit(s.paintEnd ? rc : 1);
    }
    return s.paintEnd ? rc : 1;
}
