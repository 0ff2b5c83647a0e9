/*
 * Stands in front of the core's C functions in tests through the linker's wrap convention, so each
 * __wrap_ function runs in place of the core function and reaches it through its __real_ name.
 * Every wrapper reports to the single CoreGate: enter records the call, its arguments, thread and
 * config flags, counts it as running and blocks while its name is held. It then calls the real
 * function with the config enter returned, and calls leave afterwards. fetch_books, stale and
 * last_diag can instead return a text set with setAnswer; string_free frees those texts itself and
 * passes every other pointer to the core.
 */
#include "coregate.h"

#include <QJsonDocument>
#include <QSet>

#include <QJsonObject>
#include <cstdlib>
#include <cstring>

#include "tomekeep_ffi.h"

extern "C" {
char* __real_tomekeep_fetch_books(const char*, const char*, bool, bool, bool) noexcept;
char* __real_tomekeep_browse(const char*, const char*, bool, bool) noexcept;
char* __real_tomekeep_search(const char*, const char*) noexcept;
char* __real_tomekeep_detail(const char*, int64_t) noexcept;
TomekeepBytes __real_tomekeep_cover(const char*, const char*, uint32_t, uint32_t) noexcept;
char* __real_tomekeep_metadata_stale(const char*) noexcept;
char* __real_tomekeep_last_diag() noexcept;
void __real_tomekeep_string_free(char*) noexcept;
}

namespace {

// Texts handed out in the core's place, released here when the store frees them.
std::mutex g_ownMutex;
// Pointers made by ownText, so string_free can tell them from the core's own strings; guarded by
// its own mutex, apart from the gate's.
QSet<char*> g_own;

// Copies the trailing zero too, which QByteArray always keeps after its data: a 5-byte answer
// takes 6 bytes.
char* ownText(const QByteArray& text) {
    char* copy = static_cast<char*>(std::malloc(size_t(text.size()) + 1));
    std::memcpy(copy, text.constData(), size_t(text.size()) + 1);
    std::lock_guard lock(g_ownMutex);
    g_own.insert(copy);
    return copy;
}

}  // namespace

// One gate, shared by the test and every pool thread, built on first use.
CoreGate& CoreGate::instance() {
    static CoreGate gate;
    return gate;
}

// Kept without duplicates, so one release frees a name however often it was held.
void CoreGate::hold(const QString& fn) {
    std::lock_guard lock(m_mutex);
    if (!m_held.contains(fn)) m_held << fn;
}

void CoreGate::release(const QString& fn) {
    std::lock_guard lock(m_mutex);
    m_held.removeAll(fn);
    m_cv.notify_all();
}

void CoreGate::releaseAll() {
    std::lock_guard lock(m_mutex);
    m_held.clear();
    m_cv.notify_all();
}

// A null array removes the override; an empty but non-null one stays and replaces the config with
// empty text.
void CoreGate::setConfigOverride(const QString& fn, const QByteArray& config) {
    std::lock_guard lock(m_mutex);
    if (config.isNull()) {
        m_overrides.remove(fn);
    } else {
        m_overrides.insert(fn, config);
    }
}

// Same null rule. Only the fetch_books, stale and last_diag wrappers read these answers; the
// others always call the core.
void CoreGate::setAnswer(const QString& fn, const QByteArray& text) {
    std::lock_guard lock(m_mutex);
    if (text.isNull()) {
        m_answers.remove(fn);
    } else {
        m_answers.insert(fn, text);
    }
}

QByteArray CoreGate::answer(const QString& fn) const {
    std::lock_guard lock(m_mutex);
    return m_answers.value(fn);
}

QList<CoreCall> CoreGate::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

QList<CoreCall> CoreGate::calls(const QString& fn) const {
    std::lock_guard lock(m_mutex);
    QList<CoreCall> out;
    for (const CoreCall& c : m_calls) {
        if (c.fn == fn) out << c;
    }
    return out;
}

// m_running is left alone, so calls still blocked inside enter keep counting after a clear.
void CoreGate::clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_maxRunning.clear();
}

int CoreGate::running(const QString& fn) const {
    std::lock_guard lock(m_mutex);
    return m_running.value(fn);
}

int CoreGate::maxRunning(const QString& fn) const {
    std::lock_guard lock(m_mutex);
    return m_maxRunning.value(fn);
}

// Returns false if the timeout passes before n calls are inside fn at once; enter, leave and
// release all wake it to recheck.
bool CoreGate::waitRunning(const QString& fn, int n, int timeoutMs) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_running.value(fn) >= n; });
}

