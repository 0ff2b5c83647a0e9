#pragma once
// How the device exports read their JSON request. Any JSON value is accepted: only members
// of an object are read, and a member of the wrong type counts as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kobo/ssh/ssh.h"

namespace tomekeep_ffi {

// "ip" exactly as given; the error `blank_message` when it is blank after trimming.
std::expected<std::string, std::string> device_ip(const nlohmann::json& request,
                                                  std::string_view blank_message);

// A non-empty "password", else a non-empty "key_file", else the default key file.
tomekeep_core::kobo::ssh::SshAuth kobo_auth(const nlohmann::json& request);

// "timeout_secs" when it is a non-negative JSON integer, else 10.
std::uint64_t timeout_secs(const nlohmann::json& request);

// "book_id" when it is a JSON integer within signed 64 bits (a fraction, an exponent or a
// string is absent).
std::optional<std::int64_t> book_id_member(const nlohmann::json& request);

// The stacking-fix check said yes: it ran (code 0) and its last line is exactly "ok". Any
// "ok" somewhere in the output would take a transport message ("Broken pipe") or a refused
// key's name for a yes.
bool handoff_says_ok(const tomekeep_core::kobo::ssh::SshResult& check);

}  // namespace tomekeep_ffi
