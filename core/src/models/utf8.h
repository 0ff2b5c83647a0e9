#pragma once
// Kept for code that still spells these as models::; the implementations live in text/utf8.h.

#include "text/utf8.h"

namespace tomekeep_core::models {

using text::is_valid_utf8;
using text::lossy_utf8;
using text::truncate_chars;

}  // namespace tomekeep_core::models
