#pragma once
// The saved copy of an SMB library's metadata.db and its stamp, both in the core data folder.
//
// Each file is replaced by writing a complete private temporary sibling and renaming it over
// the target, so a reader (another thread, or a second program window) sees the old or the
// new file whole, never a part. Failures to store are silent: a load never fails because the
// data folder cannot be written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "fetch/stamp.h"
#include "source/source.h"

namespace tomekeep_core::fetch {

using source::DbBytes;

enum class SourceKind { Local, Smb };

// "smb-metadata.db" for an SMB library, "local-metadata.db" for a local one (nothing in the
// core writes the latter). One copy serves whatever SMB library is configured: the staleness
// check notices a switch.
std::filesystem::path metadata_copy_path(SourceKind kind);
// "smb-metadata.stamp".
std::filesystem::path metadata_stamp_path();

// Reported when the copy's modification time is unreadable or later than now.
inline constexpr std::uint64_t kUnknownAge = UINT64_MAX;

struct CopyFile {
    DbBytes bytes;
    std::uint64_t age_secs = 0;  // wall clock now minus mtime, whole seconds rounded down
};

// The whole file and its age; nothing when it is absent, unreadable or empty.
std::optional<CopyFile> read_copy_file(const std::filesystem::path& path);

// The stamp file's text with white space trimmed from both ends; nothing when the file is
// unreadable, not UTF-8, or blank.
std::optional<std::string> read_recorded_stamp(const std::filesystem::path& path);

// Replace `path` with `bytes` (ignored when empty). True only when the rename put the new
// content in place. Once `stop` is requested nothing is stored: it is checked before the
// temporary file is made and again before the rename.
bool store_copy(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                std::stop_token stop = {});

// Replace `path` with the stamp's text form and a line feed; same rules as store_copy.
bool store_stamp(const std::filesystem::path& path, const DbStamp& stamp,
                 std::stop_token stop = {});

}  // namespace tomekeep_core::fetch
