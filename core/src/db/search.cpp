/*
 * Builds and runs the book search: the form's fields become one SQL statement with "?"
 * placeholders and a matching list of text values, which are bound and read back as SearchedBook
 * rows. Conditions pairs each condition with its values. add_query sends the general box either
 * through the prefix table or to the seven-column condition, and build_search_statement adds the
 * dedicated boxes and the year range, picks the order and calls finish. search_books runs build,
 * prepare, bind and row collection in that order and stops at the first error.
 */
#include "db/search.h"

#include <array>
#include <string_view>
#include <utility>

#include "db/row_reader.h"
#include "db/search_internal.h"
#include "text/utf8.h"

namespace tomekeep_core::db {
namespace {

using models::DbResult;
using models::SearchedBook;
using models::TomekeepDbError;

// Two placeholders, so add_author pushes two copies of the same pattern.
constexpr std::string_view kAuthorCondition = "(a.name LIKE ? OR a.sort LIKE ?)";
constexpr std::string_view kGeneralCondition =
    "(b.title LIKE ? OR a.name LIKE ? OR a.sort LIKE ? OR s.name LIKE ?"
    " OR tg.name LIKE ? OR pub.name LIKE ? OR c.text LIKE ?)";
// Must equal the number of "?" in kGeneralCondition, because add_general pushes this many values.
// If they differ, bind_text_values rejects the statement before anything is bound.
constexpr int kGeneralColumns = 7;

// The closed set of prefixes of the general box and the column each one searches. An empty
// column means the author condition (name or sort).
struct Prefix {
    std::string_view word;
    std::string_view column;
};
// add_query matches the word before the first colon exactly and with case kept, so "Tag:x" or "tag
// :x" matches no entry and falls through to the general search.
constexpr std::array<Prefix, 6> kPrefixes{{
    {"tag", "tg.name"},
    {"title", "b.title"},
    {"author", ""},
    {"series", "s.name"},
    {"comments", "c.text"},
    {"publisher", "pub.name"},
}};

// The joins give one row per author, series, tag and publisher of a book, and DISTINCT
// folds the rows that differ only in the tag or publisher. The tag list is made after that
// fold, once per remaining row: made beside every joined row it would cost the square of a
// book's tag count (10,000 tags, 10,000 lists of 10,000).
constexpr std::string_view kSelectHead =
    "SELECT q.id, q.title, q.author, q.path, q.series, q.series_index,"
    " (SELECT GROUP_CONCAT(t2.name, ', ') FROM books_tags_link btl2"
    "  JOIN tags t2 ON t2.id = btl2.tag WHERE btl2.book = q.id) AS tags,"
    " q.author_sort, q.timestamp FROM (";
// The conditions name the inner aliases (b, a, s, tg, pub, c) because finish appends WHERE before
// kSelectTail closes the subquery. b.sort is exposed only so the outer ORDER BY q.sort can reach
// it.
constexpr std::string_view kSelectSql =
    "SELECT DISTINCT b.id AS id, b.title AS title, a.name AS author, b.path AS path,"
    " s.name AS series, b.series_index AS series_index, a.sort AS author_sort,"
    " b.timestamp AS timestamp, b.sort AS sort"
    " FROM books b"
    " JOIN books_authors_link bal ON bal.book = b.id"
    " JOIN authors a ON a.id = bal.author"
    " LEFT JOIN books_series_link bsl ON bsl.book = b.id"
    " LEFT JOIN series s ON s.id = bsl.series"
    " LEFT JOIN books_tags_link btl ON btl.book = b.id"
    " LEFT JOIN tags tg ON tg.id = btl.tag"
    " LEFT JOIN books_publishers_link bpl ON bpl.book = b.id"
    " LEFT JOIN publishers pub ON pub.id = bpl.publisher"
    " LEFT JOIN comments c ON b.id = c.book";
constexpr std::string_view kSelectTail = ") q";

// Only these two literals can reach the ORDER BY text.
constexpr std::string_view direction(bool desc) { return desc ? "DESC" : "ASC"; }

// Collects conditions and their values side by side, so that every "?" gets exactly one
// value in order.
class Conditions {
public:
    // An empty value adds neither a condition nor a value, so the "?" count and the value count
    // stay equal.
    void add_like(std::string_view column, std::string_view value) {
        if (value.empty()) return;
        std::string condition(column);
        condition += " LIKE ?";
        add(std::move(condition), {like_pattern(value)});
    }

    // No empty check here, unlike add_like: build_search_statement skips an empty author, while
    // add_query keeps an empty "author:" so that it matches every authored book.
    void add_author(std::string_view value) {
        add(std::string(kAuthorCondition), {like_pattern(value), like_pattern(value)});
    }

    void add_general(std::string_view value) {
        // One copy of the pattern per placeholder of kGeneralCondition, all bound to the same
        // text.
        std::vector<std::string> values(kGeneralColumns, like_pattern(value));
        add(std::string(kGeneralCondition), std::move(values));
    }

    // The comparison is on text, e.g. date_from "1900" against a pubdate of "1902-01-01..." tests
    // "1902" >= "1900". A NULL pubdate makes strftime yield NULL, so such a book fails any year
    // bound.
    void add_year(std::string_view op, std::string_view year) {
        if (year.empty()) return;
        std::string condition = "strftime('%Y', b.pubdate) ";
        condition += op;
        condition += " ?";
        add(std::move(condition), {std::string(year)});
    }

