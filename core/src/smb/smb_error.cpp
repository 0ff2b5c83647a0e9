/*
 * Sorts failure texts into SmbError kinds and flags transient or authentication failures by
 * checking the ASCII-lowered text for fixed substrings. The first matching word decides, and the
 * message is stored unchanged.
 */
#include "smb/smb_error.h"

#include <array>

#include "text/unicode.h"

namespace tomekeep_core::smb {
namespace {

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& words) {
    for (std::string_view word : words) {
        if (lowered.find(word) != std::string_view::npos) return true;
    }
    return false;
}

// Transience is tested apart from classify_error, so a "timed out" text classifies as Unreachable
// and still triggers a retry.
constexpr std::array<std::string_view, 10> kTransientWords = {
    "timed out",
    "timeout",
    "broken pipe",
    "connection reset",
    "connection refused",
    "network is down",
    "network is unreachable",
    "no route to host",
    "host is down",
    "host is unreachable",
};

constexpr std::array<std::string_view, 4> kAuthWords = {"logon", "logon_failure", "access_denied",
                                                        "auth"};

constexpr std::array<std::string_view, 8> kNotFoundWords = {
    "not found",   "no such",     "object_name", "object name",
    "object_path", "bad_netpath", "not_found",   "status_",
};

}  // namespace

bool is_transient_message(std::string_view message) {
    return contains_any(text::ascii_lower(message), kTransientWords);
}

bool is_auth_failure_message(std::string_view message) {
    return contains_any(text::ascii_lower(message), kAuthWords);
}

// The order of the tests settles overlaps: "NT_STATUS_LOGON_FAILURE" contains "status_", a
// not-found word, but "logon" is tested first, so it is AuthFailed. A text matching nothing is
// Unreachable, and only these four kinds come from here.
SmbError classify_error(const std::string& message) {
    const std::string lowered = text::ascii_lower(message);
    SmbError::Kind kind = SmbError::Kind::Unreachable;
    if (lowered.find("sharing") != std::string::npos) {
        kind = SmbError::Kind::SharingViolation;
    } else if (contains_any(lowered, kAuthWords)) {
        kind = SmbError::Kind::AuthFailed;
    } else if (contains_any(lowered, kNotFoundWords)) {
        kind = SmbError::Kind::NotFound;
    }
    return SmbError{kind, message};
}

}  // namespace tomekeep_core::smb
