#pragma once
// A step of book_detail that tests check on their own.

#include <string>
#include <string_view>

#include "db/books.h"

namespace tomekeep_core::db {

// A Calibre description as plain text: tags removed (across lines), the six common entities
// decoded (&amp; first), Unicode white space trimmed.
std::string strip_calibre_html(std::string_view html);

}  // namespace tomekeep_core::db
