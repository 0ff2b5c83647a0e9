#pragma once
// The core data folder: where the core keeps its saved database copy and stamp, its cover
// cache, the Kobo listing cache and the SSH host-key record.

#include <filesystem>

namespace tomekeep_core::settings {

// The core data folder, created (again) with its parents on every call. Never fails: when
// the folder cannot be made the path is still returned and the caller's own file operation
// in it fails. "$XDG_DATA_HOME/tomekeep" when that variable is absolute, else
// "<home>/.local/share/tomekeep"; "." when no home folder is known.
std::filesystem::path base_dir();

// The cover cache folder "covers" inside base_dir(), created on every call.
std::filesystem::path covers_dir();

// Creates a folder and its missing parents with mode 0700 (the folders hold the library's
// database and the device host keys); an existing folder or any failure is silently fine.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tomekeep_core::settings
