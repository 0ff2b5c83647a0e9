#pragma once
// Copying a library book that is missing on the Kobo, then opening it: the EPUB goes through
// the device's shell as Base64 text in 1 MiB pieces, each appended to "<destination>.part"
// (partial_path: ".part" in place of ".epub" when the name would be too long for FAT) by its
// own SSH connection, and the partial file is renamed into place once its size is right. A
// failed copy leaves the partial file, and the next copy of the same book resumes after its
// last whole piece.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kobo/open/open.h"
#include "kobo/ssh/ssh.h"
#include "source/source.h"

namespace tomekeep_core::kobo::sync {

inline constexpr std::uint64_t kPieceBytes = 1'048'576;
// Free space the device must keep beyond the book.
inline constexpr std::uint64_t kFreeMargin = 1'048'576;
inline constexpr std::size_t kBase64LineChars = 76;
// A data block is closed as soon as it holds this many bytes or more.
inline constexpr std::size_t kBlockBytes = 65'536;
// How many trailing bytes of a kept partial file must match the book before a copy resumes.
inline constexpr std::size_t kTailCheckBytes = 48;

// Time limits of the device calls, in seconds.
inline constexpr std::uint64_t kShortCallSecs = 10;
inline constexpr std::uint64_t kPieceCallSecs = 120;
inline constexpr std::uint64_t kRenameCallSecs = 30;

// Why a copy stopped before the launch.
struct SyncError {
    enum class Kind { NoEpub, EmptyEpub, StorageFull, AppearedMeanwhile, Other };
    Kind kind = Kind::Other;
    std::string detail;  // Other only

    static SyncError no_epub() { return {Kind::NoEpub, {}}; }
    static SyncError empty_epub() { return {Kind::EmptyEpub, {}}; }
    static SyncError storage_full() { return {Kind::StorageFull, {}}; }
    static SyncError appeared_meanwhile() { return {Kind::AppearedMeanwhile, {}}; }
    static SyncError other(std::string detail) { return {Kind::Other, std::move(detail)}; }

    // The user's text; Other carries the first 300 characters of its detail.
    std::string message() const;
};

// The byte counters (done, total) of the running (or last) copy. Each is stored and loaded
// whole, the pair is not: done is stored before total, and loaded before it.
std::pair<std::uint64_t, std::uint64_t> progress();

// Copies the book to the device and opens it there. Every problem is a failed outcome:
// code 1 before the launch, the launch's own code after it. A second copy of the same book
// (same address, library and id) while one runs is refused at once, touching nothing.
open::OpenOutcome sync_and_open(std::string_view ip, const ssh::SshAuth& auth,
                                const source::FileSource& source, std::int64_t book_id);

}  // namespace tomekeep_core::kobo::sync
