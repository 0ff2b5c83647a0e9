/*
 * Reads the members of a device export's JSON request (address, SSH credentials, wait, book id)
 * and judges the stacking-fix check's output. Every reader goes through member() or
 * string_member(), so a request that is not an object, or a member of another type, gives the
 * default or absent value instead of throwing.
 */
#include "device_requests.h"

#include <limits>

#include "conventions.h"

namespace tomekeep_ffi {

namespace ssh = tomekeep_core::kobo::ssh;

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 10;

// A pointer into `value` itself, so it is valid only while the request lives; null when `value` is
// not an object or lacks `key`.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> device_ip(const nlohmann::json& request,
                                                  std::string_view blank_message) {
    std::string ip = string_member(request, "ip");
    if (trim_white(ip).empty()) return std::unexpected(std::string(blank_message));
    return ip;
}

ssh::SshAuth kobo_auth(const nlohmann::json& request) {
    std::string password = string_member(request, "password");
    // A password wins even when a key file is also given; an empty string counts as absent.
    if (!password.empty()) return ssh::SshAuth{ssh::SshAuth::Password{std::move(password)}};
    std::string key_file = string_member(request, "key_file");
    if (!key_file.empty()) return ssh::SshAuth{ssh::SshAuth::Key{key_file}};
    return ssh::SshAuth{ssh::SshAuth::Key{ssh::default_key_file()}};
}

std::uint64_t timeout_secs(const nlohmann::json& request) {
    const nlohmann::json* value = member(request, "timeout_secs");
    // The reader keeps a literal with a fraction or an exponent as a float, and a negative
    // integer as signed: only a plain non-negative integer is unsigned.
    if (value == nullptr || !value->is_number_unsigned()) return kDefaultTimeoutSecs;
    // Zero passes through as 0, and no upper bound is applied here.
    return value->get<std::uint64_t>();
}

std::optional<std::int64_t> book_id_member(const nlohmann::json& request) {
    const nlohmann::json* value = member(request, "book_id");
    if (value == nullptr) return std::nullopt;
    // Non-negative integers arrive stored as unsigned, so 9223372036854775808 lands here and is
    // refused rather than wrapping to a negative id.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    // Negative integers such as -3 are read here; 3.0 or "3" fall through to absent.
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

bool handoff_says_ok(const ssh::SshResult& check) {
    if (check.code != 0) return false;
    std::string_view output = check.output;
    // Only the text after the final '\n' is judged: "log\n ok " trims to "ok" and counts as yes,
    // and output without a newline is judged whole.
    const auto cut = output.rfind('\n');
    std::string_view last = cut == std::string_view::npos ? output : output.substr(cut + 1);
    return trim_white(last) == "ok";
}

}  // namespace tomekeep_ffi
