#pragma once
// The 60-second cache of database bytes, keyed by the library configuration without its
// flags. Repeated loads within a minute (browsing, drilling in, sorting) then read no file
// and touch no network. Under its lock only pointers and map nodes move, so nothing can
// fail while it is held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomekeep_ffi {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// An entry is a hit while its age in whole seconds is at most this.
inline constexpr std::int64_t kCacheHitMaxAgeSecs = 59;

// The cached bytes under `key` when stored less than 60 s ago.
SharedBytes cache_lookup(const std::string& key);

// Stores the bytes under `key` as of now, replacing any older entry; entries 60 s old or
// older are dropped on the way (none of them can hit again until replaced).
void cache_store(const std::string& key, SharedBytes bytes);

}  // namespace tomekeep_ffi
