#pragma once
// Copying a library book that is missing on the Kobo, then opening it: the EPUB goes through
// the device's shell as Base64 text in 1 MiB pieces, each appended to "<destination>.part"
// by its own SSH connection, and the partial file is renamed into place once its size is
// right. A failed copy leaves the partial file, and the next copy of the same book resumes
// after its last whole piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kobo/open/open.h"
#include "kobo/ssh/ssh.h"
#include "source/source.h"

namespace tomekeep_core::kobo::sync {

using Bytes = std::vector<std::uint8_t>;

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

// The byte counters of the running (or last) copy. Each is stored and loaded whole, the
// pair is not: done is stored before total, and loaded before it.
void set_progress(std::uint64_t done, std::uint64_t total);
std::pair<std::uint64_t, std::uint64_t> progress();

// Copies the book to the device and opens it there. Every problem is a failed outcome:
// code 1 before the launch, the launch's own code after it. A second copy of the same book
// (same address, library and id) while one runs is refused at once, touching nothing.
open::OpenOutcome sync_and_open(std::string_view ip, ssh::SshAuth auth,
                                const source::FileSource& source, std::int64_t book_id);

// The limit of each piece call; lowered only by tests that cut connections.
void set_piece_call_secs(std::uint64_t secs);

// ---- the steps, exposed for tests ----

struct BookFile {
    Bytes bytes;
    std::string destination;
};

// The book's EPUB bytes and its path on the device, from a fresh read of the database.
std::variant<BookFile, SyncError> epub_for_book(const source::FileSource& source,
                                                std::int64_t book_id);

// Sends `bytes` to `destination` (resuming a kept partial file) and renames it into place.
std::optional<SyncError> push_bytes(std::string_view ip, const ssh::SshAuth& auth,
                                    const std::string& destination,
                                    std::span<const std::uint8_t> bytes);

// RFC 4648 Base64 of the bytes in lines of 76 characters; nothing for no bytes.
std::vector<std::string> base64_lines(std::span<const std::uint8_t> bytes);

// The lines, each followed by "\n", gathered into blocks closed at 65,536 bytes or more.
std::vector<std::string> data_blocks(std::span<const std::uint8_t> bytes);

// One optional "+" and ASCII digits, below 2^64; nothing else reads as a number.
std::optional<std::uint64_t> parse_number(std::string_view text);

// The output's lines, last first, each trimmed of white space ("\r\n" is one break).
std::vector<std::string_view> lines_last_first(std::string_view output);

// Free bytes from the last line of "df -k": the field before the first field, from the
// fourth on, that ends in "%"; none (or not a number) counts as 0. Saturates.
std::uint64_t df_free_bytes(std::string_view output);

// Whether `free_bytes` holds a book of `total` bytes and the margin (exactly enough passes).
bool room_for(std::uint64_t free_bytes, std::uint64_t total);

// The kept count of a piece report: the last "chunk:" line whose rest reads as a number;
// 18446744073709551615 when none does.
std::uint64_t chunk_report(std::string_view output);

// The shell texts, paths already escaped and quoted inside.
std::vector<std::string> piece_blocks(std::string_view partial, std::span<const std::uint8_t> piece);
std::string resume_cmd(std::string_view partial);
std::string rename_cmd(std::string_view partial, std::string_view destination, std::uint64_t total);

}  // namespace tomekeep_core::kobo::sync
