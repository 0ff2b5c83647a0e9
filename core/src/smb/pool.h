#pragma once
// The process-wide pool of idle SMB sessions, and the downloads and listings that run
// through it. Every SMB transfer of the core goes through the functions at the end of this
// header; they block the calling thread until done and may run on many threads at once.
//
// Each transfer takes an optional `stop`, requested by a caller that has stopped waiting for
// it. From then on the transfer reads no further chunk, makes no further attempt and fails
// with kAbandoned, and its session is discarded instead of pooled: an abandoned job must not
// leave a session behind (bytes whose read completed just before are still returned).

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
#include "smb/fetch_diag.h"
#include "smb/smb_error.h"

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

struct PooledDownload {
    std::expected<Bytes, SmbError> result;
    SmbFetchDiag diag;  // complete copy, also after a failure
};

// Reads a whole file through the pool: up to three reads while the server reports a sharing
// violation (1 s apart), one retry on a fresh session after a transient failure. An empty
// file is NotFound "empty file". `shared`, when given, receives each value as it is known.
PooledDownload pooled_download_diag(const SmbConn& conn, const std::string& share,
                                    const std::string& path, SharedFetchDiag* shared,
                                    std::stop_token stop = {}, SessionPool& sessions = pool());

// For cover and book files: no diagnostics.
std::expected<Bytes, SmbError> download_file_bytes(const SmbConn& conn, const std::string& share,
                                                   const std::string& path,
                                                   std::stop_token stop = {});

// For the library database: diagnostics into the caller's record, and a copy returned.
PooledDownload download_db_bytes_with_progress(const SmbConn& conn, const std::string& share,
                                               const std::string& path,
                                               SharedFetchDiag& shared,
                                               std::stop_token stop = {});

// Lists a folder of the share through the pool, without "." and "..", in server order; one
// retry on a fresh session after a transient failure.
std::expected<std::vector<SmbEntry>, SmbError> pooled_list(const SmbConn& conn,
                                                           const std::string& share,
                                                           const std::string& dir,
                                                           std::stop_token stop = {},
                                                           SessionPool& sessions = pool());

// The listing entry point of the library source.
std::expected<std::vector<SmbEntry>, SmbError> list_dir(const SmbConn& conn,
                                                        const std::string& share,
                                                        const std::string& dir,
                                                        std::stop_token stop = {});

}  // namespace tomekeep_core::smb
