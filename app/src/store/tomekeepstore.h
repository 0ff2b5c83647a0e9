#pragma once
// The front end's controller: the view state (browse mode, sort, drill-in, search), every
// load of the library, the staleness probe, the cover pipeline and the device operations.
// Lives on the GUI thread; every call into the core runs as a task on the global thread pool
// and comes back through a watcher, so the GUI thread never waits for the core.

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "covers/diskcovercache.h"
#include "errorlog/errorlog.h"
#include "gallery/bookmodel.h"
#include "results/results.h"
#include "settings/appsettings.h"

class TomekeepStore : public QObject {
    Q_OBJECT

public:
    enum Mode { Books = 0, Authors = 1, Series = 2, Tags = 3 };
    Q_ENUM(Mode)
    // AuthorOrder: author order for books and series; series-index order inside a series.
    enum Sort { AuthorOrder = 0, TitleAsc = 1, TitleDesc = 2, Newest = 3, Oldest = 4 };
    Q_ENUM(Sort)

    // What one load task hands back to the GUI thread. Never holds the configuration text
    // (it carries the SMB password).
    struct LoadResult {
        QString kind;   // "root", "drill", "search", "search-series" or "detail"
        QString json;   // on success, the envelope's "ok" value as compact JSON text
        QString error;  // on failure, the message; empty on success
        int gen = 0;
        qint64 queueMs = 0;
        qint64 ffiMs = 0;
        qint64 parseMs = 0;
        // The core's diagnostics of the database open (a "diag" load only). Counters the core
        // reports beyond signed 64 bits (an unknown copy age) read as -1.
        qint64 fetch1Ms = 0;
        qint64 fetch2Ms = 0;
        qint64 openMs = 0;
        qint64 queryMs = 0;
        qint64 bytes = 0;
        int attempts = 0;
        QString pooled;
        QString fetch1Pooled;
        qint64 fetch1ConnectMs = 0;
        qint64 fetch1ReadMs = 0;
        int fetch1EvictN = 0;
        int evictN = 0;
        bool cached = false;
        qint64 chunksDone = 0;
        qint64 chunksTotal = 0;
        qint64 fetch1ChunksDone = 0;
        qint64 fetch1ChunksTotal = 0;
        bool copyHit = false;
        bool copyStale = false;
        qint64 copyMs = 0;
        qint64 copyAgeSecs = 0;
        bool fresh = false;
        bool diag = false;
    };

    // A load that gets no answer in this time is reported as failed (the core's own two
    // 30-second attempts may still be running; their late answer is dropped).
    static constexpr int kLoadTimeoutMs = 45000;
    // The staleness probe runs at most once in this time, counted from the previous start.
    static constexpr int kStaleThrottleMs = 30000;
    // The store's memory cache of decoded covers, by QImage::sizeInBytes.
    static constexpr qint64 kMemCoverCapBytes = 268435456;
    // Cover fetches running at once; requests beyond are dropped and asked again at the next
    // paint.
    static constexpr int kMaxCoverFetches = 6;
    // The box the core scales covers into: the gallery tile's cover box.
    static constexpr int kCoverWidth = BookModel::kCoverWidth;
    static constexpr int kCoverHeight = BookModel::kCoverHeight;
    // Arriving covers are handed to the model at most this often.
    static constexpr int kCoverBatchMs = 120;
    // The global pool's least maximum: a thread per core (2 on small machines) would let six
    // stalled covers or a long device job hold a load queued past its time-out.
    static constexpr int kMinPoolThreads = 16;

    explicit TomekeepStore(QObject* parent = nullptr);
    ~TomekeepStore() override;

    const AppSettings& settings() const { return m_settings; }
    BookModel* model() { return &m_model; }
    Mode mode() const { return m_mode; }
    Sort sort() const { return m_sort; }
    QString drillKind() const { return m_drillKind; }
    bool inSearch() const { return m_inSearch; }
    bool searchShowsSeries() const { return m_searchShowsSeries; }
    bool loading() const { return m_loading; }
    // What the rows held by the model are, whatever the view state has moved to since:
    // "books", "authors", "series" or "tags". A click acts on what is shown.
    QString shownKind() const { return m_shownKind; }
    bool showingBooks() const { return m_shownKind == QLatin1String("books"); }
    // The generation of the view; every navigation counts it up.
    int viewGen() const { return m_viewGen; }

