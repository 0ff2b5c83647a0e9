#pragma once

namespace tomekeep_tools {

// Every CREATE statement of a new Calibre library, ready for sqlite3_exec. Its triggers call
// title_sort() and uuid4(), which the connection must register before books or series are
// inserted; the database's user_version must be set to kCalibreUserVersion.
extern const char* const kCalibreSchema;
inline constexpr int kCalibreUserVersion = 25;

}  // namespace tomekeep_tools
