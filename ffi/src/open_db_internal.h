#pragma once
// What tests replace in open_db: the cached fetch it runs and its time limit per attempt.

#include <chrono>
#include <functional>
#include <stop_token>

#include "fetch/fetch.h"
#include "open_db.h"
#include "smb/smb.h"
#include "source/source.h"

namespace tomekeep_ffi {

// The cached fetch: local folder, saved copy or SMB download. It must store nothing (copy,
// stamp) once `stop` is requested, and everything it touches must be owned by the call.
using CachedFetch = std::function<tomekeep_core::fetch::FetchOutcome(
    const FileSource& source, bool fresh, SharedFetchDiag& progress, std::stop_token stop)>;

// Replaces the cached fetch (empty: the library's own) and the attempt limit (kAttemptLimit
// until set).
void set_cached_fetch(CachedFetch fetch);
void set_attempt_limit(std::chrono::steady_clock::duration limit);

}  // namespace tomekeep_ffi
