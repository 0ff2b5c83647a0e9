#pragma once
// The query behind books_by_author and books_by_series, which tests run with statements of
// their own.

#include <cstdint>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/browse.h"
#include "models/models.h"
#include "source/source.h"

namespace tomekeep_core::db {

// The shared body of books_by_author and books_by_series: `sql` selects the AuthorBook columns and
// holds exactly one parameter, "?1", which receives `id`. The author and author sort of a row come
// from two unordered sub-selects, so for a book with several authors they name one of them, not
// necessarily the one browsed.
models::DbResult<std::vector<models::AuthorBook>> author_books_query(
    sqlite3* db, const source::FileSource& source, std::string_view sql, std::int64_t id);

}  // namespace tomekeep_core::db
