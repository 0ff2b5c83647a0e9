#pragma once
// The core's exports as the store calls them, held and recorded: every test executable that
// includes coregate.cpp links with -Wl,--wrap for these functions, so the store's calls land
// here first and then reach the real core. A held export blocks its callers (on their pool
// threads) until released; every call is recorded with its thread and its arguments (never
// the configuration's password).

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <condition_variable>
#include <mutex>

struct CoreCall {
    QString fn;    // "fetch_books", "browse", "search", "detail", "cover", "stale", "last_diag"
    QString args;  // e.g. "desc=0 author=1 date=0" or the browse text
    bool fresh = false;
    bool diag = false;
    Qt::HANDLE thread = nullptr;
};

class CoreGate {
public:
    static CoreGate& instance();

    void hold(const QString& fn);
    void release(const QString& fn);
    void releaseAll();
    // The next calls of fn get this configuration instead (for real error envelopes).
    void setConfigOverride(const QString& fn, const QByteArray& config);
    // The calls of fn answer this text instead of the core's (a null array: the core's again).
    // The text is released through the wrapped tomekeep_string_free like any envelope.
    void setAnswer(const QString& fn, const QByteArray& text);
    QByteArray answer(const QString& fn) const;

    QList<CoreCall> calls() const;
    QList<CoreCall> calls(const QString& fn) const;
    void clear();
    int running(const QString& fn) const;
    int maxRunning(const QString& fn) const;
    // Waits (without an event loop) until `n` calls of fn are running.
    bool waitRunning(const QString& fn, int n, int timeoutMs = 10000) const;

    // Used by the wrappers.
    QByteArray enter(const QString& fn, const QString& args, const char* config);
    void leave(const QString& fn);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    QStringList m_held;
    QList<CoreCall> m_calls;
    QHash<QString, int> m_running;
    QHash<QString, int> m_maxRunning;
    QHash<QString, QByteArray> m_overrides;
    QHash<QString, QByteArray> m_answers;
};
