/*
 * Turns each navigation into one load: a core call run on the global thread pool, whose answer is
 * applied to the BookModel back on the GUI thread. Only one load runs at a time. Requests made
 * meanwhile are kept, namely the latest details request and one reload of whatever view is
 * current, and a queued call starts them once the running load ends, times out or is superseded. A
 * load generation, bumped on every start and on a timeout, lets late answers and timers be
 * dropped, while a separate view generation drops covers fetched for a view that was left. Covers
 * come from a memory cache, a shared disk cache or a core call, at most kMaxCoverFetches at once,
 * and reach the model in timed batches; a throttled probe asks whether the metadata copy is stale
 * and reloads the view fresh when it is.
 */
#include "store/tomekeepstore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "errorlog/trace.h"
#include "tomekeep_ffi.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Diagnostic and error texts are cut before they reach the log and the trace file.
constexpr int kDiagErrorChars = 160;
constexpr int kTraceErrorChars = 100;

// Load kinds travel with each load and its result; search-series is never requested, and doLoad
// sets it when a tag search expands into that tag's series.
const QString kKindRoot = QStringLiteral("root");
const QString kKindDrill = QStringLiteral("drill");
const QString kKindSearch = QStringLiteral("search");
const QString kKindSearchSeries = QStringLiteral("search-series");
const QString kKindDetail = QStringLiteral("detail");

// Sent through dbError when a view load times out and used as the tail of its log line; the
// timeout test compares it word for word.
const QString kLoadTimedOut = QStringLiteral(
    "Could not reach the Calibre library (load timed out - the library may be unreachable).");
const QString kDetailTimedOut = QStringLiteral("Book detail timed out — try again");

