#pragma once
// The cover export's wait, for tests that need it shorter.

#include <chrono>

#include "covers_and_staleness.h"

namespace tomekeep_ffi {

// The wait for one cover (15 s until set).
void set_cover_limit(std::chrono::steady_clock::duration limit);

}  // namespace tomekeep_ffi
