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

// For code that looks at characters one by one.
std::u32string decode_lossy(std::string_view bytes);
std::string encode(std::u32string_view chars);
std::u32string_view trim(std::u32string_view chars);

}  // namespace tomekeep_core::text
