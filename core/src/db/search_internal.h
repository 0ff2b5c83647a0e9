#pragma once
// The statement search_books runs, built and bound in steps that tests check on their own.

#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/search.h"
#include "models/models.h"

namespace tomekeep_core::db {

// The SQL text and the values for its "?" placeholders, in order.
struct SearchStatement {
    std::string sql;
    std::vector<std::string> values;
};

// Only the text after a recognised prefix is trimmed (Unicode white space); everything else
// is used as given, so a blank-only box is a search for blanks.
SearchStatement build_search_statement(const SearchParams& params);

// Binds values[i] to parameter i + 1 after checking that the statement has exactly as many
// parameters as there are values; a mismatch fails without binding anything.
models::DbResult<void> bind_text_values(sqlite3* db, sqlite3_stmt* stmt,
                                        const std::vector<std::string>& values);

}  // namespace tomekeep_core::db
