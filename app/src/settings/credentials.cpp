#include "settings/credentials.h"

#include "settings/appsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <utility>

namespace {

// Reads happen before the window exists; together they may hold up the start this long.
constexpr qint64 kReadBudgetMs = 20000;

QString tagOf(CredentialKind kind) {
    return kind == CredentialKind::Smb ? QStringLiteral("library") : QStringLiteral("kobo");
}

int indexOf(CredentialKind kind) { return kind == CredentialKind::Smb ? 0 : 1; }

// Watches outlive a replaced store's bookkeeping (tests); their ids never repeat.
int g_lastWatchId = 0;

}  // namespace

struct Credentials::Private {
    using EntryKey = std::pair<int, QString>;
    struct Entry {
        bool read = false;    // asked once per process, whatever the answer
        bool exists = false;  // found by a read or written here: ours to delete
        bool confirmed = false;
        QString stored;  // what the store is known to hold when `confirmed`
        bool hasCurrent = false;
        QString current;  // the newest value this process read or sent
    };
    struct Job {
        CredentialStore::Key key;
        bool remove = false;
        QString password;
    };

    std::unique_ptr<CredentialStore> store;
    QHash<EntryKey, Entry> entries;  // keyed by kind index and key
    std::deque<Job> queue;
    bool running = false;
    qint64 readBudgetMs = kReadBudgetMs;
    bool readReported[2] = {false, false};
    bool writeReported[2] = {false, false};
    QList<std::pair<QString, QString>> unreported;
    ReportSink sink;
    std::function<void()> onIdle;

    struct Watch {
        int id = 0;
        QPointer<QObject> context;
        QSet<EntryKey> waiting;
        QHash<EntryKey, Unstored> unstored;
        Settled settled;
    };
    QList<Watch> watches;

    CredentialStore& theStore() {
        if (!store) store = makeKeychainStore();
        return *store;
    }

    Entry& entry(CredentialKind kind, const QString& key) {
        return entries[EntryKey(indexOf(kind), key)];
    }

    void reportLine(const QString& tag, const QString& message) {
        if (sink)
            sink(tag, message);
        else
            unreported.append({tag, message});
    }
    void report(CredentialKind kind, const QString& message) { reportLine(tagOf(kind), message); }

    static EntryKey keyOf(const CredentialStore::Key& key) {
        return EntryKey(indexOf(key.kind), key.key);
    }

    // The last job not yet answered for the entry, or null.
    const Job* lastPendingFor(const EntryKey& key) const {
        for (auto it = queue.rbegin(); it != queue.rend(); ++it)
            if (keyOf(it->key) == key) return &*it;
        return nullptr;
    }
    bool pendingFor(const CredentialStore::Key& key) const {
        return lastPendingFor(keyOf(key)) != nullptr;
    }

    // A job not yet started for the same entry is replaced, so repeated saves do not pile
    // up writes; the order of the remaining jobs is kept.
    void enqueue(Job job) {
        Entry& e = entry(job.key.kind, job.key.key);
        e.hasCurrent = !job.remove;
        e.current = job.remove ? QString() : job.password;
        const auto first = queue.begin() + (running ? 1 : 0);
        for (auto it = first; it != queue.end(); ++it) {
            if (it->key.kind == job.key.kind && it->key.key == job.key.key) {
                queue.erase(it);
                break;
            }
        }
        queue.push_back(std::move(job));
        runNext();
    }

    void runNext() {
        if (running || queue.empty()) {
            if (!running && queue.empty() && onIdle) onIdle();
            return;
        }
        running = true;
        const Job job = queue.front();
        // A store answers only while it lives, and it lives as long as this object.
        auto done = [this, job](bool ok, const QString& error) {
            finished(job, ok, error);
            queue.pop_front();
            running = false;
            answered(job, ok, error);
            runNext();
        };
        if (job.remove)
            theStore().remove(job.key, done);
        else
            theStore().write(job.key, job.password, done);
    }

    void finished(const Job& job, bool ok, const QString& error) {
        Entry& e = entry(job.key.kind, job.key.key);
        if (ok) {
            e.exists = !job.remove;
            e.confirmed = true;
            e.stored = job.remove ? QString() : job.password;
            return;
        }
        const int k = indexOf(job.key.kind);
        if (writeReported[k]) return;
        writeReported[k] = true;
        const QString pattern = job.remove
                                    ? QStringLiteral("could not remove the password for %1: %2")
                                    : QStringLiteral("could not store the password for %1: %2");
        report(job.key.kind, pattern.arg(job.key.key, error));
    }

