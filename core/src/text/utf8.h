#pragma once
// UTF-8 and Unicode white space, for every place where bytes from a database, a file, the file
// system or a device become text. Invalid input is never an error here: it is either rejected
// by the check or shown as U+FFFD, one per maximal ill-formed subsequence (the Unicode
// standard's recommended practice), and it is never white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace tomekeep_core::text {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `max_chars` characters of valid UTF-8 text; a character is never split.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The Unicode White_Space property (U+00A0, U+3000 and the like as well as ASCII blanks).
bool is_white_space(char32_t c);

// UTF-8 text without the white space at both ends.
std::string_view trim(std::string_view text);

// What a UTF-8 lead byte promises: how many continuation bytes follow and the range the first
// of them must fall in (the narrower ranges shut out overlong forms, surrogates and code points
// above U+10FFFF). `count` 0: the byte cannot start a sequence of several bytes (ASCII bytes
// stand alone). Inline because the JSON writer asks it for every byte of a large answer.
struct Utf8Lead {
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    int count = 0;
};

constexpr Utf8Lead utf8_lead(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {0x80, 0xBF, 1};
    if (b == 0xE0) return {0xA0, 0xBF, 2};
    if (b == 0xED) return {0x80, 0x9F, 2};
    if (b >= 0xE1 && b <= 0xEF) return {0x80, 0xBF, 2};
    if (b == 0xF0) return {0x90, 0xBF, 3};
    if (b >= 0xF1 && b <= 0xF3) return {0x80, 0xBF, 3};
    if (b == 0xF4) return {0x80, 0x8F, 3};
    return {};
}

// For code that looks at characters one by one.
std::u32string decode_lossy(std::string_view bytes);
std::string encode(std::u32string_view chars);
std::u32string_view trim(std::u32string_view chars);

}  // namespace tomekeep_core::text