qint64 msSince(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The core counts in unsigned 64 bits and sends its largest value for "unknown"; anything a
// signed 64-bit value cannot hold reads as -1 rather than through an undefined cast.
qint64 counter(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    // Worked cases: a missing key or a string reads 0, 12.7 reads 12, and 18446744073709551615
    // arrives as about 1.8e19, at or above 2^63, so it reads -1.
    if (!v.isDouble()) return 0;
    const double d = std::trunc(v.toDouble());
    // 2^63 is exact as a double while the largest qint64 is not, so the bound is checked as d >=
    // 2^63 rather than against that maximum.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return -1;
    return qint64(d);
}

QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString zeroOne(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// Authors, series and tags show alike, as tiles; a tag has no first book to take a cover from.
template <typename Tile>
void showTiles(BookModel& model, const QList<Tile>& items) {
    constexpr bool isTag = std::is_same_v<Tile, TagItem>;
    QStringList names, subtitles, keys;
    QList<qint64> ids;
    for (const Tile& t : items) {
        names << t.name;
        subtitles << t.subtitle;
        ids << t.id;
        // A tag tile gets an empty key, so all four lists keep one entry per tile at the same
        // index.
        if constexpr (isTag)
            keys << QString();
        else
            keys << t.firstBookPath;
    }
    model.setTiles(names, subtitles, ids, keys, isTag);
}

// Counter fields go through counter, so a missing one reads 0 and an out-of-range one -1; the int,
// string and bool fields read 0, empty or false when missing.
void fillDiag(TomekeepStore::LoadResult& r, const QJsonObject& d) {
    r.fetch1Ms = counter(d, "fetch1_ms");
    r.fetch2Ms = counter(d, "fetch2_ms");
    r.openMs = counter(d, "open_ms");
    r.queryMs = counter(d, "query_ms");
    r.bytes = counter(d, "bytes");
    r.attempts = d.value(QLatin1String("attempts")).toInt();
    r.pooled = d.value(QLatin1String("pooled")).toString();
    r.fetch1Pooled = d.value(QLatin1String("fetch1_pooled")).toString();
    r.fetch1ConnectMs = counter(d, "fetch1_connect_ms");
    r.fetch1ReadMs = counter(d, "fetch1_read_ms");
    r.fetch1EvictN = d.value(QLatin1String("fetch1_evict_n")).toInt();
    r.evictN = d.value(QLatin1String("evict_n")).toInt();
    r.cached = d.value(QLatin1String("cached")).toBool();
    r.chunksDone = counter(d, "chunks_done");
    r.chunksTotal = counter(d, "chunks_total");
    r.fetch1ChunksDone = counter(d, "fetch1_chunks_done");
    r.fetch1ChunksTotal = counter(d, "fetch1_chunks_total");
    r.copyHit = d.value(QLatin1String("copy_hit")).toBool();
    r.copyStale = d.value(QLatin1String("copy_stale")).toBool();
    r.copyMs = counter(d, "copy_ms");
    r.copyAgeSecs = counter(d, "copy_age_secs");
}

// The settings that pick the library the core opens: the local folder, or the SMB host, share,
// folder and the account (a share such as Samba's "homes" serves each user a folder of their
// own). Kept as separate fields, so no two libraries can look alike; the password, the port
// and the names shown to the user pick nothing.
QStringList libraryKey(const AppSettings& s) {
    if (s.isLocal()) return {QStringLiteral("local"), s.localLibraryDir};
    const SmbServer* server = s.primaryServer();
    if (server == nullptr) return {QStringLiteral("smb")};
    // Only the first share counts; a server with no shares uses a default-constructed share's
    // fields.
    const SmbShare share = server->shares.isEmpty() ? SmbShare{} : server->shares.first();
    return {QStringLiteral("smb"),     server->host, share.name,
            share.calibreMetadataPath, server->user, server->domain};
}

bool blank(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().trimmed().isEmpty();
}

}  // namespace

// The disk cache is held by shared pointer so cover tasks can keep it alive after the store is
// gone.
TomekeepStore::TomekeepStore(QObject* parent)
    : QObject(parent),
      m_errorLog(ErrorLog::defaultRoot(), kErrorLogMaxBytes),
      m_diskCovers(std::make_shared<DiskCoverCache>(DiskCoverCache::defaultRoot(),
                                                    DiskCoverCache::kDefaultMaxBytes)) {
    qRegisterMetaType<TomekeepStore::LoadResult>();
    qRegisterMetaType<DetailItem>();
    m_steadyClock.start();

    m_settings = AppSettings::load();
    m_errorLog.logHeader(QString::fromLatin1(kTomekeepVersion), m_settings);
    // The sink captures m_errorLog's address, which is why the destructor clears it first.
    AppSettings::setCredentialReportSink(
        [log = &m_errorLog](const QString& tag, const QString& message) {
            log->log(tag, message);
        });

    QThreadPool* pool = QThreadPool::globalInstance();
    // Raises the global pool to at least kMinPoolThreads and never lowers a larger count.
    pool->setMaxThreadCount(std::max(pool->maxThreadCount(), kMinPoolThreads));

    connect(&m_loadWatcher, &QFutureWatcher<LoadResult>::finished, this, &TomekeepStore::onLoaded);
    connect(&m_staleWatcher, &QFutureWatcher<QJsonObject>::finished, this,
            &TomekeepStore::onStaleProbed);
    connect(&m_model, &BookModel::coverNeeded, this, &TomekeepStore::onCoverNeeded);
}

TomekeepStore::~TomekeepStore() {
    AppSettings::setCredentialReportSink({});
    // Tasks still running keep what they hold (copies, and the disk cache by shared owner);
    // the watchers go with the store and report nothing.
    m_loadWatcher.disconnect(this);
    m_staleWatcher.disconnect(this);
}

// A clock set in m_nowMs replaces the steady timer, which only the staleness throttle reads here.
qint64 TomekeepStore::nowMs() const { return m_nowMs ? m_nowMs() : m_steadyClock.elapsed(); }

void TomekeepStore::setSettings(const AppSettings& settings) { m_settings = settings; }

void TomekeepStore::setInitialView(Mode mode, Sort sort) {
    m_mode = mode;
    m_sort = sort;
}

// Copies the current mode and sort into the settings before writing them; the result is
// AppSettings::save's success.
bool TomekeepStore::saveView(const QString& viewMode) {
    m_settings.browseMode = m_mode;
    m_settings.sortOrder = m_sort;
    m_settings.viewMode = viewMode;
    return AppSettings::save(m_settings);
}

// ---------------------------------------------------------------- navigation

TomekeepStore::ViewIdentity TomekeepStore::currentView() const {
    // Two loads show the same view only when every field matches; the library key makes a settings
    // change count as a new view even with equal mode and sort.
    ViewIdentity view;
    view.library = libraryKey(m_settings);
    view.mode = m_mode;
    view.sort = m_sort;
    view.inSearch = m_inSearch;
    view.drillKind = m_drillKind;
    // What an earlier search or drill-in left behind does not tell this view from another.
    if (m_inSearch) view.searchParams = m_searchParams;
    // A tag drill is identified by its name, an author or series drill by its id.
    if (m_drillKind == QLatin1String("tag"))
        view.drillTagName = m_drillTagName;
    else if (!m_drillKind.isEmpty())
        view.drillId = m_drillId;
    return view;
}

QString TomekeepStore::viewKind() const {
    if (m_inSearch) return kKindSearch;
    if (!m_drillKind.isEmpty()) return kKindDrill;
    return kKindRoot;
}

// Bumping m_viewGen makes cover fetches still running for the old view skip the model when they
// finish.
void TomekeepStore::reload(bool fresh) {
    m_inSearch = false;
    m_searchShowsSeries = false;
    m_drillKind.clear();
    m_pendingFresh = fresh;
    ++m_viewGen;
    startLoad(kKindRoot, {});
}

void TomekeepStore::reloadView(bool fresh) {
    m_pendingFresh = fresh;
    ++m_viewGen;
    startLoad(viewKind(), {});
}

void TomekeepStore::setMode(TomekeepStore::Mode m) {
    m_mode = m;
    m_sort = AuthorOrder;
    reload(false);
}

// Reloads the current kind without touching m_pendingFresh, so a fresh request still waiting is
// kept.
void TomekeepStore::setSort(TomekeepStore::Sort s) {
    m_sort = s;
    ++m_viewGen;
    startLoad(viewKind(), {});
}

void TomekeepStore::startDrill(const QString& drillKind) {
    m_drillKind = drillKind;
    m_inSearch = false;
    m_searchShowsSeries = false;
    ++m_viewGen;
    startLoad(kKindDrill, {});
}

void TomekeepStore::drillAuthor(qint64 id, const QString& title) {
    m_drillId = id;
    m_drillTitle = title;
    startDrill(QStringLiteral("author"));
}

void TomekeepStore::drillSeries(qint64 id, const QString& title) {
    m_drillId = id;
    m_drillTitle = title;
    // A series drill always lists in author order, whatever the root sort was.
    m_sort = AuthorOrder;
    startDrill(QStringLiteral("series"));
}

void TomekeepStore::drillTag(const QString& tag) {
    m_drillTagName = tag;
    startDrill(QStringLiteral("tag"));
}

// Both exits only clear state: no load starts and m_viewGen stays, so the list changes only when
// the caller navigates next.
void TomekeepStore::exitDrill() { m_drillKind.clear(); }

void TomekeepStore::exitSearch() {
    m_inSearch = false;
    m_searchShowsSeries = false;
}

void TomekeepStore::runSearch(const QJsonObject& params) {
    m_searchParams = params;
    m_inSearch = true;
    m_searchShowsSeries = false;
    m_drillKind.clear();
    ++m_viewGen;
    startLoad(kKindSearch, {});
}

// A details load leaves m_viewGen alone, so covers for the list still shown keep arriving.
void TomekeepStore::requestDetail(qint64 id) { startLoad(kKindDetail, QString::number(id)); }

// ---------------------------------------------------------------- loads

void TomekeepStore::startLoad(const QString& kind, const QString& arg) {
    // For example, a sort change and then a mode change during one running load leave a single
    // kept view load, which later loads the mode chosen last; details requests for 5 and then 7
    // keep only 7.
    if (m_loading) {
        // Kept, not queued: the latest details request, and one load of whatever the view
        // is when the running load ends. pendingFresh stays as the caller set it.
        if (kind == kKindDetail) {
            m_keptDetail = true;
            m_keptDetailId = arg.toLongLong();
        } else {
            m_viewLoadKept = true;
        }
        return;
    }
    beginLoad(kind, arg, true);
}

void TomekeepStore::beginLoad(const QString& kind, const QString& argIn, bool announce) {
    m_loading = true;
    // The generation stamps this load's result and its timer; a result or timer with an older
    // number is ignored.
    const int gen = ++m_loadGen;
    m_loadClock.restart();
    // Mode and view identity are snapshotted for applyLoad, since the user may navigate before the
    // answer comes back.
    m_loadMode = m_mode;
    m_loadView = currentView();
    trace(QStringLiteral("load start gen=%1 kind=%2").arg(gen).arg(kind));
    if (announce) Q_EMIT loadingChanged(true);

    const bool fresh = m_pendingFresh;
    const bool diag = m_settings.diagLogging;
    const QString config = m_settings.libraryConfigJson(fresh, diag);
    // A fresh request is spent by the first load that starts; m_lastLoadFresh keeps it for the
    // timeout log line.
    m_pendingFresh = false;
    m_lastLoadFresh = fresh;

    QString arg = argIn;
    // Drill loads build their argument from drill state: author and series drills become prefixed
    // ids, while a tag drill passes the bare tag name, which doLoad sends as a search.
    if (kind == kKindDrill) {
        if (m_drillKind == QLatin1String("author")) {
            arg = QStringLiteral("author_books:%1").arg(m_drillId);
        } else if (m_drillKind == QLatin1String("series")) {
            arg = QStringLiteral("series_books:%1").arg(m_drillId);
        } else {
            arg = m_drillTagName;
        }
    }

    // Everything the task needs is copied here; the lambda does not capture the store, so the pool
    // thread reads none of its members.
    const auto stamp = SteadyClock::now();
    const Sort sort = m_sort;
    const Mode mode = m_mode;
    const QJsonObject params = m_searchParams;
    m_loadWatcher.setFuture(
        QtConcurrent::run(QThreadPool::globalInstance(),
                          [config, kind, arg, sort, mode, params, diag, gen, fresh, stamp]() {
                              const auto started = SteadyClock::now();
                              LoadResult r = doLoad(config, kind, arg, sort, mode, params, diag);
                              r.gen = gen;
                              r.fresh = fresh;
                              r.diag = diag;
                              r.queueMs = msSince(stamp, started);
                              return r;
                          }));

    // Every load arms its own timer; a coarse timer may fire up to 5% off, and onLoadTimeout
    // ignores one whose load already ended or was replaced.
    QTimer::singleShot(m_loadTimeoutMs, Qt::CoarseTimer, this,
                       [this, gen, kind]() { onLoadTimeout(gen, kind); });
}

TomekeepStore::LoadResult TomekeepStore::doLoad(const QString& config, const QString& kind,
                                                const QString& arg, Sort sort, Mode mode,
                                                const QJsonObject& searchParams, bool diag) {
    LoadResult r;
    r.kind = kind;
    // Descending covers TitleDesc and Oldest; the last flag to fetch_books picks date order for
    // Newest and Oldest.
    const bool desc = sort == TitleDesc || sort == Oldest;
    const bool authorOrder = sort == AuthorOrder;
    const QByteArray cfg = config.toUtf8();
    const auto browse = [&](const QString& what, bool alt) {
        return tomekeep_browse(cfg.constData(), what.toUtf8().constData(), desc, alt);
    };
    const auto search = [&](const QJsonObject& params) {
        return tomekeep_search(cfg.constData(), compact(params).toUtf8().constData());
    };

    const auto workStart = SteadyClock::now();
    char* text = nullptr;
    if (kind == kKindRoot) {
        switch (mode) {
            case Books:
                text = tomekeep_fetch_books(cfg.constData(), "", desc, authorOrder,
                                            sort == Newest || sort == Oldest);
                break;
            case Authors: text = browse(QStringLiteral("authors"), false); break;
            case Series: text = browse(QStringLiteral("series"), authorOrder); break;
            default: text = browse(QStringLiteral("tags"), false); break;
        }
    } else if (kind == kKindDrill) {
        // Prefixed drill arguments are browsed directly; any other argument is a tag name,
        // searched with the current sort direction.
        if (arg.startsWith(QLatin1String("author_books:")) ||
            arg.startsWith(QLatin1String("series_books:"))) {
            text = browse(arg, authorOrder);
        } else {
            text = search(QJsonObject{{QStringLiteral("tag"), arg},
                                      {QStringLiteral("sort_descending"), desc}});
        }
    } else if (kind == kKindSearch) {
        const QString tag = searchParams.value(QLatin1String("tag")).toString().trimmed();
        // A tag search with expand_tag set and no query, title, author or series text lists that
        // tag's series instead of books, and the result is relabelled so applyLoad shows tiles.
        if (searchParams.value(QLatin1String("expand_tag")).toBool(false) && !tag.isEmpty() &&
            blank(searchParams, "query") && blank(searchParams, "title") &&
            blank(searchParams, "author") && blank(searchParams, "series")) {
            r.kind = kKindSearchSeries;
            text = browse(QStringLiteral("tag_series:") + tag, authorOrder);
        } else {
            QJsonObject params = searchParams;
            params.insert(QStringLiteral("sort_descending"), desc);
            text = search(params);
        }
    } else if (kind == kKindDetail) {
        bool ok = false;
        const qint64 id = arg.toLongLong(&ok);
        text = tomekeep_detail(cfg.constData(), ok ? id : 0);
    }
    r.ffiMs = msSince(workStart, SteadyClock::now());

    if (diag) {
        QJsonValue value;
        QString error;
        // Diagnostics are read right after the call, on the same worker thread, and only fill the
        // result when they parse as an object.
        if (ffiOk(tomekeep_last_diag(), value, error) && value.isObject()) {
            fillDiag(r, value.toObject());
        }
    }

    const auto parseStart = SteadyClock::now();
    QJsonValue value;
    QString error;
    // On success the reply is kept as compact JSON text to be parsed again on the GUI thread; on
    // failure only r.error is set, which applyLoad reports.
    if (ffiOk(text, value, error)) {
        if (value.isArray()) {
            r.json =
                QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        } else if (value.isObject()) {
            r.json = compact(value.toObject());
        }
        // Any other value leaves the text empty, which the GUI thread ignores as unparsable.
    } else {
        r.error = error;
    }
    r.parseMs = msSince(parseStart, SteadyClock::now());
    return r;
}

void TomekeepStore::onLoaded() {
    // Taken out of the future, so the rows' texts are not held once applied.
    const LoadResult r = m_loadWatcher.future().takeResult();
    // A result is stale when a newer load started, when a timeout bumped the generation (the
    // timeout test sees gen=1 cur=2), or while m_loadGap waits for a kept load. Stale results
    // change no state and emit nothing.
    if (r.gen != m_loadGen || m_loadGap) {
        trace(QStringLiteral("loaded STALE gen=%1 cur=%2 kind=%3")
                  .arg(r.gen)
                  .arg(m_loadGen)
                  .arg(r.kind));
        return;
    }
    m_loading = false;
    trace(QStringLiteral("loaded gen=%1 kind=%2 ms=%3")
              .arg(r.gen)
              .arg(r.kind)
              .arg(m_loadClock.elapsed()));

    // Details results are applied even when a view load is kept, since they belong to no view.
    const bool detail = r.kind == kKindDetail;
    if (!detail && m_viewLoadKept) {
        // The view moved on while this ran: its rows belong to a view no longer shown.
        endSupersededLoad(r.kind, r.gen, r.error);
        if (m_settings.diagLogging) writeDiagLine(r, 0, m_model.rowCount());
        return;
    }

    // A details load reports idle before its answer is applied; a view load reports it afterwards,
    // below.
    if (detail) Q_EMIT loadingChanged(false);
    QElapsedTimer applyClock;
    applyClock.start();
    applyLoad(r);
    const qint64 applyMs = applyClock.elapsed();
    if (m_settings.diagLogging) {
        const int rows = detail ? (r.error.isEmpty() ? 1 : 0) : m_model.rowCount();
        writeDiagLine(r, applyMs, rows);
    }
    // A details dialog may have run inside applyLoad, and navigations with it: only report
    // idle when no load started meanwhile.
    if (!detail && !m_loading) Q_EMIT loadingChanged(false);
    // At most one queued startKeptLoads is pending at a time; m_keptStartQueued is cleared when it
    // runs.
    if (!m_loading && !m_keptStartQueued && (m_keptDetail || m_viewLoadKept)) {
        m_keptStartQueued = true;
        QMetaObject::invokeMethod(
            this, [this]() { startKeptLoads(); }, Qt::QueuedConnection);
    }
}

// The superseded answer's error is logged but not shown, since the window is already on another
// view.
void TomekeepStore::endSupersededLoad(const QString& kind, int gen, const QString& error) {
    trace(QStringLiteral("load superseded gen=%1 kind=%2").arg(gen).arg(kind));
    if (!error.isEmpty()) {
        m_errorLog.log(QStringLiteral("library"), QStringLiteral("kind=%1 gen=%2 ms=%3 :: %4")
                                                      .arg(kind)
                                                      .arg(gen)
                                                      .arg(m_loadClock.elapsed())
                                                      .arg(error));
    }
    // Still loading as far as the window knows: the next load starts without an idle report
    // in between.
    m_loading = true;
    // m_loadGap makes any answer or timeout arriving before the queued start count as stale, and
    // it tells startKeptLoads not to announce the next load again.
    m_loadGap = true;
    m_keptStartQueued = true;
    QMetaObject::invokeMethod(
        this, [this]() { startKeptLoads(); }, Qt::QueuedConnection);
}

void TomekeepStore::startKeptLoads() {
    m_keptStartQueued = false;
    const bool continuing = m_loadGap;     // no idle report since the last load started
    if (!continuing && m_loading) return;  // a load started meanwhile; kept ones follow it
    m_loadGap = false;
    m_loading = false;
    // Details go first, and a kept view load waits until the details load ends. With the gap set
    // and nothing kept, only the idle report skipped earlier remains.
    if (m_keptDetail) {
        m_keptDetail = false;
        beginLoad(kKindDetail, QString::number(m_keptDetailId), !continuing);
    } else if (m_viewLoadKept) {
        m_viewLoadKept = false;
        beginLoad(viewKind(), {}, !continuing);
    } else if (continuing) {
        Q_EMIT loadingChanged(false);
    }
}

void TomekeepStore::writeDiagLine(const LoadResult& r, qint64 applyMs, int rows) {
    // The two-argument arg fills %2 with the kind and %3 with fresh in one call; total_ms counts
    // from this load's start in beginLoad.
    QString line = QStringLiteral(
                       "gen=%1 kind=%2 fresh=%3 queue_ms=%4 ffi_ms=%5 parse_ms=%6 apply_ms=%7 "
                       "total_ms=%8 rows=%9")
                       .arg(r.gen)
                       .arg(r.kind, zeroOne(r.fresh))
                       .arg(r.queueMs)
                       .arg(r.ffiMs)
                       .arg(r.parseMs)
                       .arg(applyMs)
                       .arg(m_loadClock.elapsed())
                       .arg(rows);
    // Core counters are added only when diagnostics were on as the load started, not by the
    // current setting.
    if (r.diag) {
        const auto dash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
        const QStringList parts = {
            QStringLiteral("fetch1_ms=%1").arg(r.fetch1Ms),
            QStringLiteral("fetch2_ms=%1").arg(r.fetch2Ms),
            QStringLiteral("open_ms=%1").arg(r.openMs),
            QStringLiteral("query_ms=%1").arg(r.queryMs),
            QStringLiteral("attempts=%1").arg(r.attempts),
            QStringLiteral("pooled=%1").arg(dash(r.pooled)),
            QStringLiteral("bytes=%1").arg(r.bytes),
            QStringLiteral("cached=%1").arg(zeroOne(r.cached)),
            QStringLiteral("evict_n=%1").arg(r.evictN),
            QStringLiteral("fetch1_pooled=%1").arg(dash(r.fetch1Pooled)),
            QStringLiteral("fetch1_conn=%1").arg(r.fetch1ConnectMs),
            QStringLiteral("fetch1_read=%1").arg(r.fetch1ReadMs),
            QStringLiteral("fetch1_evict=%1").arg(r.fetch1EvictN),
            QStringLiteral("chunks=%1/%2").arg(r.chunksDone).arg(r.chunksTotal),
            QStringLiteral("fetch1_chunks=%1/%2").arg(r.fetch1ChunksDone).arg(r.fetch1ChunksTotal),
            QStringLiteral("copy_hit=%1").arg(zeroOne(r.copyHit)),
            QStringLiteral("copy_stale=%1").arg(zeroOne(r.copyStale)),
            QStringLiteral("copy_ms=%1").arg(r.copyMs),
            QStringLiteral("copy_age=%1").arg(r.copyAgeSecs),
        };
        line += QLatin1Char(' ') + parts.join(QLatin1Char(' '));
    }
    // Errors are cut to kDiagErrorChars here, and to kTraceErrorChars in the trace.
    if (!r.error.isEmpty()) line += QStringLiteral(" error=") + r.error.left(kDiagErrorChars);
    m_errorLog.log(QStringLiteral("diag"), line);
}

void TomekeepStore::applyLoad(const LoadResult& r) {
    // A failed load leaves the model as it was and only reports the error.
    if (!r.error.isEmpty()) {
        trace(QStringLiteral("applyLoad kind=%1 ERROR %2")
                  .arg(r.kind, r.error.left(kTraceErrorChars)));
        m_errorLog.log(QStringLiteral("library"), QStringLiteral("kind=%1 gen=%2 ms=%3 :: %4")
                                                      .arg(r.kind)
                                                      .arg(r.gen)
                                                      .arg(m_loadClock.elapsed())
                                                      .arg(r.error));
        // The window drops its open details request with this error; a kept one would only
        // be answered to nobody.
        m_keptDetail = false;
        Q_EMIT dbError(r.error);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(r.json.toUtf8(), &parseError);
    // Text that does not parse ends here with no signal, including the empty text doLoad leaves
    // for a reply that is neither array nor object.
    if (parseError.error != QJsonParseError::NoError) return;
    const QJsonValue value = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());

    if (r.kind == kKindDetail) {
        Q_EMIT detailReady(DetailItem::fromJson(value.toObject()));
        return;
    }
    const auto setSeriesTiles = [this](const QList<SeriesItem>& items) {
        showTiles(m_model, items);
        m_shownKind = QStringLiteral("series");
        return int(items.size());
    };
    if (r.kind == kKindRoot) {
        // Read by the mode the load was made for: the export followed that mode.
        switch (m_loadMode) {
            case Books:
                m_model.setBooks(parseBooks(value));
                m_shownKind = QStringLiteral("books");
                break;
            case Authors:
                showTiles(m_model, parseAuthors(value));
                m_shownKind = QStringLiteral("authors");
                break;
            case Series: setSeriesTiles(parseSeries(value)); break;
            default:
                showTiles(m_model, parseTags(value));
                m_shownKind = QStringLiteral("tags");
                break;
        }
    } else if (r.kind == kKindDrill || r.kind == kKindSearch) {
        const QList<BookItem> books = parseBooks(value);
        m_model.setBooks(books);
        m_shownKind = QStringLiteral("books");
        if (r.kind == kKindSearch) {
            // The status line reads these search counts instead of the model's row count.
            m_searchBookCount = int(books.size());
            m_searchShowsSeries = false;
        }
    } else if (r.kind == kKindSearchSeries) {
        m_searchSeriesCount = setSeriesTiles(parseSeries(value));
        m_searchShowsSeries = true;
    } else {
        return;
    }
    // Only a load for a different view identity emits newViewShown; a fresh reload of the same
    // view after a stale probe does not.
    const bool newView = m_shownView != m_loadView;
    m_shownView = m_loadView;
    if (newView) Q_EMIT newViewShown();
    Q_EMIT countsChanged(statusCounts());
}

// Built from the current navigation state, not from the load's: a search showing 12 series reads
// "12 series", and a drill with 30 rows reads "30 books".
QString TomekeepStore::statusCounts() const {
    if (m_inSearch) {
        return m_searchShowsSeries ? QStringLiteral("%1 series").arg(m_searchSeriesCount)
                                   : QStringLiteral("%1 results").arg(m_searchBookCount);
    }
    const int n = m_model.rowCount();
    if (!m_drillKind.isEmpty()) return QStringLiteral("%1 books").arg(n);
    switch (m_mode) {
        case Books: return QStringLiteral("%1 books").arg(n);
        case Authors: return QStringLiteral("%1 authors").arg(n);
        case Series: return QStringLiteral("%1 series").arg(n);
        case Tags: return QStringLiteral("%1 tags").arg(n);
    }
    return {};
}

void TomekeepStore::onLoadTimeout(int gen, const QString& kind) {
    // A timer is ignored when its load already finished, when a newer load took its generation, or
    // while a superseded load waits for its kept successor.
    if (gen != m_loadGen || !m_loading || m_loadGap) return;
    trace(QStringLiteral("load TIMEOUT gen=%1 kind=%2 ms=%3")
              .arg(gen)
              .arg(kind)
              .arg(m_loadClock.elapsed()));
    ++m_loadGen;  // the late answer is stale now
    m_loading = false;
    const QString logLine = QStringLiteral("kind=%1 gen=%2 ms=%3 fresh=%4 :: %5")
                                .arg(kind)
                                .arg(gen)
                                .arg(m_loadClock.elapsed())
                                .arg(zeroOne(m_lastLoadFresh), kLoadTimedOut);
    // With a view load kept, the timeout is only logged, and the kept load follows without an idle
    // report, as in endSupersededLoad.
    if (kind != kKindDetail && m_viewLoadKept) {
        m_errorLog.log(QStringLiteral("library"), logLine);
        m_loading = true;
        m_loadGap = true;
        m_keptStartQueued = true;
        QMetaObject::invokeMethod(
            this, [this]() { startKeptLoads(); }, Qt::QueuedConnection);
        return;
    }
    // Otherwise idle comes first and the message after, which the timeout test checks as loading:0
    // before dbError; a details timeout goes to the status line instead of dbError.
    Q_EMIT loadingChanged(false);
    if (kind == kKindDetail) {
        Q_EMIT statusChanged(kDetailTimedOut, false, false);
    } else {
        m_errorLog.log(QStringLiteral("library"), logLine);
        m_keptDetail = false;
        Q_EMIT dbError(kLoadTimedOut);
    }
    // A details timeout can still leave a kept view load, which starts here through the same
    // queued call.
    if (!m_loading && !m_keptStartQueued && (m_keptDetail || m_viewLoadKept)) {
        m_keptStartQueued = true;
        QMetaObject::invokeMethod(
            this, [this]() { startKeptLoads(); }, Qt::QueuedConnection);
    }
}

// ---------------------------------------------------------------- staleness

void TomekeepStore::probeMetadataStale() {
    if (m_staleInFlight || m_loading || !m_settings.hasSource()) return;
    const qint64 now = nowMs();
    // The throttle counts from the start of the last probe: with a start at 1000 ms, any call
    // before 1000 + kStaleThrottleMs returns. A negative start lets the first probe through.
    if (m_staleProbeStartMs >= 0 && now - m_staleProbeStartMs < kStaleThrottleMs) return;
    m_staleProbeStartMs = now;
    m_staleInFlight = true;
    const QByteArray config = m_settings.libraryConfigJson(false, false).toUtf8();
    m_staleWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [config]() {
        QJsonObject envelope;
        // The core's text is copied before it is freed; a null reply leaves an empty envelope,
        // which onStaleProbed ignores.
        if (char* text = tomekeep_metadata_stale(config.constData())) {
            const QByteArray copy(text);
            tomekeep_string_free(text);
            envelope = QJsonDocument::fromJson(copy).object();
        }
        return envelope;
    }));
}

