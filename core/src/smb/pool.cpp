/*
 * Runs every pooled SMB transfer. A download or listing checks a session out of a SessionPool
 * keyed by the full connection parameters, uses it once, and checks it back in only when the
 * operation succeeded and no stop was requested; in every other case the session is destroyed.
 * Retries connect a brand-new session through checkout_fresh rather than taking another idle one.
 * Sessions the pool drops are destroyed only after its mutex is released, in keeping with
 * library_lock.h's rule that the pool lock and the library lock are never held together.
 */
#include "smb/pool.h"

#include <thread>
#include <utility>

#include "files/clock.h"
#include "smb/pool_internal.h"
#include "text/unicode.h"

namespace tomekeep_core::smb {
namespace {

// There is a pause after every sharing failure, the third included, so a file held open elsewhere
// costs about three seconds before the download gives up.
constexpr auto kSharingPause = std::chrono::seconds(1);
constexpr int kSharingReads = 3;

// Login comes before the share connection, and either failure is passed on unchanged. The
// SmbClient is built on the backend and goes away at return, while the backend itself, now logged
// in and connected, goes to the caller.
std::expected<std::unique_ptr<SmbNetBackend>, SmbError> connect_new(const SmbConn& conn,
                                                                    const std::string& share,
                                                                    const std::string& op) {
    auto backend = std::make_unique<SmbNetBackend>(conn);
    SmbClient client(*backend);
    if (auto in = client.login_params(conn.user, conn.pass, conn.domain); !in) {
        return std::unexpected(std::move(in.error()));
    }
    if (auto connected = client.connect_share_retry(op, share); !connected) {
        return std::unexpected(std::move(connected.error()));
    }
    return backend;
}

// Its kind comes from classify_error reading kAbandoned, so it matches what a read that ended with
// kAbandoned yields through failed().
SmbError abandoned() { return classify_error(kAbandoned); }

std::vector<SmbEntry> without_dots(std::vector<SmbEntry> entries) {
    std::erase_if(entries, [](const SmbEntry& e) { return e.name == "." || e.name == ".."; });
    return entries;
}

}  // namespace

PoolKey PoolKey::of(const SmbConn& conn, const std::string& share) {
    return PoolKey{conn.host, share, conn.user, conn.domain, conn.pass};
}

// Folds the five string hashes in a fixed order: h starts at 0, and each step multiplies by
// 1000003 (wrapping in size_t) and xors the next part's hash, so the same text moved to another
// field usually hashes differently.
std::size_t PoolKeyHash::operator()(const PoolKey& key) const {
    std::size_t h = 0;
    for (const std::string* part : {&key.host, &key.share, &key.user, &key.domain, &key.pass}) {
        h = h * 1'000'003 ^ std::hash<std::string>{}(*part);
    }
    return h;
}

// Example: a session last used 100 s ago is stale (100 ≥ 90) and goes; one used 30 s ago stays
// while fewer than 8 are kept.
bool keep_entry(MonoTime last_used, MonoTime now, std::size_t kept_so_far) {
    const auto idle = now > last_used ? now - last_used : MonoTime::duration::zero();
    return idle < kIdleLimit && kept_so_far < kMaxIdlePerKey;
}

// Retries take this instead of checkout, so a retry never reuses another idle session of the same
// key.
std::expected<std::unique_ptr<SmbNetBackend>, SmbError> checkout_fresh(const SmbConn& conn,
                                                                       const std::string& share) {
    return connect_new(conn, share, "pooled-retry");
}

SessionPool::SessionPool(MonoClock clock) : clock_(std::move(clock)) {}

// The key's list is emptied under the mutex and rebuilt walking from the back, where checkin
// appends the latest returns. The first entry keep_entry accepts is handed out, stale ones met
// before it are evicted, and the rest are kept or evicted against the count already kept. Example:
// idle ages 100 s, 30 s and 10 s, from oldest to newest: the 10 s one is chosen, the 30 s one kept
// and the 100 s one evicted, so evicted is 1 and reused is true.
std::expected<Checkout, SmbError> SessionPool::checkout(const PoolKey& key, const SmbConn& conn,
                                                        const std::string& share) {
    const MonoTime now = clock_();
    std::unique_ptr<SmbNetBackend> chosen;
    std::vector<PooledSession> evicted;
    {
        std::lock_guard lock(mutex_);
        if (auto found = sessions_.find(key); found != sessions_.end()) {
            std::vector<PooledSession> idle = std::move(found->second);
            found->second.clear();
            std::vector<PooledSession>& kept = found->second;
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if (!chosen) {
                    // kept_so_far is 0 because the chosen session is not counted among those left
                    // idle, so up to 8 others can still stay.
                    if (keep_entry(it->last_used, now, 0)) {
                        chosen = std::move(it->backend);
                    } else {
                        evicted.push_back(std::move(*it));
                    }
                } else if (keep_entry(it->last_used, now, kept.size())) {
                    kept.push_back(std::move(*it));
                } else {
                    evicted.push_back(std::move(*it));
                }
            }
        }
    }
    const auto evicted_n = static_cast<std::uint32_t>(evicted.size());
    evicted.clear();  // freed here, outside the pool lock

