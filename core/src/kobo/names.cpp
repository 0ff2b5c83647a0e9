#include "kobo/names.h"

#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"

namespace tomekeep_core::kobo {
namespace {

constexpr std::string_view kDeviceRoot = "/mnt/onboard/";
constexpr std::string_view kBookSuffix = ".kepub.epub";
// Paths whose part below the device root is longer than this (in UTF-16 units) get a
// shorter title; the whole path is then brought down towards kTargetPathUnits.
constexpr std::size_t kMaxRelativeUnits = 172;
constexpr std::size_t kTargetPathUnits = 185;
constexpr std::size_t kMinTitleCut = 10;

// Accented Latin-1 letters, and U+0153, fold to one plain ASCII letter: one row per range of
// code points.
struct Fold {
    char32_t first;
    char32_t last;
    char32_t to;
};
constexpr Fold kFolds[] = {
    {0xC0, 0xC5, U'A'},   {0xC7, 0xC7, U'C'}, {0xC8, 0xCB, U'E'}, {0xCC, 0xCF, U'I'},
    {0xD1, 0xD1, U'N'},   {0xD2, 0xD6, U'O'}, {0xD9, 0xDC, U'U'}, {0xE0, 0xE5, U'a'},
    {0xE7, 0xE7, U'c'},   {0xE8, 0xEB, U'e'}, {0xEC, 0xEF, U'i'}, {0xF1, 0xF1, U'n'},
    {0xF2, 0xF6, U'o'},   {0xF9, 0xFC, U'u'}, {0xFD, 0xFD, U'y'}, {0xFF, 0xFF, U'y'},
    {0x153, 0x153, U'e'},
};

char32_t fold_char(char32_t c) {
    for (const Fold& f : kFolds) {
        if (c >= f.first && c <= f.last) return f.to;
    }
    return c;
}

std::u32string fold32(std::string_view text) {
    std::u32string chars = text::decode_lossy(text);
    for (char32_t& c : chars) c = fold_char(c);
    return chars;
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// The non-empty pieces between runs of Unicode white space.
std::vector<std::u32string> words(std::u32string_view chars) {
    std::vector<std::u32string> out;
    std::u32string current;
    for (char32_t c : chars) {
        if (text::is_white_space(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Before the first "," (trimmed), else the last white-space word; "" when there is none.
std::string surname(std::string_view name) {
    const std::string_view t = text::trim(name);
    if (const auto comma = t.find(','); comma != std::string_view::npos)
        return trimmed(t.substr(0, comma));
    const auto ws = words(text::decode_lossy(t));
    return ws.empty() ? std::string() : text::encode(ws.back());
}

bool is_replaced_by_sanitize(char32_t c) {
    if (c <= 0x1F) return true;
    switch (c) {
        case U'"':
        case U'*':
        case U'+':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|': return true;
        default: return false;
    }
}

// The first and the last `half` characters, joined; the first character when half is 0.
std::u32string title_ends(const std::u32string& chars, std::size_t half) {
    if (half == 0) return chars.substr(0, 1);
    return chars.substr(0, half) + chars.substr(chars.size() - half);
}

std::string book_file(std::string_view title_part, std::string_view name_part) {
    std::string file(title_part);
    file += " - ";
    file += name_part;
    file += kBookSuffix;
    return sanitize(file);
}

}  // namespace

std::string fold_diacritics(std::string_view text) { return text::encode(fold32(text)); }

std::string norm(std::string_view text) {
    std::u32string out;
    for (char32_t c : fold32(text)) {
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (text::is_alphanumeric(c)) out.push_back(c);
    }
    return text::encode(out);
}

std::string strip_article(std::string_view text) {
    std::string s(text);
    if (s.empty()) return s;
    std::string lower = text::ascii_lower(s);
    bool cut = false;
    for (const auto& [suffix, longer_than] :
         {std::pair<std::string_view, std::size_t>{", the", 5}, {", an", 4}, {", a", 3}}) {
        if (s.size() > longer_than && lower.ends_with(suffix)) {
            s = trimmed(std::string_view(s).substr(0, s.size() - suffix.size()));
            cut = true;
            break;
        }
    }
    if (cut && s.empty()) return s;
    lower = text::ascii_lower(s);
    for (const auto& [prefix, longer_than] :
         {std::pair<std::string_view, std::size_t>{"the ", 4}, {"an ", 3}, {"a ", 2}}) {
        if (s.size() > longer_than && lower.starts_with(prefix)) {
            return trimmed(std::string_view(s).substr(prefix.size()));
        }
    }
    return s;
}

std::optional<std::string> title_head(std::string_view title) {
    const std::string folded = fold_diacritics(title);
    const auto colon = folded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return norm(strip_article(std::string_view(folded).substr(0, colon)));
}

std::string author_key(std::string_view name, std::string_view fallback) {
    std::string_view t = text::trim(name);
    if (t.empty()) t = text::trim(fallback);
    return norm(surname(t));
}

std::string author_sort(std::string_view name) {
    const std::string_view t = text::trim(name);
    if (t.empty() || t.find(',') != std::string_view::npos) return std::string(t);
    const auto ws = words(text::decode_lossy(t));
    if (ws.size() < 2) return std::string(t);
    std::string out = text::encode(ws.back()) + ", ";
    for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
        if (i > 0) out += ' ';
        out += text::encode(ws[i]);
    }
    return out;
}

std::string natural_name(std::string_view name) {
    const auto comma = name.find(',');
    if (comma == std::string_view::npos) return std::string(name);
    return trimmed(name.substr(comma + 1)) + " " + trimmed(name.substr(0, comma));
}

std::string title_sort(std::string_view title) {
    const std::string_view t = text::trim(title);
    const std::string lower = text::ascii_lower(t);
    struct Article {
        std::string_view prefix;
        std::size_t longer_than;
        std::string_view fixed;
    };
    for (const Article& a :
         {Article{"a ", 2, "A"}, Article{"an ", 3, "An"}, Article{"the ", 4, "The"}}) {
        // Byte comparison: a title starting with a multi-byte character can never match, and
        // the cut falls right after ASCII bytes, so it never splits a character.
        if (t.size() > a.longer_than && lower.starts_with(a.prefix)) {
            return trimmed(t.substr(a.prefix.size())) + ", " + std::string(a.fixed);
        }
    }
    return std::string(t);
}

std::string sanitize(std::string_view text) {
    std::u32string chars = fold32(text);
    for (char32_t& c : chars) {
        if (c == U'\'' || is_replaced_by_sanitize(c)) c = U'_';
    }
    // Control characters (tabs included) are already "_", so only real spaces collapse here.
    std::u32string collapsed;
    for (const auto& w : words(chars)) {
        if (!collapsed.empty()) collapsed.push_back(U' ');
        collapsed += w;
    }

    std::u32string stem = collapsed, ext;
    if (const auto dot = collapsed.rfind(U'.'); dot != std::u32string::npos) {
        stem = collapsed.substr(0, dot);
        ext = collapsed.substr(dot + 1);
    }
    if (!stem.empty() && stem.find_first_not_of(U'.') == std::u32string::npos) stem = U"_";
    std::u32string cleaned;
    for (std::size_t i = 0; i < stem.size();) {
        if (stem[i] == U'.' && i + 1 < stem.size() && stem[i + 1] == U'.') {
            cleaned.push_back(U'_');
            i += 2;
        } else {
            cleaned.push_back(stem[i++]);
        }
    }
    std::u32string result = cleaned;
    if (!ext.empty()) result += U"." + ext;
    if (!result.empty() && (result.back() == U'.' || result.back() == U' ')) result.back() = U'_';
    if (!result.empty() && result.front() == U'.') result.front() = U'_';
    return text::encode(result);
}

std::string predicted_path(std::string_view title, std::string_view sort_name,
                           std::optional<std::string_view> display_name) {
    const std::string folder = sanitize(sort_name);
    std::string title_part = sanitize(title_sort(title));
    const std::string name_part =
        display_name ? sanitize(*display_name) : sanitize(natural_name(sort_name));
    std::string file = book_file(title_part, name_part);

    const std::size_t units = text::utf16_length(folder) + 1 + text::utf16_length(file);
    if (units > kMaxRelativeUnits) {
        // Measured in UTF-16 units, cut in characters: a title of characters above U+FFFF
        // therefore loses fewer units than the measure asks for.
        const std::size_t path_units = kDeviceRoot.size() + units;
        const std::size_t cut = path_units > kTargetPathUnits + kMinTitleCut
                                    ? path_units - kTargetPathUnits
                                    : kMinTitleCut;
        const std::u32string chars = text::decode_lossy(title_part);
        if (chars.size() > cut) {
            title_part = text::encode(title_ends(chars, (chars.size() - cut) / 2));
            file = book_file(title_part, name_part);
        }
    }
    if (text::utf16_length(file) > kMaxNameUnits) {
        // The cap above leaves a title whole when it has no more characters than the cut asks
        // for; with characters above U+FFFF, or a long name part, that can be a name no FAT
        // device stores. Only such names are cut again: every name that fits keeps the path
        // books already on devices were given.
        const std::u32string chars = text::decode_lossy(title_part);
        const std::size_t rest = text::utf16_length(" - " + name_part + std::string(kBookSuffix));
        auto units_of = [](char32_t c) -> std::size_t { return c > 0xFFFF ? 2 : 1; };
        // The most characters from each end that fit; at least the middle one goes.
        std::size_t half = 0, kept = 0;
        while (2 * half + 3 <= chars.size()) {
            const std::size_t more =
                units_of(chars[half]) + units_of(chars[chars.size() - 1 - half]);
            if (rest + kept + more > kMaxNameUnits) break;
            kept += more;
            ++half;
        }
        if (chars.size() > 1) file = book_file(text::encode(title_ends(chars, half)), name_part);
    }
    return std::string(kDeviceRoot) + folder + "/" + file;
}

std::string last_name(std::string_view author) { return surname(author); }

}  // namespace tomekeep_core::kobo
