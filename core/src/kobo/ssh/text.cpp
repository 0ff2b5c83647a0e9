/*
 * Decodes UTF-8 bytes to code points, either leniently or as a strict check, encodes code points
 * back to UTF-8, and trims Unicode white space. decode_lossy and is_valid_utf8 both walk the input
 * through next_char, which advances a shared index and flags invalid sequences. The functions at
 * the end chain decode_lossy, trim and encode, so any bytes come back as valid UTF-8.
 */
#include "kobo/ssh/text.h"

#include "kobo/ssh/ssh.h"

namespace tomekeep_core::kobo::ssh::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at `i`; on an invalid sequence returns U+FFFD and advances past the
// longest prefix that could have started a valid character (at least one byte).
char32_t next_char(std::string_view s, std::size_t& i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    // lo and hi bound only the second byte. E0 needs A0..BF to exclude overlong forms, ED needs
    // 80..9F to exclude surrogates, F0 needs 90..BF, and F4 needs 80..8F to stay at or below
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5..FF and stray continuation bytes cannot lead, so only that one byte is
        // consumed.
        ++i;
        valid = false;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < len; ++k, ++j) {
        // A sequence cut off by the end of input consumes the rest of it and yields one U+FFFD.
        if (j >= s.size()) {
            i = j;
            valid = false;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(s[j]);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // i stops on the bad byte so it is decoded again as a possible lead: E2 41 gives
            // U+FFFD, then 'A'.
            i = j;
            valid = false;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i = j;
    return c;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string decode_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    bool valid = true;
    // valid is ignored here because invalid sequences already arrive as U+FFFD.
    for (std::size_t i = 0; i < bytes.size();) out.push_back(next_char(bytes, i, valid));
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size();) {
        next_char(bytes, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) {
        // The branch is chosen by range, giving the shortest form: U+00E9 is below 0x800, so it
        // becomes C3 A9.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Only the view shrinks, so the result points into the caller's buffer.
std::u32string_view trim(std::u32string_view chars) {
    while (!chars.empty() && is_white_space(chars.front())) chars.remove_prefix(1);
    while (!chars.empty() && is_white_space(chars.back())) chars.remove_suffix(1);
    return chars;
}

}  // namespace tomekeep_core::kobo::ssh::text

namespace tomekeep_core::kobo::ssh {

std::string utf8_lossy(std::string_view bytes) { return text::encode(text::decode_lossy(bytes)); }

std::string trim_unicode_space(std::string_view bytes) {
    // The decoded string is kept as a named local because trim returns a view into it, and that
    // view must outlive the encode call.
    const std::u32string chars = text::decode_lossy(bytes);
    return text::encode(text::trim(chars));
}

}  // namespace tomekeep_core::kobo::ssh
