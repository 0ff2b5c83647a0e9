#pragma once
// Opening the library for one query export: the configuration becomes a file source, the
// database bytes come from the 60-second byte cache or from a fetch bounded to 30 s per
// attempt (one more attempt after a time-out, the saved copy when time runs out), and the
// caller gets its own in-memory SQLite copy of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "byte_cache.h"
#include "db/memory_db.h"
#include "smb/fetch_diag.h"
#include "source/source.h"

namespace tomekeep_ffi {

using tomekeep_core::smb::SharedFetchDiag;
using tomekeep_core::smb::SmbFetchDiag;
using tomekeep_core::source::FileSource;

// What one fetch did with the saved copy of metadata.db.
struct CopyFacts {
    std::uint64_t copy_ms = 0;
    std::uint64_t copy_age_secs = 0;
    bool copy_hit = false;    // the copy answered without contacting the server
    bool copy_stale = false;  // the copy answered because the server could not be read
};

// One run of the library's cached fetch.
struct FetchOutcome {
    std::expected<Bytes, std::string> result;  // the bytes, or the error's display text
    SmbFetchDiag diag;
    CopyFacts copy;
};

// The cached fetch: local folder, saved copy or SMB download. It must store nothing (copy,
// stamp) once `stop` is requested, and everything it touches must be owned by the call.
using CachedFetch = std::function<FetchOutcome(const FileSource& source, bool fresh,
                                               SharedFetchDiag& progress,
                                               std::stop_token stop)>;

// The library's own cached fetch.
FetchOutcome library_cached_fetch(const FileSource& source, bool fresh,
                                  SharedFetchDiag& progress, std::stop_token stop);

// The outcome of one attempt bounded in time.
struct FetchAttempt {
    std::expected<SharedBytes, std::string> result;
    std::uint64_t ms = 0;
    SmbFetchDiag diag;
    CopyFacts copy;
};

inline constexpr std::chrono::seconds kAttemptLimit{30};

FetchAttempt fetch_attempt(const FileSource& source, bool fresh);

std::string timeout_message(bool diag, std::uint64_t ms1, std::uint64_t ms2,
                            const SmbFetchDiag& last);

nlohmann::json diag_json(std::uint32_t attempts, std::uint64_t ms1, std::uint64_t ms2,
                         const SmbFetchDiag& last, const SmbFetchDiag& first,
                         const CopyFacts& copy);

struct OpenedDb {
    tomekeep_core::db::Connection conn;
    FileSource source;
};

std::expected<OpenedDb, std::string> open_db(const nlohmann::json& cfg);

// Test hooks: replace the cached fetch (empty: the library's own) and the attempt limit.
void set_cached_fetch(CachedFetch fetch);
void set_attempt_limit(std::chrono::steady_clock::duration limit);

}  // namespace tomekeep_ffi
