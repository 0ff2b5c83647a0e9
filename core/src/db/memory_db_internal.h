#pragma once
// The query limit of open_memory_db, lowered by tests that run a library whose tables never
// end.

#include <chrono>

#include "db/memory_db.h"

namespace tomekeep_core::db {

// The bound for connections opened from now on (kQueryLimit until set).
void set_query_limit(std::chrono::nanoseconds limit);

}  // namespace tomekeep_core::db
