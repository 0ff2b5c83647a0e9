#pragma once
// The browse views: authors, series, tags, the series holding a tagged book, and the books of
// one author or one series. Each is one fixed statement; only the direction word (from a
// flag) and the ordering piece (chosen by a flag) vary, and the only value is an id bound to
// "?1". Lists come back in the order the statement yields; ties are the engine's.
//
// Only authors, series and tags linked to at least one book are listed, and their counts are
// link rows. Every SQLite failure, and a NULL or mistyped id, name, title or count, ends the
// call with TomekeepDbError::Unreadable; no partial list is returned.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "models/models.h"
#include "source/source.h"

namespace tomekeep_core::db {

// By author sort; first_book_path is the author's first book by title sort.
models::DbResult<std::vector<models::AuthorSummary>> all_authors(sqlite3* db,
                                                                 const source::FileSource& source,
                                                                 bool desc);

// alt_order clear: by series sort. Set: by the author sort of the series' lowest-index book
// that has an author (case-insensitive, always ascending; series without an author first),
// then by series sort in the direction of `desc`. first_book_path comes from the series'
// first book by title sort, `author` (an author SORT text) from its lowest-index authored
// book: they may be different books.
models::DbResult<std::vector<models::SeriesSummary>> all_series(sqlite3* db,
                                                                const source::FileSource& source,
                                                                bool desc, bool alt_order);

// By tag name.
models::DbResult<std::vector<models::TagSummary>> all_tags(sqlite3* db, bool desc);

// The series that hold at least one book carrying the tag, ordered as all_series. The tag
// only picks series: counts, paths and authors still cover all of a series' books.
models::DbResult<std::vector<models::SeriesSummary>> series_by_tag(sqlite3* db,
                                                                   const source::FileSource& source,
                                                                   std::int64_t tag_id, bool desc,
                                                                   bool alt_order);

// The id of the tag named `name` (ASCII case ignored), absent when there is none. The name is
// matched as given; the caller trims it.
models::DbResult<std::optional<std::int64_t>> tag_id_by_name(sqlite3* db, std::string_view name);

// The author's books by title sort, ascending; there is no other order.
models::DbResult<std::vector<models::AuthorBook>> books_by_author(sqlite3* db,
                                                                  const source::FileSource& source,
                                                                  std::int64_t author_id);

// alt_order set: by series index ascending, whatever `desc` says. Clear: by title sort in the
// direction of `desc`.
models::DbResult<std::vector<models::AuthorBook>> books_by_series(sqlite3* db,
                                                                  const source::FileSource& source,
                                                                  std::int64_t series_id, bool desc,
                                                                  bool alt_order);

}  // namespace tomekeep_core::db
