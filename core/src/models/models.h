#pragma once
// The rows every library query answers with, their JSON form, and TomekeepDbError, the one
// failure type of every library operation (its texts are shown to the user unchanged).
//
// JSON: the exports write rows with write_json(), straight to text. The rows' serialize()
// builds the same answer as an nlohmann::json tree (std::map underneath, so members come in
// ascending byte order of their keys): no export uses it any more; it stays as the plain
// reference the tests hold write_json() to, byte for byte. Write a tree with
// to_json_text(): library texts may hold invalid UTF-8 and nlohmann's default dump throws
// on that.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tomekeep_core::models {

// One row of the book list.
struct TomekeepBook {
    std::int64_t id = 0;
    std::string title;
    std::string author;  // the book's author sort text
    std::string path;    // absolute book path
    bool has_cover = false;
    std::optional<std::string> cover_hash;  // never filled by the book list
    std::optional<std::string> series;
    float series_index = 0.0f;
    std::vector<std::string> tags;
    std::string timestamp;

    friend bool operator==(const TomekeepBook&, const TomekeepBook&) = default;
};

// One row of a search result.
struct SearchedBook {
    std::int64_t id = 0;
    std::string title;
    std::string author;  // display name of one of the book's authors
    std::string path;
    std::optional<std::string> series;
    float series_index = 0.0f;
    std::vector<std::string> tags;
    std::string cover_hash;
    std::string author_sort;
    std::string timestamp;

    friend bool operator==(const SearchedBook&, const SearchedBook&) = default;
};

// One book of an author's or a series' book list.
struct AuthorBook {
    std::int64_t id = 0;
    std::string title;
    std::string author;
    std::string path;
    std::string cover_hash;
    std::string timestamp;
    std::string root_folder;
    std::string author_sort;
    std::optional<std::string> series;
    float series_index = 0.0f;
    std::vector<std::string> tags;

    friend bool operator==(const AuthorBook&, const AuthorBook&) = default;
};

struct AuthorSummary {
    std::int64_t id = 0;
    std::string name;
    std::string sort;
    std::uint64_t book_count = 0;
    std::optional<std::string> first_book_path;

    friend bool operator==(const AuthorSummary&, const AuthorSummary&) = default;
};

struct SeriesSummary {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t book_count = 0;
    std::optional<std::string> first_book_path;
    std::optional<std::string> author;

    friend bool operator==(const SeriesSummary&, const SeriesSummary&) = default;
};

struct TagSummary {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t book_count = 0;

    friend bool operator==(const TagSummary&, const TagSummary&) = default;
};

// The details of one book.
struct BookDetail {
    std::int64_t id = 0;
    std::string title;
    std::string author;
    std::optional<std::string> series;
    float series_index = 0.0f;
    std::optional<std::string> comments;  // markup already removed
    std::optional<std::string> tags;      // all names joined by ", " (one text, not a list)
    std::optional<std::string> publisher;
    std::optional<std::string> isbn;
    std::optional<std::string> pubdate;
    std::string timestamp;
    std::string author_sort;

    friend bool operator==(const BookDetail&, const BookDetail&) = default;
};

// The reference form of each row (see the top of this file); write_json() is what answers.
nlohmann::json serialize(const TomekeepBook& row);
nlohmann::json serialize(const SearchedBook& row);
nlohmann::json serialize(const AuthorBook& row);
nlohmann::json serialize(const AuthorSummary& row);
nlohmann::json serialize(const SeriesSummary& row);
nlohmann::json serialize(const TagSummary& row);
nlohmann::json serialize(const BookDetail& row);

// A list of rows as a JSON array, in list order.
template <typename Row>
nlohmann::json serialize(const std::vector<Row>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const Row& row : rows) out.push_back(serialize(row));
    return out;
}

// The series index as it travels: the exact widening of the 32-bit value, null when NaN or
// infinite.
nlohmann::json series_index_json(float value);

// Text grown in one malloc'd block. Growth goes through realloc, which moves a large block by
// remapping its pages rather than copying them, and the finished text can be handed over as
// a C string that free() releases: a list of 100k rows is written once and never copied.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          cap_(std::exchange(other.cap_, 0)) {}
    TextBuffer& operator=(TextBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            cap_ = std::exchange(other.cap_, 0);
        }
        return *this;
    }
    ~TextBuffer() { std::free(data_); }

    void append(std::string_view text) {
        if (cap_ - size_ < text.size()) grow(text.size());
        if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void push_back(char c) {
        if (cap_ == size_) grow(1);
        data_[size_++] = c;
    }
    // Room for `extra` more bytes without another reallocation.
    void reserve(std::size_t extra) {
        if (cap_ - size_ < extra) grow(extra);
    }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

    // The text, NUL-terminated, for the caller to release with free(); the buffer is empty
    // afterwards. Throws std::bad_alloc when memory runs out.
    char* release();

private:
    void grow(std::size_t extra);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// Rows written straight to compact JSON text: byte for byte what to_json_text(serialize(row))
// gives (members in ascending key order, raw UTF-8, invalid UTF-8 as U+FFFD, nlohmann's
// number forms), without building the JSON tree first.
void write_json(TextBuffer& out, const TomekeepBook& row);
void write_json(TextBuffer& out, const SearchedBook& row);
void write_json(TextBuffer& out, const AuthorBook& row);
void write_json(TextBuffer& out, const AuthorSummary& row);
void write_json(TextBuffer& out, const SeriesSummary& row);
void write_json(TextBuffer& out, const TagSummary& row);
void write_json(TextBuffer& out, const BookDetail& row);

// A list of rows as a JSON array, in list order.
template <typename Row>
void write_json(TextBuffer& out, const std::vector<Row>& rows) {
    out.push_back('[');
    bool first = true;
    for (const Row& row : rows) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, row);
    }
    out.push_back(']');
}

// One JSON string: quotes, escapes and U+FFFD for invalid UTF-8 exactly as nlohmann's dump
// with error_handler_t::replace writes them.
void write_json_string(TextBuffer& out, std::string_view text);

// Compact JSON text; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string to_json_text(const nlohmann::json& value);

// A user-facing failure of a library operation.
struct TomekeepDbError {
    enum class Kind { Message, NotFound, AuthFailed, Unreachable, Unreadable };

    Kind kind = Kind::Message;
    // Where the database was looked for (NotFound, AuthFailed, Unreachable); empty until the
    // operation that knows the place fills it.
    std::string location;
    // The underlying message for the located kinds; the whole text for Message and
    // Unreadable.
    std::string detail;

    static TomekeepDbError message(std::string text);
    static TomekeepDbError not_found(std::string location, std::string detail);
    static TomekeepDbError auth_failed(std::string location, std::string detail);
    static TomekeepDbError unreachable(std::string location, std::string detail);
    static TomekeepDbError unreadable(std::string text);

    // True for the kinds that carry a location.
    bool has_location() const;

    // The display text (no final line feed).
    std::string fmt() const;

    friend bool operator==(const TomekeepDbError&, const TomekeepDbError&) = default;
};

template <typename T>
using DbResult = std::expected<T, TomekeepDbError>;

}  // namespace tomekeep_core::models
