/*
 * Puts QtKeychain behind the CredentialStore interface; each call builds one self-deleting job per
 * key and learns its outcome from the job's finished signal. read starts all its jobs at once,
 * writes each answer into the result slot with the same index, and spins a local event loop until
 * every job has answered or the deadline timer fires. write and remove return at once and route
 * the outcome through start, which turns it into done's (ok, error) pair. Connections use a
 * QObject as receiver, so answers that arrive after read returns, or after the store is destroyed,
 * are dropped.
 */
#include "settings/credentials.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace {

// Uses the store's own message; when it gives none, the text is "error" plus the numeric QKeychain
// code, so a failure never reports an empty reason.
QString failureText(const QKeychain::Job& job) {
    const QString text = job.errorString();
    return text.isEmpty() ? QStringLiteral("error %1").arg(int(job.error())) : text;
}

// With auto-delete the job frees itself after finished, so no caller may keep the pointer once the
// job has started.
void prepare(QKeychain::Job& job, const QString& key) {
    job.setAutoDelete(true);
    // Plain-text files are no place for passwords: without a store, fail instead.
    job.setInsecureFallback(false);
    job.setKey(key);
}

class KeychainStore final : public CredentialStore {
public:
    QList<ReadResult> read(const QList<Key>& keys, QDeadlineTimer deadline) override {
        // Each slot starts as Failed (ReadResult's default) with the timeout text, so any key
        // whose job has not answered when the loop stops is returned exactly that way.
        QList<ReadResult> results(keys.size());
        for (ReadResult& r : results)
            r.error = QStringLiteral("no answer from the credential store in time");
        qsizetype pending = keys.size();
        QEventLoop loop;
        QObject context;  // its end cuts the answers that come after the deadline
        for (qsizetype i = 0; i < keys.size(); ++i) {
            auto* job = new QKeychain::ReadPasswordJob(Credentials::serviceName(keys[i].kind));
            prepare(*job, keys[i].key);
            // The lambda captures results, pending and loop by reference. context is declared
            // after them, so it is destroyed first when read returns, which cuts the connection
            // before a late answer could touch those locals.
            QObject::connect(job, &QKeychain::Job::finished, &context,
                             [&results, &pending, &loop, i](QKeychain::Job* done) {
                                 ReadResult& r = results[i];
                                 if (done->error() == QKeychain::NoError) {
                                     r.status = Status::Found;
                                     r.password =
                                         static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
                                     r.error.clear();
                                 } else if (done->error() == QKeychain::EntryNotFound) {
                                     r.status = Status::NotFound;
                                     r.error.clear();
                                 } else {
                                     r.status = Status::Failed;
                                     r.error = failureText(*done);
                                 }
                                 // The last answer ends the wait; the pending checks keep exec
                                 // from starting when every job has already answered during start.
                                 if (--pending == 0) loop.quit();
                             });
            job->start();
        }
        if (pending > 0) {
            QTimer limit;
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
            // A deadline that has already passed gives 0, so the timer ends the loop almost at
            // once and the keys still unanswered stay Failed.
            limit.start(std::max<qint64>(0, deadline.remainingTime()));
            // Before the window exists: timers and the store's answers run, user input waits.
            if (pending > 0) loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        return results;
    }

    void write(const Key& key, const QString& password, Done done) override {
        auto* job = new QKeychain::WritePasswordJob(Credentials::serviceName(key.kind));
        prepare(*job, key.key);
        job->setTextData(password);
        start(job, std::move(done), false);
    }

    void remove(const Key& key, Done done) override {
        auto* job = new QKeychain::DeletePasswordJob(Credentials::serviceName(key.kind));
        prepare(*job, key.key);
        start(job, std::move(done), true);
    }

private:
    // When removing is true, EntryNotFound counts as success, which is how deleting an absent
    // entry succeeds; on success done gets an empty error string.
    void start(QKeychain::Job* job, Done done, bool removing) {
        QObject::connect(job, &QKeychain::Job::finished, &m_context,
                         [done = std::move(done), removing](QKeychain::Job* finished) {
                             const auto error = finished->error();
                             const bool ok = error == QKeychain::NoError ||
                                             (removing && error == QKeychain::EntryNotFound);
                             done(ok, ok ? QString() : failureText(*finished));
                         });
        job->start();
    }

    // The receiver for every write and delete connection; destroying the store disconnects them,
    // so done is never called afterwards.
    QObject m_context;  // answers stop with the store
};

}  // namespace

std::unique_ptr<CredentialStore> makeKeychainStore() { return std::make_unique<KeychainStore>(); }
