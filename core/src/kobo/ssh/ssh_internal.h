#pragma once
// The pieces of a device call that tests check on their own: the address and marker
// parsing, the marker counter and the phase timers behind phase_ms().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kobo/ssh/ssh.h"

namespace tomekeep_core::kobo::ssh {

extern std::atomic<std::uint64_t> T_CONNECT_MS;
extern std::atomic<std::uint64_t> T_AUTH_MS;
extern std::atomic<std::uint64_t> T_XFER_MS;

// Adds the whole milliseconds since `start` (saturating) to `timer` and returns them.
std::uint64_t stamp(std::atomic<std::uint64_t>& timer, std::chrono::steady_clock::time_point start);

// The host part of a device address, as the SSH library wants it: the IPv4 literal, or the
// IPv6 literal without its brackets. Nothing for host names, blanks, ports or bare IPv6.
std::optional<std::string> parse_device_address(std::string_view address);

// Where the first "{marker}:" followed by a signed 32-bit decimal status starts in the
// output, and that status.
std::optional<std::pair<std::size_t, std::int32_t>> find_trailer(std::string_view output,
                                                                 std::string_view marker);

// Finds the marker line in the collected output bytes: normalises "\r\n" and "\r" to "\n",
// looks for "{marker}:" followed by a signed 32-bit decimal status, and returns the text
// before it (decoded as UTF-8, invalid bytes as U+FFFD, Unicode white space trimmed).
std::optional<std::pair<std::string, std::int32_t>> split_trailer(std::string_view output,
                                                                  std::string_view marker);

// How many exit markers this process has handed out; the next call's marker number.
std::uint64_t marker_count();

}  // namespace tomekeep_core::kobo::ssh
