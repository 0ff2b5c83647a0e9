/*
 * Reads the book list, the filtered count and one book's details from the library database, and
 * turns description HTML into plain text. SQL is assembled from constant fragments: a base select,
 * an optional LIKE filter whose two placeholders both receive the same pattern, and an ORDER BY
 * that order_clause picks from flags. Rows are read column by column with the row_reader helpers,
 * relative paths are made absolute through the FileSource, and errors from prepare, bind, step or
 * a required column are returned as they are. Description cleaning strips tags with a PCRE2
 * pattern compiled once and shared, then decodes a few entities and trims.
 */
#include "db/books.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "db/books_internal.h"
#include "db/row_reader.h"
#include "text/utf8.h"

namespace tomekeep_core::db {
namespace {

using models::BookDetail;
using models::DbResult;
using models::TomekeepBook;
using models::TomekeepDbError;

// Columns: 0 id, 1 title, 2 author_sort, 3 relative path, 4 has_cover, 5 series_index, 6 the first
// linked series, 7 tags joined with ", ", 8 timestamp. fetch_books reads them by these indexes.
constexpr std::string_view kBooksSelect =
    "SELECT b.id, b.title, b.author_sort, b.path, b.has_cover, b.series_index, "
    "(SELECT s.name FROM books_series_link bsl JOIN series s ON s.id = bsl.series "
    "WHERE bsl.book = b.id LIMIT 1) AS series, "
    "(SELECT group_concat(tg.name, ', ') FROM books_tags_link btl JOIN tags tg ON tg.id = btl.tag "
    "WHERE btl.book = b.id) AS tags, "
    "b.timestamp FROM books b";
constexpr std::string_view kBooksFilter = " WHERE b.title LIKE ?1 OR b.author_sort LIKE ?2";

constexpr std::string_view kCountSelect = "SELECT count(*) FROM books";
constexpr std::string_view kCountFilter = " WHERE title LIKE ?1 OR author_sort LIKE ?2";

// The inner author join returns no row for a book with no author link. With several authors or
// series, LIMIT 1 keeps one joined row.
constexpr std::string_view kDetailSelect =
    "SELECT b.title, a.name, s.name, b.series_index, c.text, "
    "(SELECT group_concat(tg.name, ', ') FROM books_tags_link btl "
    "JOIN tags tg ON btl.tag = tg.id WHERE btl.book = b.id) AS tags, "
    "(SELECT pub.name FROM books_publishers_link bpl "
    "JOIN publishers pub ON pub.id = bpl.publisher WHERE bpl.book = b.id LIMIT 1) AS publisher, "
    "(SELECT val FROM identifiers WHERE book = b.id AND type = 'isbn' LIMIT 1) AS isbn, "
    "b.pubdate, b.timestamp, a.sort "
    "FROM books b "
    "JOIN books_authors_link bal ON b.id = bal.book "
    "JOIN authors a ON bal.author = a.id "
    "LEFT JOIN books_series_link bsl ON b.id = bsl.book "
    "LEFT JOIN series s ON bsl.series = s.id "
    "LEFT JOIN comments c ON b.id = c.book "
    "WHERE b.id = ?1 LIMIT 1";

// The order is chosen from flags only, never from caller text.
std::string_view order_clause(bool desc, bool by_author, bool by_date) {
    // desc=false gives DESC, newest first, and desc=true gives ASC, the inversion fetch_books
    // documents.
    if (by_date) return desc ? " ORDER BY b.timestamp ASC" : " ORDER BY b.timestamp DESC";
    if (by_author) {
        return desc ? " ORDER BY b.author_sort DESC, b.title"
                    : " ORDER BY b.author_sort ASC, b.title";
    }
    return desc ? " ORDER BY b.sort DESC" : " ORDER BY b.sort ASC";
}

DbResult<void> bind_filter(sqlite3* db, sqlite3_stmt* stmt, std::string_view filter) {
    // The same pattern goes to ?1 (title) and ?2 (author sort), so either column can match.
    const std::string pattern = like_pattern(filter);
    if (auto r = bind_text(db, stmt, 1, pattern); !r) return r;
    return bind_text(db, stmt, 2, pattern);
}

// Builds the result in a separate string and swaps it in only if a match was found. When start is
// still 0, there was no match and text stays as it was. It is only ever called with a non-empty
// from.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled once; a compiled pattern may be shared by threads, match data may not.
const pcre2_code* tag_pattern() {
    // A function-local static is initialised once, even under concurrent first calls.
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // A negated class matches line breaks too, so a tag may span lines.
        return std::unique_ptr<pcre2_code, CodeDeleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>("<[^>]+>"), PCRE2_ZERO_TERMINATED, 0, &error,
                          &offset, nullptr));
    }();
    return code.get();
}

