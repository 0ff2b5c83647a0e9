/*
 * Classifies characters through ICU's property tables, and measures and lowercases text by plain
 * arithmetic, with no locale involved.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>

#include "text/utf8.h"

namespace tomekeep_core::text {

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Alphabetic covers letters and some marks but no digits, so numbers are admitted by general
    // category next.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

std::size_t utf16_length(std::u32string_view chars) {
    std::size_t units = 0;
    // A code point above U+FFFF takes a surrogate pair in UTF-16: "a😀" counts 1 + 2 = 3.
    for (char32_t c : chars) units += c > 0xFFFF ? 2 : 1;
    return units;
}

std::size_t utf16_length(std::string_view text) { return utf16_length(decode_lossy(text)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

}  // namespace tomekeep_core::text
