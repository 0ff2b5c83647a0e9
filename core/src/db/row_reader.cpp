/*
 * Turns SQLite results into checked values. prepare, bind_text, bind_int64 and step wrap the C
 * calls and turn any failing code into Unreadable with the connection's message. The column
 * readers decide per storage type what a cell yields. Each text reader goes through text_view,
 * which accepts only a TEXT cell holding valid UTF-8. The required readers fail through
 * column_error, and the lenient ones return a fixed fallback; collect_rows in the header drives
 * step and one reader row by row.
 */
#include "db/row_reader.h"

#include <climits>

#include "text/utf8.h"

namespace tomekeep_core::db {
namespace {

using models::DbResult;
using models::TomekeepDbError;

// Any code other than the four listed, in practice SQLITE_NULL, is reported as NULL.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// The failure for a required column: SQLite itself has no message for a value of the wrong
// type, so name the column and what it held.
TomekeepDbError column_error(sqlite3_stmt* stmt, int col, std::string_view wanted) {
    const int type = sqlite3_column_type(stmt, col);
    const char* name = sqlite3_column_name(stmt, col);
    std::string text = "invalid column type ";
    text += type_name(type);
    if (type == SQLITE_TEXT) text += " (not UTF-8)";
    text += " at index " + std::to_string(col) + ", name " + (name ? name : "?");
    text += ", expected ";
    text += wanted;
    return TomekeepDbError::unreadable(std::move(text));
}

std::optional<std::string_view> text_view(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    // sqlite3_column_text runs first so that sqlite3_column_bytes gives the byte length of that
    // UTF-8 text.
    const int size = sqlite3_column_bytes(stmt, col);
    // A null data pointer becomes an empty view, so size is never paired with it.
    const std::string_view bytes =
        data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

TomekeepDbError sqlite_error(sqlite3* db) {
    return TomekeepDbError::unreadable(db ? sqlite3_errmsg(db) : "out of memory");
}

DbResult<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length goes to SQLite as an int, so longer text is refused rather than truncated by the
    // cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(TomekeepDbError::unreadable("statement too long"));
    }
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // The handle is wrapped before rc is checked, so it is finalized on every path.
    Statement stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
    // SQLite returns OK with no statement for SQL that holds only whitespace or comments; here
    // that is an error.
    if (!stmt) return std::unexpected(TomekeepDbError::unreadable("empty statement"));
    return stmt;
}

DbResult<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need only live through this call.
    if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return std::unexpected(sqlite_error(db));
    }
    return {};
}

DbResult<void> bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) {
        return std::unexpected(sqlite_error(db));
    }
    return {};
}

DbResult<bool> step(sqlite3* db, sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, including an interrupt from a progress handler, becomes Unreadable.
    return std::unexpected(sqlite_error(db));
}

std::string like_pattern(std::string_view filter) {
    std::string out = "%";
    out += filter;
    out += '%';
    return out;
}

std::optional<std::string> col_string(sqlite3_stmt* stmt, int col) {
    auto text = text_view(stmt, col);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::string col_string_or(sqlite3_stmt* stmt, int col, std::string_view fallback) {
    auto text = text_view(stmt, col);
    return std::string(text ? *text : fallback);
}

DbResult<std::string> col_required_text(sqlite3_stmt* stmt, int col) {
    auto text = text_view(stmt, col);
    if (!text) return std::unexpected(column_error(stmt, col, "TEXT"));
    return std::string(*text);
}

DbResult<std::int64_t> col_id(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) {
        return std::unexpected(column_error(stmt, col, "INTEGER"));
    }
    return sqlite3_column_int64(stmt, col);
}

float col_series_index(sqlite3_stmt* stmt, int col) {
    const int type = sqlite3_column_type(stmt, col);
    if (type == SQLITE_INTEGER) {
        // The value goes through double to float, so large integers round: 16777217 reads as
        // 16777216.
        return static_cast<float>(static_cast<double>(sqlite3_column_int64(stmt, col)));
    }
    if (type == SQLITE_FLOAT) return static_cast<float>(sqlite3_column_double(stmt, col));
    // NULL, TEXT and BLOB all read as index 0.
    return 0.0f;
}

bool col_flag(sqlite3_stmt* stmt, int col) {
    return sqlite3_column_type(stmt, col) == SQLITE_INTEGER && sqlite3_column_int64(stmt, col) != 0;
}

std::int64_t col_int_or(sqlite3_stmt* stmt, int col, std::int64_t fallback) {
    if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return fallback;
    return sqlite3_column_int64(stmt, col);
}

std::vector<std::string> col_tag_list(sqlite3_stmt* stmt, int col) {
    auto text = text_view(stmt, col);
    if (!text) return {};
    return split_tags(*text);
}

std::vector<std::string> split_tags(std::string_view joined) {
    std::vector<std::string> out;
    if (joined.empty()) return out;
    // For example, "a, , b" splits at 1 into "a" and at 0 of ", b" into "", and the rest gives
    // "b": the result is ["a", "", "b"]. "a, " gives ["a", ""].
    for (;;) {
        const std::size_t at = joined.find(", ");
        if (at == std::string_view::npos) {
            out.emplace_back(joined);
            return out;
        }
        out.emplace_back(joined.substr(0, at));
        joined.remove_prefix(at + 2);
    }
}

}  // namespace tomekeep_core::db
