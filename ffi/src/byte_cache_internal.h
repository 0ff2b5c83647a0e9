#pragma once
// The byte cache's clock, replaced by tests that age entries without waiting.

#include <chrono>
#include <functional>

#include "byte_cache.h"

namespace tomekeep_ffi {

// The clock the cache reads (the monotonic clock when empty).
void set_cache_clock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace tomekeep_ffi
