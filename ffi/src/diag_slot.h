#pragma once
// The diagnostics slot: the record of the last database open made with "diag":"1", one for
// the whole process. Under its lock only pointers are swapped, so no failure can strike
// while it is held and the slot can never be left half-written.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace tomekeep_ffi {

// Replaces the slot's content.
void stash_diag(nlohmann::json value);

// Sets "query_ms" of the stashed object; does nothing when the slot is empty or holds
// something else.
void patch_query_ms(std::uint64_t ms);

// A copy of the slot's content; an empty object when nothing was stashed.
nlohmann::json last_diag_value();

}  // namespace tomekeep_ffi