void TomekeepStore::onStaleProbed() {
    m_staleInFlight = false;
    const QJsonObject ok = m_staleWatcher.result().value(QLatin1String("ok")).toObject();
    if (ok.isEmpty() || ok.value(QLatin1String("stale")).toInt(0) == 0) return;
    const QString recorded = ok.value(QLatin1String("recorded")).toString();
    const QString stamp = ok.value(QLatin1String("stamp")).toString();
    trace(QStringLiteral("metadata copy stale recorded=%1 current=%2").arg(recorded, stamp));
    m_errorLog.log(
        QStringLiteral("library"),
        QStringLiteral("metadata copy stale (was %1, now %2), refreshing").arg(recorded, stamp));
    // Reloads the current view fresh; if a load is running by then, startLoad keeps it and the
    // fresh flag waits for that kept load.
    reloadView(true);
}

// ---------------------------------------------------------------- covers

void TomekeepStore::onCoverNeeded(const QString& path) {
    // Runs inside BookModel::data while a view paints: only record, never touch the model.
    if (path.isEmpty() || m_coversInFlight.contains(path)) return;
    // Memory and disk hits go through onCoverBatch, which only queues them, so the model is still
    // not touched from here.
    const auto mem = m_memCovers.constFind(path);
    if (mem != m_memCovers.constEnd()) {
        onCoverBatch(path, QImage(*mem));
        return;
    }
    QByteArray bytes;
    if (m_diskCovers->tryGet(path, bytes)) {
        const QImage img = QImage::fromData(bytes);
        if (!img.isNull()) {
            onCoverBatch(path, img);
            return;
        }
    }
    // At the fetch limit the request is dropped, not queued; only a later coverNeeded for that
    // path fetches it.
    if (m_coverFetchesInFlight < kMaxCoverFetches) fetchCover(path, m_viewGen);
}