std::string remove_tags(std::string_view html) {
    const pcre2_code* code = tag_pattern();
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    // If the pattern or its match data is unavailable, the text is returned with its tags kept.
    if (!code || !match) return std::string(html);
    std::string out;
    out.reserve(html.size());
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(html.data());
    PCRE2_SIZE pos = 0;
    // Every match is at least two characters long, so pos always moves forward and the loop ends.
    // Text between matches is copied and each tag is skipped.
    while (pos < html.size()) {
        const int rc = pcre2_match(code, subject, html.size(), pos, 0, match.get(), nullptr);
        // A negative code, including no match, ends the scan; the remainder is appended below.
        if (rc < 0) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
        out.append(html.substr(pos, ovector[0] - pos));
        pos = ovector[1];
    }
    if (pos < html.size()) out.append(html.substr(pos));
    return out;
}

}  // namespace

// The filter clause and its bindings are added only for a non-empty filter, so an empty filter
// lists every book.
DbResult<std::vector<TomekeepBook>> fetch_books(sqlite3* db, const source::FileSource& source,
                                                std::string_view filter, bool desc, bool by_author,
                                                bool by_date) {
    std::string sql(kBooksSelect);
    if (!filter.empty()) sql += kBooksFilter;
    sql += order_clause(desc, by_author, by_date);

    auto stmt = prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (!filter.empty()) {
        if (auto bound = bind_filter(db, stmt->get(), filter); !bound) {
            return std::unexpected(bound.error());
        }
    }
    return collect_rows<TomekeepBook>(db, stmt->get(),
                                      [&](sqlite3_stmt* s) -> DbResult<TomekeepBook> {
                                          auto id = col_id(s, 0);
                                          if (!id) return std::unexpected(id.error());
                                          TomekeepBook book;
                                          book.id = *id;
                                          book.title = col_string_or(s, 1, "?");
                                          book.author = col_string_or(s, 2, "?");
                                          book.path = source.book_path(col_string_or(s, 3));
                                          book.has_cover = col_flag(s, 4);
                                          book.series_index = col_series_index(s, 5);
                                          book.series = col_string(s, 6);
                                          book.tags = col_tag_list(s, 7);
                                          book.timestamp = col_string_or(s, 8);
                                          return book;
                                      });
}

// The count filter names bare columns because this query has no "b" alias.
DbResult<std::int64_t> fetch_count(sqlite3* db, std::string_view filter) {
    std::string sql(kCountSelect);
    if (!filter.empty()) sql += kCountFilter;
    auto stmt = prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (!filter.empty()) {
        if (auto bound = bind_filter(db, stmt->get(), filter); !bound) {
            return std::unexpected(bound.error());
        }
    }
    auto row = step(db, stmt->get());
    if (!row) return std::unexpected(row.error());
    // A count query always yields one row, so an empty result is treated as unreadable rather than
    // as zero.
    if (!*row) return std::unexpected(TomekeepDbError::unreadable("query returned no rows"));
    return col_id(stmt->get(), 0);
}

DbResult<std::optional<BookDetail>> book_detail(sqlite3* db, std::int64_t book_id) {
    auto stmt = prepare(db, kDetailSelect);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_int64(db, stmt->get(), 1, book_id); !bound) {
        return std::unexpected(bound.error());
    }
    auto row = step(db, stmt->get());
    if (!row) return std::unexpected(row.error());
    // No row means there is no such book, or it has no author link; that is returned as absent,
    // not as an error.
    if (!*row) return std::optional<BookDetail>();

    sqlite3_stmt* s = stmt->get();
    // Title and author are required; either one failing to read ends the call with its error.
    auto title = col_required_text(s, 0);
    if (!title) return std::unexpected(title.error());
    auto author = col_required_text(s, 1);
    if (!author) return std::unexpected(author.error());
    BookDetail detail;
    detail.id = book_id;
    detail.title = std::move(*title);
    detail.author = std::move(*author);
    detail.series = col_string(s, 2);
    detail.series_index = col_series_index(s, 3);
    // Comments are cleaned only when present, so an absent description stays absent.
    if (auto comments = col_string(s, 4)) detail.comments = strip_calibre_html(*comments);
    detail.tags = col_string(s, 5);
    detail.publisher = col_string(s, 6);
    detail.isbn = col_string(s, 7);
    detail.pubdate = col_string(s, 8);
    detail.timestamp = col_string_or(s, 9);
    detail.author_sort = col_string_or(s, 10);
    return std::optional<BookDetail>(std::move(detail));
}

std::string strip_calibre_html(std::string_view html) {
    std::string plain = remove_tags(html);
    // "&amp;" is decoded before the other entities.
    replace_all(plain, "&amp;", "&");
    replace_all(plain, "&lt;", "<");
    replace_all(plain, "&gt;", ">");
    replace_all(plain, "&quot;", "\"");
    replace_all(plain, "&#39;", "'");
    replace_all(plain, "&nbsp;", " ");
    return std::string(text::trim(plain));
}

}  // namespace tomekeep_core::db
