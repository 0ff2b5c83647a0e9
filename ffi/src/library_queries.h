#pragma once
// The work of the library exports once their arguments are read and parsed: each opens the
// library (open_db), runs one query on the private in-memory copy, reports the query time
// to the diagnostics slot and answers the rows, or an error text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "byte_cache.h"
#include "conventions.h"
#include "guard.h"

namespace tomekeep_ffi {

// The row queries answer the whole {"ok": rows} envelope as text (see ok_text), an
// EnvelopeAnswer: their lists run to 100k rows, too many to build as a JSON tree first. The
// in-memory database is closed before the rows are written, so the two never take memory at
// the same time. The count answers a JSON value (Answer).

EnvelopeAnswer browse(const nlohmann::json& cfg, const std::string& what, bool desc,
                      bool alt_order);
EnvelopeAnswer fetch_books(const nlohmann::json& cfg, const std::string& filter, bool desc,
                           bool by_author, bool by_date);
EnvelopeAnswer search(const nlohmann::json& cfg, const nlohmann::json& params);
EnvelopeAnswer detail(const nlohmann::json& cfg, std::int64_t book_id);
Answer open_count(const nlohmann::json& cfg);

}  // namespace tomekeep_ffi
