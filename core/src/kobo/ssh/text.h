#pragma once
// UTF-8 decoding and Unicode white space, for device output and the user's SSH config.

#include <string>
#include <string_view>

namespace tomekeep_core::kobo::ssh::text {

bool is_white_space(char32_t c);

// Each maximal invalid subsequence becomes one U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
std::string encode(std::u32string_view chars);

std::u32string_view trim(std::u32string_view chars);

}  // namespace tomekeep_core::kobo::ssh::text
