// Rows written straight to JSON text. The 100k-row book list is the front end's largest
// answer: building an nlohmann tree for it and dumping that tree cost more time and memory
// than the query itself. The bytes must stay exactly those of the tree's dump, so strings
// and numbers follow nlohmann's serializer rule for rule (tests compare the two paths).

#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <type_traits>

#include "models/models.h"
#include "text/utf8.h"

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
requires std::is_integral_v<Int> &&
    (!std::is_same_v<Int, bool>)void write_value(TextBuffer& out, Int value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void write_value(TextBuffer& out, bool value) { out.append(value ? "true" : "false"); }

// The float widened to double, in nlohmann's shortest round-trip form ("1.0", "1e+16");
// NaN and infinities are null, as series_index_json makes them.
void write_value(TextBuffer& out, float value) {
    const double wide = static_cast<double>(value);
    if (!std::isfinite(wide)) {
        out.append("null");
        return;
    }
    std::array<char, 64> text;
    const char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), wide);
    out.append(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

void write_value(TextBuffer& out, const std::optional<std::string>& value) {
    if (value) {
        write_json_string(out, *value);
    } else {
        out.append("null");
    }
}

void write_value(TextBuffer& out, const std::vector<std::string>& values) {
    out.push_back('[');
    bool first = true;
    for (const std::string& v : values) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, v);
    }
    out.push_back(']');
}

void write_value(TextBuffer& out, const std::string& value) { write_json_string(out, value); }

// One JSON object, member by member; callers list the keys in ascending order, as the tree's
// dump would sort them.
class ObjectWriter {
public:
    explicit ObjectWriter(TextBuffer& out) : out_(out) {}

    template <typename T>
    ObjectWriter& field(std::string_view key, const T& value) {
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
        write_value(out_, value);
        return *this;
    }

    void close() { out_.push_back('}'); }

private:
    TextBuffer& out_;
    bool first_ = true;
};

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
        const text::Utf8Lead lead = text::utf8_lead(b);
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
    ObjectWriter(out)
        .field("author", row.author)
        .field("cover_hash", row.cover_hash)
        .field("has_cover", row.has_cover)
        .field("id", row.id)
        .field("path", row.path)
        .field("series", row.series)
        .field("series_index", row.series_index)
        .field("tags", row.tags)
        .field("timestamp", row.timestamp)
        .field("title", row.title)
        .close();
}

void write_json(TextBuffer& out, const SearchedBook& row) {
    ObjectWriter(out)
        .field("author", row.author)
        .field("author_sort", row.author_sort)
        .field("cover_hash", row.cover_hash)
        .field("id", row.id)
        .field("path", row.path)
        .field("series", row.series)
        .field("series_index", row.series_index)
        .field("tags", row.tags)
        .field("timestamp", row.timestamp)
        .field("title", row.title)
        .close();
}

void write_json(TextBuffer& out, const AuthorBook& row) {
    ObjectWriter(out)
        .field("author", row.author)
        .field("author_sort", row.author_sort)
        .field("cover_hash", row.cover_hash)
        .field("id", row.id)
        .field("path", row.path)
        .field("root_folder", row.root_folder)
        .field("series", row.series)
        .field("series_index", row.series_index)
        .field("tags", row.tags)
        .field("timestamp", row.timestamp)
        .field("title", row.title)
        .close();
}

void write_json(TextBuffer& out, const AuthorSummary& row) {
    ObjectWriter(out)
        .field("book_count", row.book_count)
        .field("first_book_path", row.first_book_path)
        .field("id", row.id)
        .field("name", row.name)
        .field("sort", row.sort)
        .close();
}

void write_json(TextBuffer& out, const SeriesSummary& row) {
    ObjectWriter(out)
        .field("author", row.author)
        .field("book_count", row.book_count)
        .field("first_book_path", row.first_book_path)
        .field("id", row.id)
        .field("name", row.name)
        .close();
}

void write_json(TextBuffer& out, const TagSummary& row) {
    ObjectWriter(out)
        .field("book_count", row.book_count)
        .field("id", row.id)
        .field("name", row.name)
        .close();
}

void write_json(TextBuffer& out, const BookDetail& row) {
    ObjectWriter(out)
        .field("author", row.author)
        .field("author_sort", row.author_sort)
        .field("comments", row.comments)
        .field("id", row.id)
        .field("isbn", row.isbn)
        .field("pubdate", row.pubdate)
        .field("publisher", row.publisher)
        .field("series", row.series)
        .field("series_index", row.series_index)
        .field("tags", row.tags)
        .field("timestamp", row.timestamp)
        .field("title", row.title)
        .close();
}

}  // namespace tomekeep_core::models
