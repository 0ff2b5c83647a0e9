#pragma once
// The library configuration object as the core reads it. Any JSON value is accepted: only
// members of an object are read, and a missing member or one of another type counts as the
// empty text, so a malformed configuration never fails the reading itself.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "source/source.h"

namespace tomekeep_ffi {

// A member naming a path, host, share or login that holds U+0000 is refused with
// "bad config json: …" before anything is opened.
// "source" exactly "local" selects the folder "local_dir" (which must then be non-empty);
// anything else selects the SMB library of "host", "share", "remote_dir", "user", "pass",
// "domain".
std::expected<tomekeep_core::source::FileSource, std::string> file_source(
    const nlohmann::json& cfg);

// The byte cache's key: the configuration without "fresh" and "diag", as compact sorted
// JSON. It holds the password: it lives in memory only and is never written or logged.
std::string cache_key(const nlohmann::json& cfg);

bool fresh_flag(const nlohmann::json& cfg);
bool diag_flag(const nlohmann::json& cfg);

}  // namespace tomekeep_ffi
