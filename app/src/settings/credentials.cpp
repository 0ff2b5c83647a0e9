#include "settings/credentials.h"

#include "settings/appsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <deque>
#include <utility>

namespace {

// Reads happen before the window exists; together they may hold up the start this long.
constexpr qint64 kReadBudgetMs = 20000;

QString tagOf(CredentialKind kind) {
    return kind == CredentialKind::Smb ? QStringLiteral("library") : QStringLiteral("kobo");
}

int indexOf(CredentialKind kind) { return kind == CredentialKind::Smb ? 0 : 1; }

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

    CredentialStore& theStore() {
        if (!store) store = makeKeychainStore();
        return *store;
    }

    Entry& entry(CredentialKind kind, const QString& key) {
        return entries[EntryKey(indexOf(kind), key)];
    }

    void report(CredentialKind kind, const QString& message) {
        if (sink)
            sink(tagOf(kind), message);
        else
            unreported.append({tagOf(kind), message});
    }

    bool pendingFor(const CredentialStore::Key& key) const {
        for (const Job& job : queue)
            if (job.key.kind == key.kind && job.key.key == key.key) return true;
        return false;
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

void Credentials::setReportSink(ReportSink sink) {
    d->sink = std::move(sink);
    if (!d->sink) return;
    const auto lines = std::exchange(d->unreported, {});
    for (const auto& [tag, message] : lines) d->sink(tag, message);
}
