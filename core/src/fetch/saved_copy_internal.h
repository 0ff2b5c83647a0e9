#pragma once
// What tests reach inside the saved copy: the moment between the reads of the stamp file and
// of the copy, and the first step of a replacement on its own.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "fetch/saved_copy.h"

namespace tomekeep_core::fetch {

// Called by read_saved_copy for an SMB library after each read of the stamp file and before
// the copy is looked at (empty: nothing). Tests replace files there.
void set_between_reads_hook(std::function<void()> hook);

// The first step of store_copy_and_stamp: the stamp file marked as being replaced, keeping
// the origin line of the copy in place when its stamp had a well-formed one. The previous
// content of the stamp file, when there was one, is put in `previous`.
bool mark_replacing(std::stop_token stop = {}, std::optional<std::string>* previous = nullptr);

}  // namespace tomekeep_core::fetch
