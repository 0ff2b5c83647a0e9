#pragma once
// The work of the cover and staleness exports once their arguments are read and parsed.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "byte_cache.h"
#include "guard.h"

namespace tomekeep_ffi {

// The cover bytes for the caller (scaled into the box unless a bound is 0), or nothing.
std::optional<Bytes> cover(const nlohmann::json& cfg, const std::string& book_path,
                           std::uint32_t max_w, std::uint32_t max_h);

// Whether the saved copy of an SMB library still matches the server, as the export answers.
Answer metadata_stale(const nlohmann::json& cfg);

}  // namespace tomekeep_ffi