    if (chosen) return Checkout{std::move(chosen), evicted_n, true};
    // A new connection is made only on a miss, including when every idle session was stale; the
    // mutex is already released, so other keys are not held up by it.
    auto fresh = connect_new(conn, share, "pooled");
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return Checkout{std::move(*fresh), evicted_n, false};
}

// The return time comes from the pool's clock and is what keep_entry later measures idleness
// against.
void SessionPool::checkin(const PoolKey& key, std::unique_ptr<SmbNetBackend> backend) {
    {
        std::lock_guard lock(mutex_);
        auto& list = sessions_[key];
        if (list.size() < kMaxIdlePerKey) {
            list.push_back(PooledSession{std::move(backend), clock_()});
            return;
        }
    }
    backend.reset();  // the key keeps 8 already: freed outside the pool lock
}

std::vector<const SmbNetBackend*> SessionPool::idle_sessions(const PoolKey& key) const {
    std::lock_guard lock(mutex_);
    std::vector<const SmbNetBackend*> out;
    if (auto found = sessions_.find(key); found != sessions_.end()) {
        for (const PooledSession& s : found->second) out.push_back(s.backend.get());
    }
    return out;
}

SessionPool& pool() {
    // As a pointer that is never deleted, the pool runs no destructor at exit, so its idle
    // sessions are not freed during static clean-up.
    static SessionPool* const process_pool = new SessionPool();  // lives until the process ends
    return *process_pool;
}

namespace {

// What a file without bytes fails with. Callers that accept an empty file decide on
// PooledDownload::empty_file, never on this text.
constexpr const char* kEmptyFile = "empty file";

// How one session's reading of the file ended.
struct ReadEnd {
    enum class Kind { Bytes, EmptyFile, Failed };
    Kind kind = Kind::Failed;
    Bytes bytes;          // Kind::Bytes: never empty
    std::string failure;  // Kind::Failed: the failure text
};

// One pooled download, phase by phase: take a session, read it (again while the server
// reports a sharing violation), read once more on a fresh session after a transient failure,
// then one of the endings. Each phase puts its figures into the diagnostics and notes them
// to `shared` as soon as they are known. Used once.
class PooledFileDownload {
public:
    // Holds references to conn, share and path, so the object must not outlive the
    // pooled_download_diag call that builds and runs it.
    PooledFileDownload(const SmbConn& conn, const std::string& share, const std::string& path,
                       SharedFetchDiag* shared, std::stop_token stop, SessionPool& sessions)
        : conn_(conn),
          share_(share),
          path_(path),
          shared_(shared),
          stop_(std::move(stop)),
          sessions_(sessions),
          key_(PoolKey::of(conn, share)) {}

    // Stop is checked before a session is taken, so an abandoned job makes no connection. On a
    // failed or empty first read, read_ms is recorded and noted before the ending is chosen. Only
    // a transient failure text, with no stop requested, gets the fresh-session retry. Repeated
    // sharing violations therefore end in failed(), as SharingViolation, unless the text also
    // carries a transient word.
    PooledDownload run() {
        if (stop_.stop_requested()) return ended_unread(abandoned());
        auto taken = take_session();
        if (!taken) return ended_unread(std::move(taken.error()));
        // Every ending of run other than success or the retry destroys this session on return, so
        // it is never pooled again.
        std::unique_ptr<SmbNetBackend> session = std::move(*taken);

        const MonoTime read_start = std::chrono::steady_clock::now();
        ReadEnd first = read_while_shared(*session);
        if (first.kind == ReadEnd::Kind::Bytes) {
            return succeeded(std::move(first.bytes), std::move(session), read_start);
        }
        out_.diag.read_ms = files::ms_since(read_start);
        note(shared_, [&](SmbFetchDiag& d) {
            d.read_ms = out_.diag.read_ms;
            d.bytes = out_.diag.bytes;
        });
        if (first.kind == ReadEnd::Kind::EmptyFile) return found_empty();
        if (is_transient_message(first.failure) && !stop_.stop_requested()) {
            return retry_on_fresh_session(std::move(session), first.failure);
        }
        return failed(first.failure);
    }

private:
    std::expected<std::unique_ptr<SmbNetBackend>, SmbError> take_session() {
        const MonoTime connect_start = std::chrono::steady_clock::now();
        auto taken = sessions_.checkout(key_, conn_, share_);
        if (!taken) return std::unexpected(std::move(taken.error()));
        SmbFetchDiag& diag = out_.diag;
        diag.pooled = taken->reused;
        diag.connect_ms = files::ms_since(connect_start);
        diag.evict_n = taken->evicted;
        note(shared_, [&](SmbFetchDiag& d) {
            d.pooled = diag.pooled;
            d.connect_ms = diag.connect_ms;
            d.evict_n = diag.evict_n;
        });
        return std::move(taken->backend);
    }

