#pragma once
// Elapsed time as the timings in diagnostics report it. It sits with the file helpers because
// both are the small system-facing pieces every module may use, and one function is no module.

#include <chrono>
#include <cstdint>

namespace tomekeep_core::files {

// Whole milliseconds of a duration, truncated; nothing below zero.
template <typename Rep, typename Period>
constexpr std::uint64_t whole_ms(std::chrono::duration<Rep, Period> d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole milliseconds since `start` on the monotonic clock.
inline std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return whole_ms(std::chrono::steady_clock::now() - start);
}

}  // namespace tomekeep_core::files
