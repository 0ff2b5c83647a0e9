#pragma once
// The book list (three orders, optional filter), the book count and one book's details.
// Every SQLite failure, and a required column that cannot be read, ends the call with
// TomekeepDbError::Unreadable carrying the message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "models/models.h"
#include "source/source.h"

namespace tomekeep_core::db {

// Every book matching `filter` (a LIKE fragment matched against title and author sort: "%"
// and "_" keep their wildcard meaning, ASCII case is ignored; empty = all). Order: by_date
// wins over by_author; by_date with desc=false is NEWEST first (callers rely on this
// inversion), by_author sorts author sort then title ascending, otherwise the title's sort
// form. Paths are made absolute with `source`.
models::DbResult<std::vector<models::TomekeepBook>> fetch_books(sqlite3* db,
                                                                const source::FileSource& source,
                                                                std::string_view filter, bool desc,
                                                                bool by_author, bool by_date);

// Number of books matching `filter` as in fetch_books.
models::DbResult<std::int64_t> fetch_count(sqlite3* db, std::string_view filter);

// The details of one book; absent when there is no such book or it has no author link.
models::DbResult<std::optional<models::BookDetail>> book_detail(sqlite3* db, std::int64_t book_id);

}  // namespace tomekeep_core::db
