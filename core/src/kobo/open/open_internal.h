#pragma once
// Pieces of the resolve that tests check on their own, without a device.

#include <optional>
#include <string>
#include <string_view>

#include "kobo/open/open.h"

namespace tomekeep_core::kobo::open::internal {

// The wake-up probe's verdict: nothing when the device answered "ok", else the failure.
std::optional<Resolution::Failed> probe_failure(std::string_view ip, const ssh::SshResult& probe);

// Whether a line of the predicted-path check's output begins with "exists:" (untrimmed).
bool has_exists_line(std::string_view output);

// The three-line explanation of a missing book.
std::string missing_message(std::string_view title, std::string_view shown_name,
                            std::size_t checked, std::string_view predicted);

}  // namespace tomekeep_core::kobo::open::internal