// The call is recorded and counted before the wait, so waitRunning sees a held call as running,
// and two threads held in search give maxRunning 2. Returns the override if one is set, else a
// copy of the given config.
QByteArray CoreGate::enter(const QString& fn, const QString& args, const char* config) {
    CoreCall call;
    call.fn = fn;
    call.args = args;
    call.thread = QThread::currentThreadId();
    if (config) {
        // A config that is not a JSON object gives an empty object, leaving both flags false; only
        // the string "1" sets them.
        const QJsonObject o = QJsonDocument::fromJson(config).object();
        call.fresh = o.value("fresh").toString() == "1";
        call.diag = o.value("diag").toString() == "1";
    }
    std::unique_lock lock(m_mutex);
    m_calls << call;
    const int now = ++m_running[fn];
    m_maxRunning[fn] = std::max(m_maxRunning.value(fn), now);
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !m_held.contains(fn); });
    return m_overrides.value(fn, config ? QByteArray(config) : QByteArray());
}

// Called after the real function returns, so running drops back once the call is done.
void CoreGate::leave(const QString& fn) {
    std::lock_guard lock(m_mutex);
    --m_running[fn];
    m_cv.notify_all();
}

namespace {
QString flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }
}  // namespace

extern "C" {

char* __wrap_tomekeep_fetch_books(const char* cfg, const char* filter, bool desc, bool byAuthor,
                                  bool byDate) noexcept {
    auto& g = CoreGate::instance();
    const QByteArray c =
        g.enter("fetch_books",
                QStringLiteral("filter=%1 desc=%2 author=%3 date=%4")
                    .arg(QString::fromUtf8(filter), flag(desc), flag(byAuthor), flag(byDate)),
                cfg);
    // Read after enter returns, so an answer set while the call was held still takes effect.
    const QByteArray crafted = g.answer("fetch_books");
    char* r = crafted.isNull()
                  ? __real_tomekeep_fetch_books(c.constData(), filter, desc, byAuthor, byDate)
                  : ownText(crafted);
    g.leave("fetch_books");
    return r;
}

char* __wrap_tomekeep_browse(const char* cfg, const char* what, bool desc, bool alt) noexcept {
    auto& g = CoreGate::instance();
    const QByteArray c = g.enter(
        "browse",
        QStringLiteral("%1 desc=%2 alt=%3").arg(QString::fromUtf8(what), flag(desc), flag(alt)),
        cfg);
    char* r = __real_tomekeep_browse(c.constData(), what, desc, alt);
    g.leave("browse");
    return r;
}

char* __wrap_tomekeep_search(const char* cfg, const char* params) noexcept {
    auto& g = CoreGate::instance();
    const QByteArray c = g.enter("search", QString::fromUtf8(params), cfg);
    char* r = __real_tomekeep_search(c.constData(), params);
    g.leave("search");
    return r;
}

char* __wrap_tomekeep_detail(const char* cfg, int64_t id) noexcept {
    auto& g = CoreGate::instance();
    const QByteArray c = g.enter("detail", QString::number(id), cfg);
    char* r = __real_tomekeep_detail(c.constData(), id);
    g.leave("detail");
    return r;
}

TomekeepBytes __wrap_tomekeep_cover(const char* cfg, const char* path, uint32_t w,
                                    uint32_t h) noexcept {
    auto& g = CoreGate::instance();
    const QByteArray c = g.enter(
        "cover", QStringLiteral("%1 %2x%3").arg(QString::fromUtf8(path)).arg(w).arg(h), cfg);
    const TomekeepBytes r = __real_tomekeep_cover(c.constData(), path, w, h);
    g.leave("cover");
    return r;
}

char* __wrap_tomekeep_metadata_stale(const char* cfg) noexcept {
    auto& g = CoreGate::instance();
    const QByteArray c = g.enter("stale", QString(), cfg);
    const QByteArray crafted = g.answer("stale");
    char* r = crafted.isNull() ? __real_tomekeep_metadata_stale(c.constData()) : ownText(crafted);
    g.leave("stale");
    return r;
}

char* __wrap_tomekeep_last_diag() noexcept {
    auto& g = CoreGate::instance();
    g.enter("last_diag", QString(), nullptr);
    const QByteArray crafted = g.answer("last_diag");
    char* r = crafted.isNull() ? __real_tomekeep_last_diag() : ownText(crafted);
    g.leave("last_diag");
    return r;
}

// The lock ends before the real free, so freeing a core string never holds g_ownMutex.
void __wrap_tomekeep_string_free(char* text) noexcept {
    {
        std::lock_guard lock(g_ownMutex);
        // Only texts from ownText are freed here, with std::free to match its malloc.
        if (g_own.remove(text)) {
            std::free(text);
            return;
        }
    }
    __real_tomekeep_string_free(text);
}

}  // extern "C"
