// Rows written straight to JSON text. The 100k-row book list is the front end's largest
// answer: building an nlohmann tree for it and dumping that tree cost more time and memory
// than the query itself. The bytes must stay exactly those of the tree's dump, so strings
// and numbers follow nlohmann's serializer rule for rule (tests compare the two paths).

#include <array>
#include <charconv>
#include <cmath>
#include <new>

#include "models/models.h"

namespace tomekeep_core::models {

char* TextBuffer::release() {
    push_back('\0');
    size_ = 0;
    cap_ = 0;
    return std::exchange(data_, nullptr);
}

void TextBuffer::grow(std::size_t extra) {
    std::size_t cap = cap_ < 256 ? 256 : cap_ * 2;
    if (cap - size_ < extra) cap = size_ + extra;
    void* data = std::realloc(data_, cap);
    if (data == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(data);
    cap_ = cap;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A UTF-8 lead byte: how many continuation bytes follow and the range the first of them
// must fall in (the narrower ranges shut out overlong forms, surrogates and code points
// above U+10FFFF). `count` 0: the byte cannot start a sequence.
struct Lead {
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    int count = 0;
};

Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {0x80, 0xBF, 1};
    if (b == 0xE0) return {0xA0, 0xBF, 2};
    if (b == 0xED) return {0x80, 0x9F, 2};
    if (b >= 0xE1 && b <= 0xEF) return {0x80, 0xBF, 2};
    if (b == 0xF0) return {0x90, 0xBF, 3};
    if (b >= 0xF1 && b <= 0xF3) return {0x80, 0xBF, 3};
    if (b == 0xF4) return {0x80, 0x8F, 3};
    return {};
}

void write_escape(TextBuffer& out, unsigned char b) {
    switch (b) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\b': out.append("\\b"); return;
        case '\t': out.append("\\t"); return;
        case '\n': out.append("\\n"); return;
        case '\f': out.append("\\f"); return;
        case '\r': out.append("\\r"); return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char code[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
            out.append(std::string_view(code, sizeof code));
        }
    }
}

template <typename Int>
void write_integer(TextBuffer& out, Int value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void write_bool(TextBuffer& out, bool value) { out.append(value ? "true" : "false"); }

// The float widened to double, in nlohmann's shortest round-trip form ("1.0", "1e+16");
// NaN and infinities are null, as series_index_json makes them.
void write_series_index(TextBuffer& out, float value) {
    const double wide = static_cast<double>(value);
    if (!std::isfinite(wide)) {
        out.append("null");
        return;
    }
    std::array<char, 64> text;
    const char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), wide);
    out.append(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

void write_optional(TextBuffer& out, const std::optional<std::string>& value) {
    if (value) {
        write_json_string(out, *value);
    } else {
        out.append("null");
    }
}

void write_list(TextBuffer& out, const std::vector<std::string>& values) {
    out.push_back('[');
    bool first = true;
    for (const std::string& v : values) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, v);
    }
    out.push_back(']');
}

}  // namespace

void write_json_string(TextBuffer& out, std::string_view text) {
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the bytes that pass through unchanged, not yet written
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\') {
                ++i;
                continue;
            }
            out.append(text.substr(run, i - run));
            write_escape(out, b);
            run = ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        std::size_t j = i + 1;
        bool whole = lead.count > 0;
        for (int k = 0; whole && k < lead.count; ++k, ++j) {
            const unsigned char lo = k == 0 ? lead.lo : 0x80;
            const unsigned char hi = k == 0 ? lead.hi : 0xBF;
            whole = j < n && s[j] >= lo && s[j] <= hi;
            if (!whole) break;
        }
        if (whole) {
            i = j;
            continue;
        }
        // A byte that starts nothing is one U+FFFD; a sequence cut short is one U+FFFD for
        // the bytes read so far, and the byte that broke it is read again on its own.
        out.append(text.substr(run, i - run));
        out.append(kReplacement);
        i = lead.count > 0 ? j : i + 1;
        run = i;
    }
    out.append(text.substr(run, n - run));
    out.push_back('"');
}

