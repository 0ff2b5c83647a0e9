#pragma once
// The record of each device's SSH host key: "kobo_known_hosts" in the core data folder, one
// line "address type base64" per device address (the exact address text, brackets kept).
// A process-wide lock and an flock on a sibling lock file guard every lookup, comparison,
// write and removal; writes go through a temporary file and a rename, mode 0600.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tomekeep_core::kobo::ssh::host_keys {

struct HostKey {
    std::string type;    // e.g. "ssh-ed25519"
    std::string base64;  // the public key blob
    bool operator==(const HostKey&) const = default;
};

std::filesystem::path record_path();

// The recorded key of `address`; the error says the record exists but cannot be read.
std::expected<std::optional<HostKey>, std::string> lookup(std::string_view address);

// Accepts `presented` when it equals the recorded key, or records it when the address has
// none (a failed write leaves the address unrecorded). The error is the detail of a refused
// key or an unreadable record.
std::expected<void, std::string> check_and_record(std::string_view address,
                                                  const HostKey& presented);

// Removes the address's entry; no entry is a success. The error is a message text.
std::optional<std::string> forget(std::string_view address);

}  // namespace tomekeep_core::kobo::ssh::host_keys
