#pragma once
// The saved copy of an SMB library's metadata.db and its stamp, both in the core data folder.
//
// Each file is replaced by writing a complete private temporary sibling and renaming it over
// the target, so a reader (another thread, or a second program window) sees the old or the
// new file whole, never a part. Failures to store are silent: a load never fails because the
// data folder cannot be written.
//
// The stamp file names the library the copy was read from and the SHA-256 of the bytes
// stored, so that the copy answers only that library, and a copy damaged on disk is never
// taken for what was stored:
//
//     {size}:{mtime}
//     {"db_path":"Calibre/metadata.db","host":"nas","sha256":"<hex>","share":"books"}
//
// The first line is the stamp alone, as it always was; a stamp file of that line only comes
// from before the origin was recorded, and its copy keeps answering every SMB library until
// the next download records one. (A build from before then reads the two lines as an
// unusable stamp: it reports the copy stale once, and its fresh load writes the line alone.)
// A stamp file that is missing, unreadable or malformed vouches for nothing: the copy beside
// it counts as damaged, as a copy that is not what was stored does. (An older build's first
// download, stopped between the copy and its stamp, leaves that.)
//
// A download replaces the pair in three steps: the stamp file is first marked as being
// replaced ("replacing", followed by the origin line of the copy still in place, so that copy
// can still be checked), then the copy, then the stamp that describes it. A reader that finds
// the mark, or a stamp that changed while it read the copy, reads the pair once more rather
// than taking a copy caught in a replacement for a damaged one. A download stopped after its
// mark leaves the mark: the copy still answers when it is the one the kept origin describes,
// and otherwise counts as absent; the staleness check reports stale, so the next fresh load
// puts a stamp in its place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "fetch/stamp.h"
#include "source/source.h"

namespace tomekeep_core::fetch {

using source::DbBytes;

enum class SourceKind { Local, Smb };

// "smb-metadata.db" for an SMB library, "local-metadata.db" for a local one (nothing in the
// core writes the latter). There is one copy for all SMB libraries: the origin recorded in
// its stamp file tells which library it belongs to.
std::filesystem::path metadata_copy_path(SourceKind kind);
// "smb-metadata.stamp".
std::filesystem::path metadata_stamp_path();

// Reported when the copy's modification time is unreadable or later than now.
inline constexpr std::uint64_t kUnknownAge = UINT64_MAX;

struct CopyFile {
    DbBytes bytes;
    std::uint64_t age_secs = 0;  // wall clock now minus mtime, whole seconds rounded down
};

// Why there is no copy to answer a load.
enum class CopyMiss {
    Absent,   // no file, an empty one, a copy of another library, or one being replaced
    Damaged,  // this library's copy is there but unusable: not what was stored, too large
              // for a database, not a regular file, or unreadable; or a copy whose stamp file
              // vouches for nothing, so that whose it is cannot be told
};

// The library a saved copy was read from (its metadata.db on the server, as configured) and
// the lower-case hex SHA-256 of the bytes stored.
struct CopyOrigin {
    std::string host;
    std::string share;
    std::string db_path;
    std::string sha256;

    static CopyOrigin of(const source::SmbLocation& location, std::span<const std::uint8_t> bytes);

    // Host and share without regard to ASCII case (as the server takes them), the path inside
    // the share exactly.
    bool same_library(const source::SmbLocation& location) const;

    friend bool operator==(const CopyOrigin&, const CopyOrigin&) = default;
};

// The first line of a stamp file while the copy beside it is being replaced.
inline constexpr std::string_view kReplacingMark = "replacing";

// What the stamp file holds.
struct RecordedStamp {
    std::string stamp;                 // the first line, trimmed: the stamp's text form as written
    bool has_origin_line = false;      // false: written before origins were recorded
    std::optional<CopyOrigin> origin;  // the origin line when it is well-formed

    // The first line is kReplacingMark: a download is replacing the copy, or stopped doing so.
    bool replacing() const { return stamp == kReplacingMark; }
    // The first line is a stamp (or the mark), and the origin line, if any, is well-formed.
    bool well_formed() const;

    friend bool operator==(const RecordedStamp&, const RecordedStamp&) = default;
};

// Whether the copy may answer a load of `location`: its stamp file is well-formed and records
// that library, or no library at all (a stamp line alone, from before origins were recorded).
bool copy_serves(const std::optional<RecordedStamp>& recorded, const source::SmbLocation& location);

// The whole file, at most source::kMaxDbBytes - 1 bytes like metadata.db itself, and its age.
// Absent: no such file, or an empty one; Damaged: anything else that fails.
std::expected<CopyFile, CopyMiss> read_copy_file(const std::filesystem::path& path);

// The saved copy that may answer a load of `src`: for an SMB library only its own copy (see
// copy_serves), and only when its bytes are those stored; for a local library the file
// metadata_copy_path names, unchecked (nothing writes it). A copy beside a stamp file that is
// missing, unreadable or malformed is Damaged. The stamp file is read before and, when the
// copy does not match it, again after the copy; a pair caught in a replacement is read once
// more, and when it is still being replaced the copy counts as Absent: nothing says it is
// damaged.
std::expected<CopyFile, CopyMiss> read_saved_copy(const source::FileSource& src);

// The stamp file's content, with white space trimmed from both ends of the whole and of the
// first line; nothing when the file is unreadable, not UTF-8, or blank.
std::optional<RecordedStamp> read_recorded_stamp(const std::filesystem::path& path);

// Replace `path` with `bytes` (ignored when empty). True only when the rename put the new
// content in place. Once `stop` is requested nothing is stored: it is checked before the
// temporary file is made and again before the rename.
bool store_copy(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                std::stop_token stop = {});

// Replace `path` with the stamp's text form and a line feed, followed by the origin line
// when one is given; same rules as store_copy.
bool store_stamp(const std::filesystem::path& path, const DbStamp& stamp,
                 std::stop_token stop = {});
bool store_stamp(const std::filesystem::path& path, const DbStamp& stamp, const CopyOrigin& origin,
                 std::stop_token stop = {});

// Replace the saved SMB copy with `bytes` and its stamp file with `stamp` and `origin`, in the
// three steps above. When the mark cannot be stored, nothing else is; when the copy cannot
// be, the stamp file gets its previous content back (or is removed when there was none). Once
// `stop` is requested nothing more is stored, which may leave the mark in place. True when
// all three steps were done.
bool store_copy_and_stamp(std::span<const std::uint8_t> bytes, const DbStamp& stamp,
                          const CopyOrigin& origin, std::stop_token stop = {});

}  // namespace tomekeep_core::fetch