void TomekeepStore::fetchCover(const QString& path, int gen) {
    // The path is marked and counted before the task starts, so repeat requests during the fetch
    // are ignored; both marks are undone only in the finished handler on the GUI thread.
    m_coversInFlight.insert(path);
    ++m_coverFetchesInFlight;
    const QByteArray config = m_settings.libraryConfigJson(false, false).toUtf8();
    const std::shared_ptr<DiskCoverCache> disk = m_diskCovers;
    using CoverResult = QPair<QString, QImage>;
    auto* watcher = new QFutureWatcher<CoverResult>(this);
    connect(watcher, &QFutureWatcher<CoverResult>::finished, this, [this, watcher, gen]() {
        const CoverResult result = watcher->result();
        watcher->deleteLater();
        m_coversInFlight.remove(result.first);
        --m_coverFetchesInFlight;
        // A cover for a view the user has left is not shown; its file is on disk already.
        if (gen == m_viewGen) onCoverBatch(result.first, result.second);
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [config, path, disk]() {
        const QByteArray bytes = ffiBytes(tomekeep_cover(
            config.constData(), path.toUtf8().constData(), kCoverWidth, kCoverHeight));
        QImage img;
        // An empty reply writes nothing to disk and gives a null image, which onCoverBatch drops.
        if (!bytes.isEmpty()) {
            disk->put(path, bytes);
            img = QImage::fromData(bytes);
        }
        return CoverResult(path, img);
    }));
}