    // Up to kSharingReads reads, kSharingPause apart, while the server reports a sharing
    // violation; a stop ends the attempts as abandoned.
    ReadEnd read_while_shared(SmbNetBackend& session) {
        std::string failure;
        for (int attempt = 0; attempt < kSharingReads; ++attempt) {
            if (stop_.stop_requested()) return ReadEnd{ReadEnd::Kind::Failed, {}, kAbandoned};
            auto read = session.read_file_shared_progress(path_, shared_, stop_);
            if (read && !read->empty()) return ReadEnd{ReadEnd::Kind::Bytes, std::move(*read), {}};
            if (read) return ReadEnd{ReadEnd::Kind::EmptyFile, {}, {}};
            failure = std::move(read.error());
            // Only a text containing "sharing" (the same test classify_error uses for
            // SharingViolation) is read again; any other failure ends the attempts at once.
            if (text::ascii_lower(failure).find("sharing") == std::string::npos) break;
            // sleep_for does not watch the stop token, so a stop during the pause is seen only at
            // the next attempt.
            std::this_thread::sleep_for(kSharingPause);
        }
        return ReadEnd{ReadEnd::Kind::Failed, {}, std::move(failure)};
    }

    // A single read on a new session; without a new session the first failure stands.
    PooledDownload retry_on_fresh_session(std::unique_ptr<SmbNetBackend> first_session,
                                          const std::string& first_failure) {
        // The fresh session is connected before the first one is dropped. If connecting fails, the
        // first failure is reported and the first session is destroyed as the parameter leaves
        // scope. evict_n keeps the figure from the checkout.
        const MonoTime connect_start = std::chrono::steady_clock::now();
        auto fresh = checkout_fresh(conn_, share_);
        if (!fresh) return failed(first_failure);
        first_session.reset();  // the first session failed: never back to the pool
        out_.diag.pooled = false;
        out_.diag.connect_ms = files::ms_since(connect_start);
        note(shared_, [&](SmbFetchDiag& d) {
            d.pooled = out_.diag.pooled;
            d.connect_ms = out_.diag.connect_ms;
        });
        const MonoTime read_start = std::chrono::steady_clock::now();
        auto read = (*fresh)->read_file_shared_progress(path_, shared_, stop_);
        if (read && !read->empty())
            return succeeded(std::move(*read), std::move(*fresh), read_start);
        out_.diag.read_ms = files::ms_since(read_start);
        note(shared_, [&](SmbFetchDiag& d) { d.read_ms = out_.diag.read_ms; });
        // A fresh session whose read failed or found no bytes is destroyed rather than checked in.
        fresh->reset();
        if (read) return found_empty();
        return failed(read.error());
    }

    // read_ms runs from read_start, so on the first session it includes the pauses of earlier
    // sharing-violation attempts.
    PooledDownload succeeded(Bytes bytes, std::unique_ptr<SmbNetBackend> used,
                             MonoTime read_start) {
        SmbFetchDiag& diag = out_.diag;
        diag.read_ms = files::ms_since(read_start);
        diag.bytes = bytes.size();
        if (stop_.stop_requested()) {
            used.reset();  // nobody waits for this job any more: it keeps no session
        } else {
            sessions_.checkin(key_, std::move(used));
        }
        note(shared_, [&](SmbFetchDiag& d) {
            d.read_ms = diag.read_ms;
            d.bytes = diag.bytes;
        });
        snapshot_chunks(shared_, diag);
        out_.result = std::move(bytes);
        return std::move(out_);
    }

