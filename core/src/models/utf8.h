#pragma once
// UTF-8 checks shared by the library code: the database and the file system hand us bytes,
// while everything that leaves the core is text.

#include <cstddef>
#include <string>
#include <string_view>

namespace tomekeep_core::models {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `max_chars` characters of valid UTF-8 text; a character is never split.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace tomekeep_core::models
