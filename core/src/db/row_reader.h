#pragma once
// Helpers shared by every library query: statements prepared from fixed SQL with user text
// only ever bound, and column readers with the fixed fallbacks the rows use.
//
// A value is readable as text only when SQLite stores it as TEXT and it is valid UTF-8
// (sqlite3_column_text would happily render an integer or a blob).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "models/models.h"

namespace tomekeep_core::db {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Unreadable with the connection's current SQLite message.
models::TomekeepDbError sqlite_error(sqlite3* db);

models::DbResult<Statement> prepare(sqlite3* db, std::string_view sql);
models::DbResult<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text);
models::DbResult<void> bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value);
// true: a row is ready; false: done.
models::DbResult<bool> step(sqlite3* db, sqlite3_stmt* stmt);

// "%<filter>%": the filter is used as is, its own % and _ stay wildcards.
std::string like_pattern(std::string_view filter);

// The text, or absent when NULL or not readable as text.
std::optional<std::string> col_string(sqlite3_stmt* stmt, int col);
// The text, or `fallback` when NULL or not readable as text.
std::string col_string_or(sqlite3_stmt* stmt, int col, std::string_view fallback = "");
// The text; anything else fails the query.
models::DbResult<std::string> col_required_text(sqlite3_stmt* stmt, int col);
// An INTEGER value; anything else fails the query.
models::DbResult<std::int64_t> col_id(sqlite3_stmt* stmt, int col);
// An INTEGER or FLOAT value narrowed to float; 0 otherwise.
float col_series_index(sqlite3_stmt* stmt, int col);
// True only for a non-zero INTEGER.
bool col_flag(sqlite3_stmt* stmt, int col);
// An INTEGER value; `fallback` otherwise.
std::int64_t col_int_or(sqlite3_stmt* stmt, int col, std::int64_t fallback);
// col_string split with split_tags; absent gives an empty list.
std::vector<std::string> col_tag_list(sqlite3_stmt* stmt, int col);

// Split at every ", ": pieces are kept exactly (untrimmed, empty ones too); "" gives [].
std::vector<std::string> split_tags(std::string_view joined);

// Steps through every row of a prepared, bound statement and reads each with `read`
// (sqlite3_stmt* -> DbResult<Row>). The first failure of a step or a read is the result, and
// the rows read so far are dropped.
template <typename Row, typename Read>
models::DbResult<std::vector<Row>> collect_rows(sqlite3* db, sqlite3_stmt* stmt, Read&& read) {
    std::vector<Row> rows;
    for (;;) {
        auto more = step(db, stmt);
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        models::DbResult<Row> row = read(stmt);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
}

}  // namespace tomekeep_core::db
