#pragma once
// The session pool behind the transfers of pool.h: its keys, what it keeps, and the
// transfers run on a pool of the caller's choosing. Only this folder and tests use it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "smb/backend.h"
#include "smb/pool.h"

namespace tomekeep_core::smb {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

inline constexpr std::chrono::seconds kIdleLimit{90};
inline constexpr std::size_t kMaxIdlePerKey = 8;

// Sessions are shared only between identical connection parameters, compared byte for byte.
struct PoolKey {
    std::string host;
    std::string share;
    std::string user;
    std::string domain;
    std::string pass;

    static PoolKey of(const SmbConn& conn, const std::string& share);
    friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

struct PoolKeyHash {
    std::size_t operator()(const PoolKey& key) const;
};

// An idle session may be kept when idle under 90 s (a negative idle time counts as zero)
// and fewer than 8 are kept so far.
bool keep_entry(MonoTime last_used, MonoTime now, std::size_t kept_so_far);

struct Checkout {
    std::unique_ptr<SmbNetBackend> backend;
    std::uint32_t evicted = 0;
    bool reused = false;
};

// A new backend, logged in and connected to `share` (op "pooled-retry"); the pool is not
// touched.
std::expected<std::unique_ptr<SmbNetBackend>, SmbError> checkout_fresh(const SmbConn& conn,
                                                                       const std::string& share);

class SessionPool {
public:
    explicit SessionPool(MonoClock clock = [] { return std::chrono::steady_clock::now(); });
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // Hands out the youngest idle session of the key (no probe), evicting the stale ones;
    // on a miss connects a new one (op "pooled").
    std::expected<Checkout, SmbError> checkout(const PoolKey& key, const SmbConn& conn,
                                               const std::string& share);
    // Returns a session that just succeeded; discarded when the key already keeps 8.
    void checkin(const PoolKey& key, std::unique_ptr<SmbNetBackend> backend);

    // The idle sessions of a key, oldest return first (for tests and diagnostics).
    std::vector<const SmbNetBackend*> idle_sessions(const PoolKey& key) const;

private:
    struct PooledSession {
        std::unique_ptr<SmbNetBackend> backend;
        MonoTime last_used;
    };

    MonoClock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<PoolKey, std::vector<PooledSession>, PoolKeyHash> sessions_;
};

// The process-wide pool, made on first use and kept until the process ends.
SessionPool& pool();

// Reads a whole file through the pool: up to three reads while the server reports a sharing
// violation (1 s apart), one retry on a fresh session after a transient failure. An empty
// file is NotFound "empty file". `shared`, when given, receives each value as it is known.
PooledDownload pooled_download_diag(const SmbConn& conn, const std::string& share,
                                    const std::string& path, SharedFetchDiag* shared,
                                    std::stop_token stop = {}, SessionPool& sessions = pool());

// Lists a folder of the share through the pool, without "." and "..", in server order; one
// retry on a fresh session after a transient failure.
std::expected<std::vector<SmbEntry>, SmbError> pooled_list(const SmbConn& conn,
                                                           const std::string& share,
                                                           const std::string& dir,
                                                           std::stop_token stop = {},
                                                           SessionPool& sessions = pool());

}  // namespace tomekeep_core::smb