    // A write that does not land loses its password, unless the store holds it already.
    bool loses(const Job& job) {
        const Entry& e = entry(job.key.kind, job.key.key);
        return !job.remove && !(e.confirmed && e.stored == job.password);
    }

    // What the watches learn from one answer: an entry is settled once no job for it is
    // left, and its last answer decides whether its password is in the store.
    void answered(const Job& job, bool ok, const QString& error) {
        const EntryKey key = keyOf(job.key);
        const bool lost = !ok && loses(job);
        const bool settled = lastPendingFor(key) == nullptr;
        for (Watch& w : watches) {
            if (!w.waiting.contains(key)) continue;
            if (lost)
                w.unstored.insert(key, {job.key.kind, job.key.key, error});
            else
                w.unstored.remove(key);
            if (settled) w.waiting.remove(key);
        }
        for (qsizetype i = watches.size() - 1; i >= 0; --i)
            if (watches[i].waiting.isEmpty()) fire(watches.takeAt(i));
    }

    // Past the bound: every entry whose last job is a write still waiting counts as lost.
    void expire(int id, std::chrono::milliseconds bound) {
        for (qsizetype i = 0; i < watches.size(); ++i) {
            if (watches[i].id != id) continue;
            Watch w = watches.takeAt(i);
            const QString why = QStringLiteral("no answer from the credential store within %1 s")
                                    .arg(std::chrono::ceil<std::chrono::seconds>(bound).count());
            for (const EntryKey& key : std::as_const(w.waiting)) {
                const Job* job = lastPendingFor(key);
                if (job != nullptr && loses(*job))
                    w.unstored.insert(key, {job->key.kind, job->key.key, why});
            }
            fire(std::move(w));
            return;
        }
    }

    // From the event loop, never inside a store's answer: the caller may open a box.
    static void fire(Watch w) {
        if (w.context.isNull()) return;
        QList<Unstored> list = w.unstored.values();
        std::sort(list.begin(), list.end(), [](const Unstored& a, const Unstored& b) {
            return std::pair(indexOf(a.kind), a.key) < std::pair(indexOf(b.kind), b.key);
        });
        QTimer::singleShot(0, w.context.data(),
                           [settled = std::move(w.settled), list] { settled(list); });
    }
};

Credentials& Credentials::instance() {
    // Never destroyed: jobs may still answer while static objects go away.
    static Credentials* const credentials = new Credentials;
    return *credentials;
}

Credentials::Credentials() : d(std::make_unique<Private>()) {}
Credentials::~Credentials() = default;

QString Credentials::serviceName(CredentialKind kind) {
    return kind == CredentialKind::Smb ? QStringLiteral("com.orvane.Tomekeep.smb")
                                       : QStringLiteral("com.orvane.Tomekeep.kobo");
}

void Credentials::setStore(std::unique_ptr<CredentialStore> store) {
    ReportSink sink = std::move(d->sink);
    d = std::make_unique<Private>();
    d->sink = std::move(sink);
    d->store = std::move(store);
}

