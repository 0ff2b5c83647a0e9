/*
 * Builds the browse lists (authors, series overall or for one tag, and tags, each with book
 * counts), plus the books of one author or series and a tag lookup by name. Each query is fixed
 * SQL text with only flag-chosen ORDER BY words appended, run through run_query. run_query checks
 * that the placeholders match the single optional id, binds it, and collects rows with a reader
 * for that query. Summary rows start with an id, name and count read by read_counted, and relative
 * book paths become absolute through the FileSource. Any SQLite or required-column failure returns
 * an error instead of a partial list.
 */
#include "db/browse.h"

#include <string>
#include <utility>

#include "db/browse_internal.h"
#include "db/row_reader.h"

namespace tomekeep_core::db {
namespace {

using models::AuthorBook;
using models::AuthorSummary;
using models::DbResult;
using models::SeriesSummary;
using models::TagSummary;
using models::TomekeepDbError;

// The only way a direction reaches the SQL text: a flag picks one of two fixed words.
constexpr std::string_view direction(bool desc) { return desc ? "DESC" : "ASC"; }

// Prepares `sql`, binds `id` to its one parameter (or checks that it has none), and reads
// every row with `read`. Any failure drops the rows read so far.
template <typename Row, typename Read>
DbResult<std::vector<Row>> run_query(sqlite3* db, std::string_view sql,
                                     std::optional<std::int64_t> id, Read read) {
    auto stmt = prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* raw = stmt->get();

    // A statement whose placeholders do not match the values would silently bind NULL or
    // leave one unbound; refuse it instead.
    const int wanted = id ? 1 : 0;
    const int placeholders = sqlite3_bind_parameter_count(raw);
    if (placeholders != wanted) {
        return std::unexpected(TomekeepDbError::unreadable(
            "statement has " + std::to_string(placeholders) + " parameters, " +
            std::to_string(wanted) + " values given"));
    }
    if (id) {
        if (auto bound = bind_int64(db, raw, 1, *id); !bound) {
            return std::unexpected(bound.error());
        }
    }

    // collect_rows runs read on each row; the first failing row ends the query with its error.
    return collect_rows<Row>(db, raw, read);
}

std::optional<std::string> absolute_path(const source::FileSource& source,
                                         std::optional<std::string> rel) {
    // An absent relative path, such as an author with no book path, stays absent instead of
    // becoming the library root.
    if (!rel) return std::nullopt;
    return source.book_path(*rel);
}

// The inner join drops authors with no books, and COUNT(*) counts their links. The first book path
// is the one with the lowest sort title. The text ends in "ORDER BY a.sort ", so a direction word
// must follow.
constexpr std::string_view kAuthorsSql =
    "SELECT a.id, a.name, a.sort, COUNT(*) AS book_count,"
    " (SELECT b.path FROM books b JOIN books_authors_link bal2 ON b.id = bal2.book"
    "  WHERE bal2.author = a.id ORDER BY b.sort LIMIT 1) AS first_book_path"
    " FROM authors a JOIN books_authors_link bal ON a.id = bal.author"
    " GROUP BY a.id ORDER BY a.sort ";

// first_path is the series book with the lowest sort title. author_sort comes from the book with
// the lowest series_index, and that column is what alt_order sorts by.
constexpr std::string_view kSeriesSelectSql =
    "SELECT s.id, s.name, COUNT(*) AS book_count,"
    " (SELECT b.path FROM books b JOIN books_series_link bsl2 ON b.id = bsl2.book"
    "  WHERE bsl2.series = s.id ORDER BY b.sort LIMIT 1) AS first_path,"
    " (SELECT a.sort FROM books b JOIN books_series_link bsl2 ON b.id = bsl2.book"
    "  JOIN books_authors_link bal ON bal.book = b.id JOIN authors a ON bal.author = a.id"
    "  WHERE bsl2.series = s.id ORDER BY b.series_index LIMIT 1) AS author_sort"
    " FROM series s JOIN books_series_link bsl ON s.id = bsl.series";

// The tag only decides which series appear. The outer COUNT still counts every book linked to each
// series, not just the tagged ones.
constexpr std::string_view kSeriesTagFilterSql =
    " WHERE EXISTS (SELECT 1 FROM books b2 JOIN books_tags_link btl2 ON btl2.book = b2.id"
    " JOIN books_series_link bsl2 ON bsl2.book = b2.id"
    " WHERE bsl2.series = s.id AND btl2.tag = ?1)";

constexpr std::string_view kTagsSql =
    "SELECT t.id, t.name, COUNT(*) FROM tags t JOIN books_tags_link btl ON t.id=btl.tag"
    " GROUP BY t.id ORDER BY t.name ";

// SQLite's NOCASE folds only ASCII letters, so "Éa" and "éa" remain different names.
constexpr std::string_view kTagIdByNameSql = "SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE";

constexpr std::string_view kAuthorBookColumnsSql =
    "SELECT b.id, b.title,"
    " (SELECT a.name FROM books_authors_link bal JOIN authors a ON bal.author = a.id"
    "  WHERE bal.book = b.id LIMIT 1) AS author,"
    " (SELECT a.sort FROM books_authors_link bal JOIN authors a ON bal.author = a.id"
    "  WHERE bal.book = b.id LIMIT 1) AS author_sort,"
    " b.path, b.timestamp, b.series_index,"
    " (SELECT s.name FROM books_series_link bsl JOIN series s ON s.id = bsl.series"
    "  WHERE bsl.book = b.id LIMIT 1) AS series,"
    " (SELECT group_concat(tg.name, ', ') FROM books_tags_link btl"
    "  JOIN tags tg ON tg.id = btl.tag WHERE btl.book = b.id) AS tags";

// Books come in sort-title order, ascending only; books_by_author has no direction flag.
constexpr std::string_view kBooksOfAuthorFromSql =
    " FROM books b JOIN books_authors_link bal ON b.id = bal.book WHERE bal.author = ?1"
    " ORDER BY b.sort";

// Ends in "ORDER BY ", so books_by_series must append an ordering.
constexpr std::string_view kBooksOfSeriesFromSql =
    " FROM books b JOIN books_series_link bsl ON b.id = bsl.book WHERE bsl.series = ?1"
    " ORDER BY ";

// COUNT(*) is never negative, so the signed value converts unchanged.
DbResult<std::uint64_t> col_count(sqlite3_stmt* stmt, int col) {
    auto value = col_id(stmt, col);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint64_t>(*value);
}

std::string series_statement(bool by_tag, bool desc, bool alt_order) {
    std::string sql(kSeriesSelectSql);
    if (by_tag) sql += kSeriesTagFilterSql;
    sql += " GROUP BY s.id ORDER BY ";
    // Series with no author have a NULL author sort, which sorts first.
    sql += alt_order ? "author_sort COLLATE NOCASE ASC, s.sort COLLATE NOCASE " : "s.sort ";
    sql += direction(desc);
    return sql;
}

// The id, name and book count that author, series and tag rows start with; the first of
// them that cannot be read is the row's error.
template <typename Row>
DbResult<Row> read_counted(sqlite3_stmt* stmt, int count_col) {
    // Fields are read in column order, and the first failure becomes the row's error.
    auto id = col_id(stmt, 0);
    if (!id) return std::unexpected(id.error());
    auto name = col_required_text(stmt, 1);
    if (!name) return std::unexpected(name.error());
    auto count = col_count(stmt, count_col);
    if (!count) return std::unexpected(count.error());
    Row row;
    row.id = *id;
    row.name = std::move(*name);
    row.book_count = *count;
    return row;
}

DbResult<SeriesSummary> read_series(sqlite3_stmt* stmt, const source::FileSource& source) {
    // Series rows put the count in column 2, so the path and author follow at 3 and 4.
    auto row = read_counted<SeriesSummary>(stmt, 2);
    if (!row) return row;
    row->first_book_path = absolute_path(source, col_string(stmt, 3));
    row->author = col_string(stmt, 4);
    return row;
}

}  // namespace

DbResult<std::vector<AuthorSummary>> all_authors(sqlite3* db, const source::FileSource& source,
                                                 bool desc) {
    std::string sql(kAuthorsSql);
    sql += direction(desc);
    return run_query<AuthorSummary>(db, sql, std::nullopt, [&](sqlite3_stmt* stmt) {
        // Author rows carry the sort name at column 2, so the count is at 3 and the first book
        // path at 4.
        auto row = read_counted<AuthorSummary>(stmt, 3);
        if (!row) return row;
        row->sort = col_string_or(stmt, 2);
        row->first_book_path = absolute_path(source, col_string(stmt, 4));
        return row;
    });
}

DbResult<std::vector<SeriesSummary>> all_series(sqlite3* db, const source::FileSource& source,
                                                bool desc, bool alt_order) {
    return run_query<SeriesSummary>(db, series_statement(false, desc, alt_order), std::nullopt,
                                    [&](sqlite3_stmt* stmt) { return read_series(stmt, source); });
}

DbResult<std::vector<SeriesSummary>> series_by_tag(sqlite3* db, const source::FileSource& source,
                                                   std::int64_t tag_id, bool desc, bool alt_order) {
    return run_query<SeriesSummary>(db, series_statement(true, desc, alt_order), tag_id,
                                    [&](sqlite3_stmt* stmt) { return read_series(stmt, source); });
}

DbResult<std::vector<TagSummary>> all_tags(sqlite3* db, bool desc) {
    std::string sql(kTagsSql);
    sql += direction(desc);
    return run_query<TagSummary>(db, sql, std::nullopt, [](sqlite3_stmt* stmt) {
        return read_counted<TagSummary>(stmt, 2);
    });
}

// The parameter is bound, not spliced into the SQL. If several tags differ only by ASCII case, the
// first row returned wins.
DbResult<std::optional<std::int64_t>> tag_id_by_name(sqlite3* db, std::string_view name) {
    auto stmt = prepare(db, kTagIdByNameSql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_text(db, stmt->get(), 1, name); !bound) {
        return std::unexpected(bound.error());
    }
    // No row gives an absent id, which is not an error.
    auto more = step(db, stmt->get());
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<std::int64_t>();
    auto id = col_id(stmt->get(), 0);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::int64_t>(*id);
}

DbResult<std::vector<AuthorBook>> books_by_author(sqlite3* db, const source::FileSource& source,
                                                  std::int64_t author_id) {
    // The statement text never changes, so it is built once on the first call.
    static const std::string sql =
        std::string(kAuthorBookColumnsSql) + std::string(kBooksOfAuthorFromSql);
    return author_books_query(db, source, sql, author_id);
}

DbResult<std::vector<AuthorBook>> books_by_series(sqlite3* db, const source::FileSource& source,
                                                  std::int64_t series_id, bool desc,
                                                  bool alt_order) {
    std::string sql(kAuthorBookColumnsSql);
    sql += kBooksOfSeriesFromSql;
    // Reading order ignores desc and always runs by ascending series_index.
    if (alt_order) {
        // Reading order runs one way only.
        sql += "b.series_index";
    } else {
        sql += "b.sort ";
        sql += direction(desc);
    }
    return author_books_query(db, source, sql, series_id);
}

DbResult<std::vector<AuthorBook>> author_books_query(sqlite3* db, const source::FileSource& source,
                                                     std::string_view sql, std::int64_t id) {
    // Optional columns (path, series index, series, tags) are read before the required ones; a
    // failing id or title still discards the row with that error. Column indexes follow
    // kAuthorBookColumnsSql: 0 id, 1 title, 2 author, 3 author sort, 4 path, 5 timestamp, 6 series
    // index, 7 series, 8 tags.
    return run_query<AuthorBook>(db, sql, id, [&](sqlite3_stmt* stmt) -> DbResult<AuthorBook> {
        AuthorBook row;
        row.path = source.book_path(col_string_or(stmt, 4));
        row.series_index = col_series_index(stmt, 6);
        row.series = col_string(stmt, 7);
        row.tags = col_tag_list(stmt, 8);
        auto book_id = col_id(stmt, 0);
        if (!book_id) return std::unexpected(book_id.error());
        auto title = col_required_text(stmt, 1);
        if (!title) return std::unexpected(title.error());
        row.id = *book_id;
        row.title = std::move(*title);
        // A book with no author link gets "Unknown" rather than failing.
        row.author = col_string_or(stmt, 2, "Unknown");
        row.timestamp = col_string_or(stmt, 5);
        row.author_sort = col_string_or(stmt, 3);
        return row;
    });
}

}  // namespace tomekeep_core::db