void TomekeepStore::onCoverBatch(const QString& path, const QImage& img) {
    if (img.isNull()) return;
    const auto old = m_memCovers.constFind(path);
    // Re-adding a path moves it to the back of the order, so covers hit in memory by onCoverNeeded
    // are evicted last.
    if (old != m_memCovers.constEnd()) {
        m_memCoverBytes -= old->sizeInBytes();
        m_memCovers.erase(old);
        m_memCoverOrder.removeAll(path);
    }
    m_memCovers.insert(path, img);
    m_memCoverOrder.append(path);
    m_memCoverBytes += img.sizeInBytes();
    // Evicts from the front until the total fits: with a cap of 100 and 95 held, adding 10 gives
    // 105, so the oldest entries go until at most 100 remain. The new image stays in the batch
    // even if it is evicted itself.
    while (m_memCoverBytes > m_memCoverCap && !m_memCoverOrder.isEmpty()) {
        const QString oldest = m_memCoverOrder.takeFirst();
        const auto it = m_memCovers.constFind(oldest);
        if (it != m_memCovers.constEnd()) {
            m_memCoverBytes -= it->sizeInBytes();
            m_memCovers.erase(it);
        }
    }
    m_coverBatch.append({path, img});
    // One timer per window: covers arriving within kCoverBatchMs of the first one reach the model
    // together in one flushCovers.
    if (!m_coverFlushPending) {
        m_coverFlushPending = true;
        QTimer::singleShot(kCoverBatchMs, Qt::PreciseTimer, this, &TomekeepStore::flushCovers);
    }
}

void TomekeepStore::flushCovers() {
    m_coverFlushPending = false;
    if (m_coverBatch.isEmpty()) return;
    // Not filtered by generation: covers that arrived just before a navigation still reach
    // the model, which keys them by path.
    const QList<QPair<QString, QImage>> batch = std::move(m_coverBatch);
    m_coverBatch.clear();
    m_model.setCoverBatch(batch);
}