void Credentials::fill(AppSettings& settings) {
    QList<CredentialStore::Key> wanted;
    auto want = [&](CredentialKind kind, const QString& key) {
        if (key.isEmpty()) return;
        for (const auto& k : wanted)
            if (k.kind == kind && k.key == key) return;
        wanted.append({kind, key});
    };
    for (const SmbServer& server : settings.smbServers) want(CredentialKind::Smb, server.host);
    for (const QString& ip : settings.koboIps) want(CredentialKind::Kobo, ip.trimmed());
    want(CredentialKind::Kobo, settings.koboIp.trimmed());

    QList<CredentialStore::Key> unread;
    for (const auto& key : wanted)
        if (!d->entry(key.kind, key.key).read) unread.append(key);

    if (!unread.isEmpty()) {
        QList<CredentialStore::ReadResult> results;
        QString unanswered = QStringLiteral("no answer in time");
        if (QCoreApplication::instance() == nullptr) {
            unanswered = QStringLiteral("no application object to wait in");
        } else if (d->readBudgetMs > 0) {
            QElapsedTimer clock;
            clock.start();
            results = d->theStore().read(unread, QDeadlineTimer(d->readBudgetMs));
            d->readBudgetMs -= clock.elapsed();
        }
        for (qsizetype i = 0; i < unread.size(); ++i) {
            const auto& key = unread[i];
            CredentialStore::ReadResult result;
            result.error = unanswered;
            if (i < results.size()) result = results[i];
            Private::Entry& e = d->entry(key.kind, key.key);
            e.read = true;
            if (result.status == CredentialStore::Status::Found) {
                e.exists = true;
                e.confirmed = true;
                e.stored = result.password;
                if (!e.hasCurrent) {
                    e.hasCurrent = true;
                    e.current = result.password;
                }
            } else if (result.status == CredentialStore::Status::Failed &&
                       !d->readReported[indexOf(key.kind)]) {
                // Not found is the normal answer for a device without a password; only a
                // store that could not answer is worth a line.
                d->readReported[indexOf(key.kind)] = true;
                d->report(key.kind,
                          QStringLiteral("credential store unavailable: %1").arg(result.error));
            }
        }
    }

    // Old files' maps are already in the settings and win over the store.
    for (const auto& key : wanted) {
        const Private::Entry& e = d->entry(key.kind, key.key);
        if (!e.hasCurrent || e.current.isEmpty()) continue;
        QJsonObject& map =
            key.kind == CredentialKind::Smb ? settings.smbPasswords : settings.koboPasswords;
        if (!map.contains(key.key)) map.insert(key.key, e.current);
    }
}

void Credentials::sync(const AppSettings& settings) {
    for (CredentialKind kind : {CredentialKind::Smb, CredentialKind::Kobo}) {
        const bool kobo = kind == CredentialKind::Kobo;
        const QJsonObject& map = kobo ? settings.koboPasswords : settings.smbPasswords;
        QSet<QString> held;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString key = kobo ? it.key().trimmed() : it.key();
            const QString password = it.value().toString();
            if (key.isEmpty() || password.isEmpty()) continue;
            held.insert(key);
            d->enqueue({{kind, key}, false, password});
        }
        // Only entries this process saw or wrote may go: a read that failed, or a locked
        // keyring answering "not found", never leads to a delete.
        QList<QString> gone;
        for (auto it = d->entries.cbegin(); it != d->entries.cend(); ++it) {
            if (it.key().first != indexOf(kind) || held.contains(it.key().second)) continue;
            const CredentialStore::Key key{kind, it.key().second};
            const bool writePending = d->pendingFor(key) && it.value().hasCurrent;
            if (it.value().exists || writePending) gone.append(it.key().second);
        }
        for (const QString& key : gone) d->enqueue({{kind, key}, true, QString()});
    }
}

bool Credentials::confirmed(CredentialKind kind, const QString& key,
                            const QString& password) const {
    const auto it = d->entries.constFind(Private::EntryKey(indexOf(kind), key));
    return it != d->entries.cend() && it->confirmed && it->stored == password;
}

bool Credentials::hasPending() const { return d->running || !d->queue.empty(); }

bool Credentials::finishPending(std::chrono::milliseconds timeout) {
    if (!hasPending()) return true;
    if (QCoreApplication::instance() == nullptr) return false;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeout);
    d->onIdle = [&loop] { loop.quit(); };
    if (hasPending()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    d->onIdle = nullptr;
    return !hasPending();
}

void Credentials::whenSettled(QObject* context, std::chrono::milliseconds bound, Settled settled) {
    Private::Watch w;
    w.id = ++g_lastWatchId;
    w.context = context;
    w.settled = std::move(settled);
    for (const Private::Job& job : d->queue) w.waiting.insert(Private::keyOf(job.key));
    if (w.waiting.isEmpty() || context == nullptr) {
        Private::fire(std::move(w));
        return;
    }
    const int id = w.id;
    d->watches.append(std::move(w));
    QTimer::singleShot(bound, context, [this, id, bound] { d->expire(id, bound); });
}

void Credentials::report(const QString& tag, const QString& message) {
    d->reportLine(tag, message);
}

void Credentials::setReportSink(ReportSink sink) {
    d->sink = std::move(sink);
    if (!d->sink) return;
    const auto lines = std::exchange(d->unreported, {});
    for (const auto& [tag, message] : lines) d->sink(tag, message);
}
