#include "library_queries.h"

#include <optional>

#include "conventions.h"
#include "db/books.h"
#include "db/browse.h"
#include "db/search.h"
#include "diag_slot.h"
#include "open_db.h"
#include "runtime.h"

namespace tomekeep_ffi {

namespace db = tomekeep_core::db;
namespace models = tomekeep_core::models;

namespace {

// Every query ends the same way once its rows are in hand: its time is reported (the query
// alone: closing the database and writing the text are not its time), then the database
// is closed, its pages no longer needed beside the text that follows.
void end_query(OpenedDb& opened, Clock::time_point start) {
    patch_query_ms(whole_ms(Clock::now() - start));
    opened.conn.reset();
}

// What a query's reported time covers: browse and detail count turning their rows into text
// too; the book list, search and the count end when the query returns.
enum class Timed { Query, QueryAndText };

// The rows as the {"ok": rows} envelope, or the query's failure.
template <typename Rows>
EnvelopeAnswer rows_answer(OpenedDb& opened, const models::DbResult<Rows>& rows,
                           Clock::time_point start, Timed timed = Timed::Query) {
    if (!rows) return std::unexpected(rows.error().fmt());
    if (timed == Timed::Query) {
        end_query(opened, start);
        return ok_text(*rows);
    }
    // Closing the database is not the query's time, writing the text is.
    const auto closing = Clock::now();
    opened.conn.reset();
    const auto closed = Clock::now();
    TextBuffer text = ok_text(*rows);
    patch_query_ms(whole_ms(Clock::now() - start - (closed - closing)));
    return text;
}

constexpr std::string_view kAuthorBooks = "author_books:";
constexpr std::string_view kSeriesBooks = "series_books:";
constexpr std::string_view kTagSeries = "tag_series:";

}  // namespace

EnvelopeAnswer browse(const json& cfg, const std::string& what, bool desc, bool alt_order) {
    auto opened = open_db(cfg);
    if (!opened) return std::unexpected(opened.error());
    sqlite3* conn = opened->conn.get();
    const FileSource& source = opened->source;
    const auto start = Clock::now();
    const std::string_view mode = what;
    if (mode == "authors")
        return rows_answer(*opened, db::all_authors(conn, source, desc), start,
                           Timed::QueryAndText);
    if (mode == "series")
        return rows_answer(*opened, db::all_series(conn, source, desc, alt_order), start,
                           Timed::QueryAndText);
    if (mode == "tags")
        return rows_answer(*opened, db::all_tags(conn, desc), start, Timed::QueryAndText);
    if (mode.starts_with(kAuthorBooks)) {
        const auto id = parse_id(mode.substr(kAuthorBooks.size()));
        if (!id) return std::unexpected(std::string("bad author id"));
        return rows_answer(*opened, db::books_by_author(conn, source, *id), start,
                           Timed::QueryAndText);
    }
    if (mode.starts_with(kSeriesBooks)) {
        const auto id = parse_id(mode.substr(kSeriesBooks.size()));
        if (!id) return std::unexpected(std::string("bad series id"));
        return rows_answer(*opened, db::books_by_series(conn, source, *id, desc, alt_order), start,
                           Timed::QueryAndText);
    }
    if (mode.starts_with(kTagSeries)) {
        const std::string_view name = trim_white(mode.substr(kTagSeries.size()));
        if (name.empty()) return std::unexpected(std::string("missing tag name"));
        // An unknown tag, or a lookup that fails in any way, is an empty list, not an error.
        const auto tag = db::tag_id_by_name(conn, name);
        if (!tag || !*tag) {
            return rows_answer(*opened, models::DbResult<std::vector<models::SeriesSummary>>{},
                               start, Timed::QueryAndText);
        }
        return rows_answer(*opened, db::series_by_tag(conn, source, **tag, desc, alt_order), start,
                           Timed::QueryAndText);
    }
    return std::unexpected("unknown browse mode: " + what);
}

EnvelopeAnswer fetch_books(const json& cfg, const std::string& filter, bool desc, bool by_author,
                           bool by_date) {
    auto opened = open_db(cfg);
    if (!opened) return std::unexpected(opened.error());
    const auto start = Clock::now();
    return rows_answer(
        *opened,
        db::fetch_books(opened->conn.get(), opened->source, filter, desc, by_author, by_date),
        start);
}

EnvelopeAnswer detail(const json& cfg, std::int64_t book_id) {
    auto opened = open_db(cfg);
    if (!opened) return std::unexpected(opened.error());
    const auto start = Clock::now();
    auto row = db::book_detail(opened->conn.get(), book_id);
    if (!row) return std::unexpected(row.error().fmt());
    std::optional<TextBuffer> text;
    if (*row) text = ok_text(**row);
    patch_query_ms(whole_ms(Clock::now() - start));
    if (!text) return std::unexpected("unknown book id: " + std::to_string(book_id));
    return std::move(*text);
}

Answer open_count(const json& cfg) {
    auto opened = open_db(cfg);
    if (!opened) return std::unexpected(opened.error());
    const auto start = Clock::now();
    auto count = db::fetch_count(opened->conn.get(), "");
    if (!count) return std::unexpected(count.error().fmt());
    end_query(*opened, start);
    json value = json::object();
    value["books"] = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
    return value;
}

EnvelopeAnswer search(const json& cfg, const json& params) {
    db::SearchParams p;
    p.query = string_member(params, "query");
    p.title = string_member(params, "title");
    p.author = string_member(params, "author");
    p.series = string_member(params, "series");
    p.tag = string_member(params, "tag");
    p.publisher = string_member(params, "publisher");
    p.date_from = string_member(params, "date_from");
    p.date_to = string_member(params, "date_to");
    if (params.is_object()) {
        const auto it = params.find("sort_descending");
        p.sort_descending = it != params.end() && it->is_boolean() && it->get<bool>();
    }
    auto opened = open_db(cfg);
    if (!opened) return std::unexpected(opened.error());
    const auto start = Clock::now();
    return rows_answer(*opened, db::search_books(opened->conn.get(), opened->source, p), start);
}

}  // namespace tomekeep_ffi