void write_json(TextBuffer& out, const TomekeepBook& row) {
    out.append(R"({"author":)");
    write_json_string(out, row.author);
    out.append(R"(,"cover_hash":)");
    write_optional(out, row.cover_hash);
    out.append(R"(,"has_cover":)");
    write_bool(out, row.has_cover);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"path":)");
    write_json_string(out, row.path);
    out.append(R"(,"series":)");
    write_optional(out, row.series);
    out.append(R"(,"series_index":)");
    write_series_index(out, row.series_index);
    out.append(R"(,"tags":)");
    write_list(out, row.tags);
    out.append(R"(,"timestamp":)");
    write_json_string(out, row.timestamp);
    out.append(R"(,"title":)");
    write_json_string(out, row.title);
    out.push_back('}');
}

void write_json(TextBuffer& out, const SearchedBook& row) {
    out.append(R"({"author":)");
    write_json_string(out, row.author);
    out.append(R"(,"author_sort":)");
    write_json_string(out, row.author_sort);
    out.append(R"(,"cover_hash":)");
    write_json_string(out, row.cover_hash);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"path":)");
    write_json_string(out, row.path);
    out.append(R"(,"series":)");
    write_optional(out, row.series);
    out.append(R"(,"series_index":)");
    write_series_index(out, row.series_index);
    out.append(R"(,"tags":)");
    write_list(out, row.tags);
    out.append(R"(,"timestamp":)");
    write_json_string(out, row.timestamp);
    out.append(R"(,"title":)");
    write_json_string(out, row.title);
    out.push_back('}');
}

void write_json(TextBuffer& out, const AuthorBook& row) {
    out.append(R"({"author":)");
    write_json_string(out, row.author);
    out.append(R"(,"author_sort":)");
    write_json_string(out, row.author_sort);
    out.append(R"(,"cover_hash":)");
    write_json_string(out, row.cover_hash);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"path":)");
    write_json_string(out, row.path);
    out.append(R"(,"root_folder":)");
    write_json_string(out, row.root_folder);
    out.append(R"(,"series":)");
    write_optional(out, row.series);
    out.append(R"(,"series_index":)");
    write_series_index(out, row.series_index);
    out.append(R"(,"tags":)");
    write_list(out, row.tags);
    out.append(R"(,"timestamp":)");
    write_json_string(out, row.timestamp);
    out.append(R"(,"title":)");
    write_json_string(out, row.title);
    out.push_back('}');
}

void write_json(TextBuffer& out, const AuthorSummary& row) {
    out.append(R"({"book_count":)");
    write_integer(out, row.book_count);
    out.append(R"(,"first_book_path":)");
    write_optional(out, row.first_book_path);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"name":)");
    write_json_string(out, row.name);
    out.append(R"(,"sort":)");
    write_json_string(out, row.sort);
    out.push_back('}');
}

void write_json(TextBuffer& out, const SeriesSummary& row) {
    out.append(R"({"author":)");
    write_optional(out, row.author);
    out.append(R"(,"book_count":)");
    write_integer(out, row.book_count);
    out.append(R"(,"first_book_path":)");
    write_optional(out, row.first_book_path);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"name":)");
    write_json_string(out, row.name);
    out.push_back('}');
}

void write_json(TextBuffer& out, const TagSummary& row) {
    out.append(R"({"book_count":)");
    write_integer(out, row.book_count);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"name":)");
    write_json_string(out, row.name);
    out.push_back('}');
}

void write_json(TextBuffer& out, const BookDetail& row) {
    out.append(R"({"author":)");
    write_json_string(out, row.author);
    out.append(R"(,"author_sort":)");
    write_json_string(out, row.author_sort);
    out.append(R"(,"comments":)");
    write_optional(out, row.comments);
    out.append(R"(,"id":)");
    write_integer(out, row.id);
    out.append(R"(,"isbn":)");
    write_optional(out, row.isbn);
    out.append(R"(,"pubdate":)");
    write_optional(out, row.pubdate);
    out.append(R"(,"publisher":)");
    write_optional(out, row.publisher);
    out.append(R"(,"series":)");
    write_optional(out, row.series);
    out.append(R"(,"series_index":)");
    write_series_index(out, row.series_index);
    out.append(R"(,"tags":)");
    write_optional(out, row.tags);
    out.append(R"(,"timestamp":)");
    write_json_string(out, row.timestamp);
    out.append(R"(,"title":)");
    write_json_string(out, row.title);
    out.push_back('}');
}

}  // namespace tomekeep_core::models