    // Replaces the settings copy; loads nothing.
    void setSettings(const AppSettings& settings);
    // Sets both without loading and without clamping.
    void setInitialView(Mode mode, Sort sort);
    // Puts mode, sort and the view mode ("grid" or "list") into the settings and saves them.
    bool saveView(const QString& viewMode);

    // Test seams; the application never calls them, so users always get the constants above.
    void setLoadTimeoutMsForTesting(int ms) { m_loadTimeoutMs = ms; }
    void setClockForTesting(std::function<qint64()> nowMs) { m_nowMs = std::move(nowMs); }
    void setMemCoverCapForTesting(qint64 bytes) { m_memCoverCap = bytes; }
    // Replaces the disk cache (the default one lives in the per-user cache folder).
    void setDiskCoverCacheForTesting(std::shared_ptr<DiskCoverCache> cache) {
        m_diskCovers = std::move(cache);
    }
    int coverFetchesInFlight() const { return m_coverFetchesInFlight; }
    qint64 memCoverBytes() const { return m_memCoverBytes; }
    bool memCoverHolds(const QString& path) const { return m_memCovers.contains(path); }

public Q_SLOTS:
    void reload(bool fresh = false);
    void reloadView(bool fresh);
    void probeMetadataStale();
    void setMode(TomekeepStore::Mode m);
    void setSort(TomekeepStore::Sort s);
    void drillAuthor(qint64 id, const QString& title);
    void drillSeries(qint64 id, const QString& title);
    void drillTag(const QString& tag);
    void exitDrill();
    void exitSearch();
    void runSearch(const QJsonObject& params);
    void requestDetail(qint64 id);

    // Device operations (slots)
    void openOnKobo(qint64 id, const QString& title, const QString& author);
    // `title` names the book the device file belongs to in the status texts; empty: the book
    // of the latest look-up.
    void openKoboPath(const QString& path, const QString& title = QString());
    void syncOnKobo(qint64 id, const QString& title);
    void answerHandoff(bool install);

Q_SIGNALS:
    void countsChanged(const QString& text);
    void statusChanged(const QString& text, bool kobo, bool ok);
    void loadingChanged(bool loading);
    void dbError(const QString& message);
    // Declared for listeners of search results; nothing emits it.
    void searchDone(int bookCount, int seriesCount);
    void detailReady(const DetailItem& detail);
    // The rows just handed to the model are another view's than those before them (another
    // library, browse mode, sort, drill-in or search): the views start them at the top. The
    // same view's rows refreshed (the staleness reload, a reload of the view on screen) keep
    // their place.
    void newViewShown();

    // Device operations (signals)
    // After every open of a device file and every copy: an OpenOutcome, or a failure object.
    void koboOutcome(const QJsonObject& outcome);
    // After every look-up: the core's answer with the book it was asked about added as
    // "book_id", "book_title" and "book_author" (the user may have chosen another since).
    void koboResolved(const QJsonObject& resolution);
    void koboProgress(const QString& title, qlonglong done, qlonglong total);
    void handoffOffer(const QString& ip);

private Q_SLOTS:
    void onLoaded();
    void onStaleProbed();
    void onLoadTimeout(int gen, const QString& kind);
    void onCoverNeeded(const QString& path);
    void onCoverBatch(const QString& path, const QImage& img);
    void flushCovers();

    // Device operations (private slots)
    void onHandoffChecked(const QJsonObject& result);
    void onHandoffEnsured(const QJsonObject& result);
    void onKoboPoll();

private:
    // What a view's rows depend on: equal values, the same view.
    struct ViewIdentity {
        QStringList library;
        Mode mode = Books;
        Sort sort = Newest;
        bool inSearch = false;
        QJsonObject searchParams;
        QString drillKind;
        qint64 drillId = -1;
        QString drillTagName;
        bool operator==(const ViewIdentity&) const = default;
    };
    ViewIdentity currentView() const;

