#pragma once
// Shell text on a Kobo over SSH: one new connection per call, logged in as root, one plain
// shell fed with the caller's blocks and read until an exit-marker line carrying the shell's
// last status. Every outcome is an SshResult; nothing here throws or reports otherwise.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomekeep_core::kobo::ssh {

// The credential of one device call: a password for root, or a private-key file.
struct SshAuth {
    struct Password {
        std::string text;
    };
    struct Key {
        std::filesystem::path path;
    };
    std::variant<Password, Key> credential;
};

// The outcome of one call. `code` is the remote shell's status from the marker line, or
// -1 (local or transport failure), 255 (authentication failed), 124 (no marker by the output
// deadline); a remote 124 or 255 is not told apart from these.
struct SshResult {
    std::string output;
    std::int32_t code = -1;
};

// The most standard output one call keeps, as text: ten times the listing of a full 32 GB
// device. A device that sends more (a command that never stops printing) ends the call
// with kOutputTooLarge and code -1, its output dropped, instead of taking the machine's
// memory.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;
inline constexpr std::string_view kOutputTooLarge =
    "ssh output too large: the device sent more than 64 MiB";

// Runs `blocks` (each followed by a line feed, then an extra block that echoes the marker)
// in one shell on "{address}:22". `address` is an IPv4 literal or a bracketed IPv6 literal.
// `time_limit_secs` T bounds the connection step (T + 5 s) and the output phase (T + 10 s,
// however fast the device keeps sending); a T too large to represent means no limit. Blocks
// the calling thread until the end.
SshResult run_shell_blocks(const SshAuth& auth, std::string_view address,
                           std::span<const std::string> blocks, std::uint64_t time_limit_secs);

// run_shell_blocks with `command` as the only block.
SshResult ssh_sync(const SshAuth& auth, std::string_view address, std::string_view command,
                   std::uint64_t time_limit_secs);

// "<home>/.ssh/id_ed25519" (home: "HOME" when set, even empty, else "USERPROFILE", else
// ""), whether or not it exists: the credential of a request that names neither a password
// nor a key file.
std::filesystem::path default_key_file();

// Removes the recorded host key of `address` (the exact text passed to run_shell_blocks);
// an address without a record is a success. The failure is a message text.
std::optional<std::string> forget_host_key(std::string_view address);

// Process-wide phase timers in whole milliseconds, summed over all calls since the last
// reset: start → connected, connected → authentication ended, authenticated → call ended.
struct PhaseTimes {
    std::uint64_t connect_ms = 0;
    std::uint64_t auth_ms = 0;
    std::uint64_t xfer_ms = 0;
};
void reset_phase_ms();
PhaseTimes phase_ms();

}  // namespace tomekeep_core::kobo::ssh
