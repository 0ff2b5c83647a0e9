/*
 * Implements the store tests' shared helpers: a scratch home that redirects per-user folders
 * through environment variables, wrappers that write library folders through the library
 * generator, a recorder that turns each store signal into one text line, and two polling waits.
 * The waits spin the event loop themselves, so the store's queued calls and timers run while a
 * test waits.
 */
#include "storetestsupport.h"

#include <QDeadlineTimer>
#include <QThreadPool>

#include "library_generator/library_generator.h"
#include "testing/testfiles.h"

ScratchHome::ScratchHome() {
    const QString root = m_dir.path();
    for (const char* sub : {"home", "data", "cache", "config", "tmp"}) QDir(root).mkpath(sub);
    // These are set before the application object exists, because the main macro builds the
    // scratch home first, so settings and cache roots resolve inside the scratch folder.
    qputenv("HOME", (root + "/home").toUtf8());
    qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (root + "/cache").toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
    qputenv("TMPDIR", (root + "/tmp").toUtf8());
    qunsetenv("APPDATA");
}

QString ScratchHome::errorLogText() const {
    return QString::fromUtf8(readAll(ErrorLog::defaultRoot() + "/errors.log"));
}

QString ScratchHome::traceText() const {
    // QDir::tempPath follows TMPDIR on Unix, so the trace is read from the scratch tmp folder.
    return QString::fromUtf8(readAll(QDir::tempPath() + "/qt-sort.txt"));
}

bool makeLibrary(const nlohmann::json& description, const QString& dir) {
    const auto made = tomekeep_tools::make_library(description, dir.toStdString());
    // A failure only warns and returns false; the caller's QVERIFY fails the test.
    if (!made) qWarning("make_library: %s", made.error().c_str());
    return bool(made);
}

bool makeSyntheticLibrary(int books, int coverW, int coverH, const QString& dir) {
    tomekeep_tools::SyntheticOptions options;
    options.books = std::size_t(books);
    options.cover_width = coverW;
    options.cover_height = coverH;
    const auto made = tomekeep_tools::make_synthetic_library(options, dir.toStdString());
    if (!made) qWarning("make_synthetic_library: %s", made.error().c_str());
    return bool(made);
}

AppSettings localSettings(const QString& dir) {
    AppSettings s;
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = dir;
    return s;
}

StoreRecorder::StoreRecorder(TomekeepStore* store) {
    connect(store, &TomekeepStore::loadingChanged, this,
            [this](bool on) { events << QStringLiteral("loading:%1").arg(on ? 1 : 0); });
    connect(store, &TomekeepStore::countsChanged, this,
            [this](const QString& t) { events << QStringLiteral("counts:") + t; });
    connect(store, &TomekeepStore::dbError, this,
            [this](const QString& t) { events << QStringLiteral("dbError:") + t; });
    connect(
        store, &TomekeepStore::statusChanged, this, [this](const QString& t, bool kobo, bool ok) {
            events << QStringLiteral("status:%1|%2|%3").arg(t).arg(kobo ? 1 : 0).arg(ok ? 1 : 0);
        });
    connect(store, &TomekeepStore::detailReady, this, [this](const DetailItem& d) {
        events << QStringLiteral("detail:%1:%2").arg(d.id).arg(d.title);
    });
}

// Each poll takes at least 5 ms, so idle must hold for five polls in a row, at least 25 ms; a
// single poll that sees loading puts the count back to 0.
bool waitIdle(TomekeepStore& store, int timeoutMs) {
    // A kept load starts from a queued call: idle must hold across a few event-loop passes.
    QDeadlineTimer deadline(timeoutMs);
    int quiet = 0;
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
        quiet = store.loading() ? 0 : quiet + 1;
        if (quiet >= 5) return true;
    }
    return false;
}

bool waitCoversSettled(TomekeepStore& store, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTest::qWait(20);
        if (store.coverFetchesInFlight() == 0) {
            // The second check comes after a full batch interval plus 60 ms, so the flush timer
            // set by the last arriving cover has fired and handed its batch to the model.
            QTest::qWait(TomekeepStore::kCoverBatchMs + 60);
            if (store.coverFetchesInFlight() == 0) return true;
        }
    }
    return false;
}
