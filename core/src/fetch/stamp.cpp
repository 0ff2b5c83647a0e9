#include "fetch/stamp.h"

#include <limits>

#include "text/utf8.h"

namespace tomekeep_core::fetch {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits and nothing else, as an unsigned magnitude that fits in 64 bits.
// Hand-rolled because the library parsers each bend the rule: stoull takes "-1" as the
// maximum, stoll skips leading blanks and stops at junk, from_chars refuses a "+".
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits(text);
}

std::optional<std::int64_t> parse_mtime(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_digits(text);
    if (!magnitude) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > kMax + 1) return std::nullopt;
        if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::string DbStamp::fmt() const { return std::to_string(size) + ":" + std::to_string(mtime); }

std::optional<DbStamp> DbStamp::parse(std::string_view text) {
    text = text::trim(text);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto size = parse_size(text.substr(0, colon));
    const auto mtime = parse_mtime(text.substr(colon + 1));
    if (!size || !mtime) return std::nullopt;
    return DbStamp{*size, *mtime};
}

bool stamp_is_stale(std::optional<std::string_view> recorded, const DbStamp& current) {
    if (!recorded) return true;
    const auto parsed = DbStamp::parse(*recorded);
    return !parsed || *parsed != current;
}

}  // namespace tomekeep_core::fetch
