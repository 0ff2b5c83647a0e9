/*
 * Decodes UTF-8 one character at a time through decode_at, which validity checks, lossy repair,
 * byte trimming and decoding all share. Sharing it makes them agree on where each ill-formed part
 * ends. encode writes code points back as one to four bytes, and the code-point trim strips white
 * space from text already decoded.
 */
#include "text/utf8.h"

#include <cstdint>

namespace tomekeep_core::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What decode_at reports. size is never zero, so callers that step by it always advance.
struct Decoded {
    char32_t c;        // U+FFFD when invalid
    std::size_t size;  // bytes taken: the whole character, or the maximal ill-formed part
    bool valid;
};

// The character starting at `i`. An ill-formed sequence takes the longest prefix that could
// have begun a valid character (at least one byte), so each such prefix is one U+FFFD.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    const Utf8Lead lead = utf8_lead(b0);
    if (lead.count == 0) return {kReplacement, 1, false};
    const std::size_t len = static_cast<std::size_t>(lead.count) + 1;
    // The lead's payload bits: 5 of a two-byte lead, 4 of a three-byte one, 3 of a four-byte one.
    char32_t c = b0 & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
        // Running out of bytes ends the part after the k bytes read, so a trailing "\xE2\x82" is
        // one replacement of size 2.
        if (i + k >= s.size()) return {kReplacement, k, false};
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        // Only the first continuation byte uses the lead's narrower range. A byte out of range is
        // not consumed and starts the next part.
        if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF))
            return {kReplacement, k, false};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.size;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.size));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += d.size;
    }
    return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < max_chars) {
        // Steps over the lead byte, then over any continuation bytes after it. Example: "a😀b" with
        // max 2 stops at byte 5, keeping "a😀".
        ++i;
        while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    // One forward pass: walking backwards could not tell where an ill-formed part begins.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (!d.valid || !is_white_space(d.c)) {
            // begin is fixed at the first part that is not white space, and end moves past each
            // later such part, so trailing white space falls outside. An ill-formed part counts as
            // content.
            if (begin == text.size()) begin = i;
            end = i + d.size;
        }
        i += d.size;
    }
    // Empty or all-white text leaves begin at size and end at 0, giving an empty view.
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::u32string decode_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        out.push_back(d.c);
        i += d.size;
    }
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) {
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
            // Example: U+1F600 gives 0xF0, 0x80 | 0x1F = 0x9F, 0x80 | 0x18 = 0x98 and 0x80,
            // matching the test's emoji bytes.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Decoded text has no ill-formed parts left, so this trim can strip from both ends directly.
std::u32string_view trim(std::u32string_view chars) {
    while (!chars.empty() && is_white_space(chars.front())) chars.remove_prefix(1);
    while (!chars.empty() && is_white_space(chars.back())) chars.remove_suffix(1);
    return chars;
}

}  // namespace tomekeep_core::text
