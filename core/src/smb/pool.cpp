#include "smb/pool.h"

#include <thread>
#include <utility>

namespace tomekeep_core::smb {
namespace {

constexpr auto kSharingPause = std::chrono::seconds(1);
constexpr int kSharingReads = 3;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto d = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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

SmbError abandoned() { return classify_error(kAbandoned); }

std::vector<SmbEntry> without_dots(std::vector<SmbEntry> entries) {
    std::erase_if(entries, [](const SmbEntry& e) { return e.name == "." || e.name == ".."; });
    return entries;
}

}  // namespace

PoolKey PoolKey::of(const SmbConn& conn, const std::string& share) {
    return PoolKey{conn.host, share, conn.user, conn.domain, conn.pass};
}

std::size_t PoolKeyHash::operator()(const PoolKey& key) const {
    std::size_t h = 0;
    for (const std::string* part : {&key.host, &key.share, &key.user, &key.domain, &key.pass}) {
        h = h * 1'000'003 ^ std::hash<std::string>{}(*part);
    }
    return h;
}

bool keep_entry(MonoTime last_used, MonoTime now, std::size_t kept_so_far) {
    const auto idle = now > last_used ? now - last_used : MonoTime::duration::zero();
    return idle < kIdleLimit && kept_so_far < kMaxIdlePerKey;
}

std::expected<std::unique_ptr<SmbNetBackend>, SmbError> checkout_fresh(const SmbConn& conn,
                                                                        const std::string& share) {
    return connect_new(conn, share, "pooled-retry");
}

SessionPool::SessionPool(MonoClock clock) : clock_(std::move(clock)) {}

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
    auto fresh = connect_new(conn, share, "pooled");
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return Checkout{std::move(*fresh), evicted_n, false};
}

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
    static SessionPool* const process_pool = new SessionPool();  // lives until the process ends
    return *process_pool;
}

PooledDownload pooled_download_diag(const SmbConn& conn, const std::string& share,
                                    const std::string& path, SharedFetchDiag* shared,
                                    std::stop_token stop, SessionPool& sessions) {
    PooledDownload out{std::unexpected(SmbError{}), SmbFetchDiag{}};
    SmbFetchDiag& diag = out.diag;
    const PoolKey key = PoolKey::of(conn, share);
    if (stop.stop_requested()) {
        out.result = std::unexpected(abandoned());
        return out;
    }

    auto connect_start = std::chrono::steady_clock::now();
    auto taken = sessions.checkout(key, conn, share);
    if (!taken) {
        out.result = std::unexpected(std::move(taken.error()));
        return out;
    }
    std::unique_ptr<SmbNetBackend> session = std::move(taken->backend);
    diag.pooled = taken->reused;
    diag.connect_ms = elapsed_ms(connect_start);
    diag.evict_n = taken->evicted;
    note(shared, [&](SmbFetchDiag& d) {
        d.pooled = diag.pooled;
        d.connect_ms = diag.connect_ms;
        d.evict_n = diag.evict_n;
    });

    auto succeed = [&](Bytes bytes, std::unique_ptr<SmbNetBackend> used,
                       std::chrono::steady_clock::time_point read_start) {
        diag.read_ms = elapsed_ms(read_start);
        diag.bytes = bytes.size();
        if (stop.stop_requested()) {
            used.reset();  // nobody waits for this job any more: it keeps no session
        } else {
            sessions.checkin(key, std::move(used));
        }
        note(shared, [&](SmbFetchDiag& d) {
            d.read_ms = diag.read_ms;
            d.bytes = diag.bytes;
        });
        snapshot_chunks(shared, diag);
        out.result = std::move(bytes);
        return std::move(out);
    };
    auto empty_file = [&] {
        snapshot_chunks(shared, diag);
        out.result = std::unexpected(SmbError{SmbError::Kind::NotFound, "empty file"});
        return std::move(out);
    };

    auto read_start = std::chrono::steady_clock::now();
    std::string last_failure;
    for (int attempt = 0; attempt < kSharingReads; ++attempt) {
        if (stop.stop_requested()) {
            last_failure = kAbandoned;
            break;
        }
        auto read = session->read_file_shared_progress(path, shared, stop);
        if (read && !read->empty()) return succeed(std::move(*read), std::move(session), read_start);
        if (read) {
            last_failure = "empty file";
            break;
        }
        last_failure = std::move(read.error());
        if (ascii_lower(last_failure).find("sharing") == std::string::npos) break;
        std::this_thread::sleep_for(kSharingPause);
    }
    diag.read_ms = elapsed_ms(read_start);
    note(shared, [&](SmbFetchDiag& d) {
        d.read_ms = diag.read_ms;
        d.bytes = diag.bytes;
    });

    if (last_failure == "empty file") return empty_file();

    if (is_transient_message(last_failure) && !stop.stop_requested()) {
        const auto retry_connect_start = std::chrono::steady_clock::now();
        auto fresh = checkout_fresh(conn, share);
        if (fresh) {
            session.reset();  // the first session failed: never back to the pool
            diag.pooled = false;
            diag.connect_ms = elapsed_ms(retry_connect_start);
            note(shared, [&](SmbFetchDiag& d) {
                d.pooled = diag.pooled;
                d.connect_ms = diag.connect_ms;
            });
            const auto retry_read_start = std::chrono::steady_clock::now();
            auto read = (*fresh)->read_file_shared_progress(path, shared, stop);
            if (read && !read->empty()) {
                return succeed(std::move(*read), std::move(*fresh), retry_read_start);
            }
            diag.read_ms = elapsed_ms(retry_read_start);
            note(shared, [&](SmbFetchDiag& d) { d.read_ms = diag.read_ms; });
            fresh->reset();
            if (read) return empty_file();
            last_failure = std::move(read.error());
        }
    }

    snapshot_chunks(shared, diag);
    out.result = std::unexpected(classify_error(last_failure));
    return out;
}

std::expected<Bytes, SmbError> download_file_bytes(const SmbConn& conn, const std::string& share,
                                                   const std::string& path,
                                                   std::stop_token stop) {
    return pooled_download_diag(conn, share, path, nullptr, std::move(stop)).result;
}

PooledDownload download_db_bytes_with_progress(const SmbConn& conn, const std::string& share,
                                               const std::string& path,
                                               SharedFetchDiag& shared, std::stop_token stop) {
    return pooled_download_diag(conn, share, path, &shared, std::move(stop));
}

std::expected<std::vector<SmbEntry>, SmbError> pooled_list(const SmbConn& conn,
                                                           const std::string& share,
                                                           const std::string& dir,
                                                           std::stop_token stop,
                                                           SessionPool& sessions) {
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
    if (stop.stop_requested()) return std::unexpected(abandoned());
    if (!SmbClient::should_retry("list", first)) return std::unexpected(classify_error(first));

    auto fresh = checkout_fresh(conn, share);
    if (!fresh) return std::unexpected(classify_error(first));
    auto again = (*fresh)->list_directory(dir);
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
