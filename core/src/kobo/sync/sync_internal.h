#pragma once
// The steps of a copy, which tests check on their own or against the stand-in device.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kobo/ssh/ssh.h"
#include "kobo/sync/sync.h"
#include "source/source.h"

namespace tomekeep_core::kobo::sync {

using Bytes = std::vector<std::uint8_t>;

// Sets the counters progress() reads (done first).
void set_progress(std::uint64_t done, std::uint64_t total);

// The limit of each piece call; lowered only by tests that cut connections.
void set_piece_call_secs(std::uint64_t secs);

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

// Why a piece ended short of `end`: the count the device kept, or that it reported none
// (never the no-count value as a number), and where a retry resumes.
std::string piece_shortfall(std::uint64_t kept, std::uint64_t end, std::uint64_t done,
                            std::uint64_t total);

// The partial file beside `destination`: "{destination}.part", or, when that name would not
// fit kMaxNameUnits, the destination with ".part" in place of its final ".epub".
std::string partial_path(std::string_view destination);

// The shell texts, paths already escaped and quoted inside.
std::vector<std::string> piece_blocks(std::string_view partial,
                                      std::span<const std::uint8_t> piece);
std::string resume_cmd(std::string_view partial);
std::string rename_cmd(std::string_view partial, std::string_view destination, std::uint64_t total);

}  // namespace tomekeep_core::kobo::sync