    // Leaves any search for the books of one author, series or tag (the caller has set which).
    void startDrill(const QString& drillKind);
    void startLoad(const QString& kind, const QString& arg);
    void beginLoad(const QString& kind, const QString& arg, bool announce);
    static LoadResult doLoad(const QString& config, const QString& kind, const QString& arg,
                             Sort sort, Mode mode, const QJsonObject& searchParams, bool diag);
    void applyLoad(const LoadResult& result);
    void writeDiagLine(const LoadResult& result, qint64 applyMs, int rows);
    void endSupersededLoad(const QString& kind, int gen, const QString& error);
    void startKeptLoads();
    QString viewKind() const;
    QString statusCounts() const;
    void fetchCover(const QString& path, int gen);
    qint64 nowMs() const;

    AppSettings m_settings;
    BookModel m_model;
    ErrorLog m_errorLog;
    Mode m_mode = Books;
    Sort m_sort = Newest;
    bool m_loading = false;
    bool m_pendingFresh = false;
    bool m_inSearch = false;
    QString m_drillKind;
    qint64 m_drillId = -1;
    QString m_drillTitle;
    QString m_drillTagName;
    QJsonObject m_searchParams;
    int m_searchBookCount = 0;
    bool m_searchShowsSeries = false;
    int m_searchSeriesCount = 0;
    QString m_shownKind = QStringLiteral("books");

    // A navigation or details request made while a load runs is kept and loaded when that
    // load ends (the details first; the latest of each wins).
    bool m_viewLoadKept = false;
    qint64 m_keptDetailId = -1;
    bool m_keptDetail = false;
    bool m_keptStartQueued = false;
    // Between a load whose rows were dropped and the kept load that follows it: the window
    // still sees a load running.
    bool m_loadGap = false;

    QSet<QString> m_coversInFlight;
    QHash<QString, QImage> m_memCovers;
    // Cover tasks may outlive the store; they hold the disk cache with it.
    std::shared_ptr<DiskCoverCache> m_diskCovers;
    QList<QString> m_memCoverOrder;
    qint64 m_memCoverBytes = 0;
    qint64 m_memCoverCap = kMemCoverCapBytes;
    int m_coverFetchesInFlight = 0;
    int m_viewGen = 0;
    QList<QPair<QString, QImage>> m_coverBatch;
    bool m_coverFlushPending = false;

    // Device operations (members)
public:
    // The open request parked while the stacking-fix question is under way.
    struct HandoffOpen {
        qint64 id = -1;
        QString title;
        QString author;
        QString ip;
    };
    // The device address used: the preferred one, else the only one (both trimmed).
    QString resolveKoboIp() const;
    bool syncActive() const { return m_syncsRunning > 0; }

    static constexpr int kKoboPollMs = 500;
    // Device texts inserted into status lines are cut to these lengths (UTF-16 units).
    static constexpr int kInstallMessageCut = 120;
    static constexpr int kKoboMessageCut = 160;

private:
    void proceedOpenKobo(qint64 id, const QString& title, const QString& author, const QString& ip);
    void settleHandoff();
    void koboStatus(const QString& text, bool ok = false);
    void onKoboResolved(const QJsonObject& resolution, const HandoffOpen& request);
    void onKoboSynced(const QJsonObject& outcome, const QString& title);

    HandoffOpen m_pendingOpen;
    bool m_handoffPending = false;
    QString m_lastOpenTitle;
    QTimer m_koboPollTimer;
    int m_syncsRunning = 0;  // the poll runs while any copy does
    QString m_syncTitle;     // the copy the poll reports: the latest started

    QFutureWatcher<LoadResult> m_loadWatcher;
    QFutureWatcher<QJsonObject> m_staleWatcher;
    qint64 m_staleProbeStartMs = -1;  // -1: no probe yet
    bool m_staleInFlight = false;
    int m_loadGen = 0;
    QElapsedTimer m_loadClock;
    bool m_lastLoadFresh = false;
    Mode m_loadMode = Books;                  // the mode the current load's export was chosen by
    ViewIdentity m_loadView;                  // the view the current load was started for
    std::optional<ViewIdentity> m_shownView;  // the view of the rows in the model; none yet
    int m_loadTimeoutMs = kLoadTimeoutMs;
    std::function<qint64()> m_nowMs;
    QElapsedTimer m_steadyClock;
};

Q_DECLARE_METATYPE(TomekeepStore::LoadResult)