    // NotFound together with empty_file lets download_book_bytes turn this ending into an empty
    // success, while other callers see a failure.
    PooledDownload found_empty() {
        snapshot_chunks(shared_, out_.diag);
        out_.result = std::unexpected(SmbError{SmbError::Kind::NotFound, kEmptyFile});
        out_.empty_file = true;
        return std::move(out_);
    }

    PooledDownload failed(const std::string& failure) {
        snapshot_chunks(shared_, out_.diag);
        out_.result = std::unexpected(classify_error(failure));
        return std::move(out_);
    }

    // Stopped or not connected before any read: no chunk figures to copy.
    PooledDownload ended_unread(SmbError error) {
        out_.result = std::unexpected(std::move(error));
        return std::move(out_);
    }

    const SmbConn& conn_;
    const std::string& share_;
    const std::string& path_;
    SharedFetchDiag* shared_;
    std::stop_token stop_;
    SessionPool& sessions_;
    const PoolKey key_;
    // Every ending overwrites result, so the initial error value is never returned.
    PooledDownload out_{std::unexpected(SmbError{}), SmbFetchDiag{}};
};

}  // namespace

PooledDownload pooled_download_diag(const SmbConn& conn, const std::string& share,
                                    const std::string& path, SharedFetchDiag* shared,
                                    std::stop_token stop, SessionPool& sessions) {
    return PooledFileDownload(conn, share, path, shared, std::move(stop), sessions).run();
}

std::expected<Bytes, SmbError> download_file_bytes(const SmbConn& conn, const std::string& share,
                                                   const std::string& path, std::stop_token stop) {
    return pooled_download_diag(conn, share, path, nullptr, std::move(stop)).result;
}

std::expected<Bytes, SmbError> download_book_bytes(const SmbConn& conn, const std::string& share,
                                                   const std::string& path, std::stop_token stop) {
    PooledDownload got = pooled_download_diag(conn, share, path, nullptr, std::move(stop));
    // Only a file that was actually read and held no bytes becomes an empty success; every other
    // failure passes through.
    if (got.empty_file) return Bytes();
    return std::move(got.result);
}

PooledDownload download_db_bytes_with_progress(const SmbConn& conn, const std::string& share,
                                               const std::string& path, SharedFetchDiag& shared,
                                               std::stop_token stop) {
    return pooled_download_diag(conn, share, path, &shared, std::move(stop));
}

std::expected<std::vector<SmbEntry>, SmbError> pooled_list(const SmbConn& conn,
                                                           const std::string& share,
                                                           const std::string& dir,
                                                           std::stop_token stop,
                                                           SessionPool& sessions) {
    // Same order as a download: check for a stop, check a session out, use it once, and check it
    // in only on success without a stop.
    if (stop.stop_requested()) return std::unexpected(abandoned());
    const PoolKey key = PoolKey::of(conn, share);
    auto taken = sessions.checkout(key, conn, share);
    if (!taken) return std::unexpected(std::move(taken.error()));
    std::unique_ptr<SmbNetBackend> session = std::move(taken->backend);

    auto listed = session->list_directory(dir);
    if (listed) {
        if (stop.stop_requested()) {
            session.reset();  // nobody waits for this job any more: it keeps no session
        } else {
            sessions.checkin(key, std::move(session));
        }
        return without_dots(std::move(*listed));
    }
    session.reset();  // a session that failed is never pooled again
    const std::string first = std::move(listed.error());
    // A stop seen after the failure ends as abandoned, whatever the failure text was.
    if (stop.stop_requested()) return std::unexpected(abandoned());
    if (!SmbClient::should_retry("list", first)) return std::unexpected(classify_error(first));

    auto fresh = checkout_fresh(conn, share);
    // When no fresh session can be made, the listing's own failure is reported, not the
    // connection's.
    if (!fresh) return std::unexpected(classify_error(first));
    auto again = (*fresh)->list_directory(dir);
    // A failed retry reports its own failure, and its session is destroyed as fresh leaves scope.
    if (!again) return std::unexpected(classify_error(again.error()));
    if (!stop.stop_requested()) sessions.checkin(key, std::move(*fresh));
    return without_dots(std::move(*again));
}

std::expected<std::vector<SmbEntry>, SmbError> list_dir(const SmbConn& conn,
                                                        const std::string& share,
                                                        const std::string& dir,
                                                        std::stop_token stop) {
    return pooled_list(conn, share, dir, std::move(stop));
}

}  // namespace tomekeep_core::smb
