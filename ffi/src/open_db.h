#pragma once
// Opening the library for one query export: the configuration becomes a file source, the
// database bytes come from the 60-second byte cache or from a fetch bounded to 30 s per
// attempt (one more attempt after a time-out, the library's own saved copy when time runs
// out), and the caller gets its own in-memory SQLite copy of them. Bytes of the saved copy
// that do not open make way for the library itself; when it cannot be read either, the
// message says that the saved copy is damaged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "byte_cache.h"
#include "db/memory_db.h"
#include "fetch/fetch.h"
#include "smb/smb.h"
#include "source/source.h"

namespace tomekeep_ffi {

using tomekeep_core::smb::SharedFetchDiag;
using tomekeep_core::source::FileSource;

inline constexpr std::chrono::seconds kAttemptLimit{30};

struct OpenedDb {
    tomekeep_core::db::Connection conn;
    FileSource source;
};

std::expected<OpenedDb, std::string> open_db(const nlohmann::json& cfg);

}  // namespace tomekeep_ffi
