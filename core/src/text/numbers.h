#pragma once
// Strict decimal integers, for numbers read from files, device output and callers' text: an
// optional sign, then one or more ASCII digits and nothing else, in range. Hand-rolled because
// the library parsers each bend the rule: stoull takes "-1" as the maximum, stoll skips leading
// blanks and stops at junk, from_chars refuses a "+".

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace tomekeep_core::text {

// "+" is taken by every type, "-" only by signed ones ("-0" included); blanks, a lone sign,
// a second sign and values out of T's range are refused.
template <std::integral T>
constexpr std::optional<T> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    if constexpr (std::unsigned_integral<T>) {
        if (negative) return std::nullopt;
        constexpr T kMax = std::numeric_limits<T>::max();
        T value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<T>(c - '0');
            if (value > (kMax - digit) / 10) return std::nullopt;
            value = static_cast<T>(value * 10 + digit);
        }
        return value;
    } else {
        // Accumulate towards the negative side, which holds one more value than the positive.
        constexpr T kMin = std::numeric_limits<T>::min();
        T value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<T>(c - '0');
            if (value < (kMin + digit) / 10) return std::nullopt;
            value = static_cast<T>(value * 10 - digit);
        }
        if (negative) return value;
        if (value == kMin) return std::nullopt;
        return static_cast<T>(-value);
    }
}

}  // namespace tomekeep_core::text
