#pragma once
// The operating system's credential store behind a small interface, and the once-per-process
// bookkeeping that AppSettings::load and AppSettings::save go through: which entries were
// read, which this process knows to exist (and so may delete), which writes are pending and
// which failures were already reported.

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class AppSettings;

enum class CredentialKind { Smb, Kobo };

// One entry per (kind, key). Implementations answer on the calling thread.
class CredentialStore {
public:
    enum class Status { Found, NotFound, Failed };
    struct ReadResult {
        Status status = Status::Failed;
        QString password;
        QString error;  // the store's text for a failure; never holds a password
    };
    struct Key {
        CredentialKind kind;
        QString key;
    };
    // ok false: error holds the store's text.
    using Done = std::function<void(bool ok, const QString& error)>;

    virtual ~CredentialStore() = default;

    // Reads every key, waiting until `deadline` at most (user input is not handled
    // meanwhile); a key with no answer by then reads as Failed. Results in the keys' order.
    virtual QList<ReadResult> read(const QList<Key>& keys, QDeadlineTimer deadline) = 0;
    // Start one write or delete and return; `done` runs later on this thread (a delete of an
    // entry that does not exist succeeds).
    virtual void write(const Key& key, const QString& password, Done done) = 0;
    virtual void remove(const Key& key, Done done) = 0;
};

// The Secret Service (or whatever QtKeychain uses on the platform); never falls back to
// plain-text files.
std::unique_ptr<CredentialStore> makeKeychainStore();

class Credentials {
public:
    static Credentials& instance();

    // Replaces the store and forgets all bookkeeping (tests).
    void setStore(std::unique_ptr<CredentialStore> store);

    // Fills both password maps of `settings` from the store for every key not yet read in
    // this process; entries the maps already hold (old files' maps) win.
    void fill(AppSettings& settings);
    // Starts the writes of every entry and the deletes of every entry known to this process
    // that the maps no longer hold; returns at once.
    void sync(const AppSettings& settings);
    // The store is known to hold exactly `password` under the key (read or written here).
    bool confirmed(CredentialKind kind, const QString& key, const QString& password) const;
    // Runs a local loop until no job is pending or `timeout` passes.
    bool finishPending(std::chrono::milliseconds timeout);
    bool hasPending() const;

    // One entry the store did not take, with the store's text.
    struct Unstored {
        CredentialKind kind;
        QString key;
        QString error;
    };
    using Settled = std::function<void(const QList<Unstored>& unstored)>;
    // Calls `settled` on this thread, from the event loop, once no job started so far is left
    // for any of their entries (a later job for the same entry counts as its answer), or
    // once `bound` has passed: an entry still without an answer then counts as not stored.
    // Writes refused for a password the store is known to hold already are not listed.
    // Nothing is called once `context` is gone.
    void whenSettled(QObject* context, std::chrono::milliseconds bound, Settled settled);

    using ReportSink = std::function<void(const QString& tag, const QString& message)>;
    void setReportSink(ReportSink sink);
    // One line for the sink (kept until a sink is set); the settings file's lines come here
    // as well as the store's.
    void report(const QString& tag, const QString& message);

    static QString serviceName(CredentialKind kind);

private:
    Credentials();
    ~Credentials();
    struct Private;
    std::unique_ptr<Private> d;
};