    // Rvalue-qualified because it moves values_ out, which leaves the object spent; the caller
    // uses std::move(conditions).finish(order). Two conditions give "...FROM books b ... WHERE c1
    // AND c2) q ORDER BY order".
    SearchStatement finish(std::string_view order) && {
        SearchStatement out;
        out.sql = kSelectHead;
        out.sql += kSelectSql;
        for (std::size_t i = 0; i < conditions_.size(); ++i) {
            // The first condition opens WHERE and each later one is joined with AND; with none at
            // all there is no WHERE, and every joined row comes back.
            out.sql += i == 0 ? " WHERE " : " AND ";
            out.sql += conditions_[i];
        }
        out.sql += kSelectTail;
        out.sql += " ORDER BY ";
        out.sql += order;
        out.values = std::move(values_);
        return out;
    }

private:
    // Appending the condition and its values in one step keeps the values in the same order as the
    // "?" marks in the final SQL text.
    void add(std::string condition, std::vector<std::string> values) {
        conditions_.push_back(std::move(condition));
        for (std::string& value : values) values_.push_back(std::move(value));
    }

    std::vector<std::string> conditions_;
    std::vector<std::string> values_;
};

// Examples: "tag: fantasy " gives word "tag" and trimmed rest "fantasy", so tg.name LIKE.
// "title:a:b" splits only at the first colon, giving rest "a:b". "foo:bar" matches no prefix, so
// the whole text, colon included, goes to the general condition.
void add_query(Conditions& conditions, std::string_view query) {
    if (query.empty()) return;
    const std::size_t colon = query.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view word = query.substr(0, colon);
        const std::string_view rest = text::trim(query.substr(colon + 1));
        for (const Prefix& prefix : kPrefixes) {
            if (prefix.word != word) continue;
            if (prefix.column.empty()) {
                // Even an empty rest keeps the condition: "%%" passes every book with an author.
                conditions.add_author(rest);
            } else {
                // An empty rest after a column prefix adds nothing, so "tag:" on its own filters
                // nothing.
                conditions.add_like(prefix.column, rest);
            }
            return;
        }
    }
    conditions.add_general(query);
}

}  // namespace

// The call order fixes the order of the values, and it matches the order in which the conditions
// appear in the SQL text. The general box comes first, then the dedicated boxes, then the year
// bounds.
SearchStatement build_search_statement(const SearchParams& params) {
    Conditions conditions;
    add_query(conditions, params.query);
    conditions.add_like("b.title", params.title);
    if (!params.author.empty()) conditions.add_author(params.author);
    conditions.add_like("s.name", params.series);
    conditions.add_like("tg.name", params.tag);
    conditions.add_like("pub.name", params.publisher);
    conditions.add_year(">=", params.date_from);
    conditions.add_year("<=", params.date_to);

    const std::string_view dir = direction(params.sort_descending);
    std::string order;
    // Any non-empty series box orders by series name and then by index, with the same direction on
    // both keys. Otherwise the order is the book's sort column.
    if (!params.series.empty()) {
        order = "q.series ";
        order += dir;
        order += ", q.series_index ";
        order += dir;
    } else {
        order = "q.sort ";
        order += dir;
    }
    return std::move(conditions).finish(order);
}

DbResult<void> bind_text_values(sqlite3* db, sqlite3_stmt* stmt,
                                const std::vector<std::string>& values) {
    // With only anonymous "?" marks, the count is the number of placeholders. A mismatch returns
    // an unreadable error before any bind.
    const int placeholders = sqlite3_bind_parameter_count(stmt);
    if (placeholders < 0 || static_cast<std::size_t>(placeholders) != values.size()) {
        return std::unexpected(TomekeepDbError::unreadable(
            "statement has " + std::to_string(placeholders) + " parameters, " +
            std::to_string(values.size()) + " values given"));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite parameters are 1-based. The first failing bind returns its error, and the
        // parameters bound before it stay bound.
        if (auto bound = bind_text(db, stmt, static_cast<int>(i) + 1, values[i]); !bound) {
            return bound;
        }
    }
    return {};
}

DbResult<std::vector<SearchedBook>> search_books(sqlite3* db, const source::FileSource& source,
                                                 const SearchParams& params) {
    const SearchStatement statement = build_search_statement(params);
    auto stmt = prepare(db, statement.sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* raw = stmt->get();
    if (auto bound = bind_text_values(db, raw, statement.values); !bound) {
        return std::unexpected(bound.error());
    }

    // The column indexes follow kSelectHead: 0 id, 1 title, 2 author, 3 path, 4 series, 5
    // series_index, 6 tags, 7 author_sort, 8 timestamp. An unreadable id or title fails the whole
    // search, while the other columns fall back instead, e.g. the author to "Unknown".
    return collect_rows<SearchedBook>(db, raw, [&](sqlite3_stmt* s) -> DbResult<SearchedBook> {
        auto id = col_id(s, 0);
        if (!id) return std::unexpected(id.error());
        auto title = col_required_text(s, 1);
        if (!title) return std::unexpected(title.error());
        SearchedBook row;
        row.id = *id;
        row.title = std::move(*title);
        row.author = col_string_or(s, 2, "Unknown");
        // The stored path is relative, and the source turns it into a full local or remote path.
        row.path = source.book_path(col_string_or(s, 3));
        row.series = col_string(s, 4);
        row.series_index = col_series_index(s, 5);
        row.tags = col_tag_list(s, 6);
        row.author_sort = col_string_or(s, 7);
        row.timestamp = col_string_or(s, 8);
        return row;
    });
}

}  // namespace tomekeep_core::db
