#pragma once
// Character classes and measures that the device-name rules need beyond UTF-8 decoding:
// letters and digits of every script (ICU's tables), UTF-16 lengths (the width that file
// names on the e-reader are measured in) and the ASCII-only case mapping that keeps name
// keys independent of any locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace tomekeep_core::text {

// Unicode's Alphabetic property, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// UTF-16 code units of the characters: two for each one above U+FFFF.
std::size_t utf16_length(std::u32string_view chars);
// The same for UTF-8 text (ill-formed parts count as one U+FFFD each).
std::size_t utf16_length(std::string_view text);

// A to Z become a to z; every other byte, non-ASCII capitals included, is kept.
std::string ascii_lower(std::string_view text);

}  // namespace tomekeep_core::text
