#pragma once
// The search form: a general box that may start with a field prefix ("tag:", "title:",
// "author:", "series:", "comments:", "publisher:"), dedicated per-field boxes, a publication
// year range and a direction. Every non-empty input adds one condition and all must hold.
//
// The statement is assembled only from fixed pieces: column names come from a closed table
// of prefixes, never from the request, every value goes to its own "?" in order, and the
// direction is one of two words picked by a flag. "%" and "_" in the user's text keep their
// LIKE meaning (the search has always treated them as wildcards).

#include <string>
#include <vector>

#include <sqlite3.h>

#include "models/models.h"
#include "source/source.h"

namespace tomekeep_core::db {

struct SearchParams {
    std::string query;      // the general box, with or without a field prefix
    std::string title;      // title contains
    std::string author;     // author name or author sort contains
    std::string series;     // series name contains; also orders by series
    std::string tag;        // some tag name contains
    std::string publisher;  // publisher name contains
    std::string date_from;  // earliest four-digit publication year, compared as text
    std::string date_to;    // latest four-digit publication year, compared as text
    bool sort_descending = false;
};

// One row per book, author and series link (DISTINCT folds only the tag and publisher join
// rows), so a book with two authors appears twice. A book without an author link is never
// found. With no condition at all, every book-and-author row is returned.
models::DbResult<std::vector<models::SearchedBook>> search_books(sqlite3* db,
                                                                 const source::FileSource& source,
                                                                 const SearchParams& params);

}  // namespace tomekeep_core::db
