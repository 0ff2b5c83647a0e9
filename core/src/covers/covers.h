#pragma once
// A book's cover: found once (the core's own cover cache, the book folder's "cover.jpg", an
// EPUB in that folder, or "cover.jpg" on the library's SMB share), kept unscaled in the cover
// cache, and scaled into a box as JPEG on request. Nothing here reports an error: every
// failure is "no cover".

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "source/source.h"

namespace tomekeep_core::covers {

using Bytes = std::vector<std::uint8_t>;

// Requested by a caller that has stopped waiting for a fetch (the export layer gives up after
// its time limit); from then on the fetch stores nothing, keeps no SMB session and returns
// none as soon as it notices.
using StopToken = std::stop_token;

// The unscaled cover of a book path as found, and whether it came from the cover cache.
struct FoundCover {
    Bytes bytes;
    bool cached = false;
};

// The unscaled cover of a book path exactly as the rows report it: from the cover cache, else
// (local library) the book folder's "cover.jpg" or an EPUB's cover, else (SMB library) the
// "cover.jpg" beside the book on the configured host and share, downloaded with the
// library's own login. An empty path, a ".." component after the library folder, a book path
// naming another host or share, and any failure give none. Nothing is stored: a caller that
// decodes the bytes stores them (store_book_cover) only once they decoded, so that a file
// read while half written is never kept.
std::optional<FoundCover> find_cover(const source::FileSource& source, std::string_view book_path,
                                     StopToken stop = {});

// Removes the cached cover of a book path (one that turned out not to decode); true when a
// file was removed.
bool forget_cached_cover(std::string_view book_path);

// Local cover files larger than this are not read (real covers are a few MiB at most; the
// limit is far above that and still bounds what a device node or a huge file could take).
inline constexpr std::uint64_t kMaxCoverBytes = 64ull << 20;

// Whether `bytes` are a JPEG, PNG, GIF, WebP or TIFF image of at most kMaxCoverPixels that
// decodes whole.
bool cover_decodes(std::span<const std::uint8_t> bytes);

// `bytes` fitted into max_w x max_h: unchanged when the image already fits, else reduced with
// Lanczos3 (aspect kept) and encoded as JPEG at quality 75. A zero bound or side, bytes that
// are not a JPEG, PNG, GIF, WebP or TIFF image, or one above kMaxCoverPixels give none.
std::optional<Bytes> scale_cover(std::span<const std::uint8_t> bytes, std::uint32_t max_w,
                                 std::uint32_t max_h);

// Decoding refuses images with more pixels than this (read from the header, before decoding).
inline constexpr std::uint64_t kMaxCoverPixels = 100'000'000;

// Stores bytes under a book path unless a file is already there. The bytes go to a private
// temporary file first and are linked into place without replacing anything, so a reader never
// meets a half-written cover and the first complete file stays. Failures are ignored; nothing
// is stored once `stop` is requested.
void store_book_cover(std::string_view book_path, std::span<const std::uint8_t> bytes,
                      StopToken stop = {});

struct SmbUrl {
    std::string host;
    std::string share;
    std::string path;  // inside the share, may hold further "/"; "" when absent
    friend bool operator==(const SmbUrl&, const SmbUrl&) = default;
};

// "smb://host/share[/path]" (the scheme in lower case). Without a "/" after the host: none.
// Pieces may be empty; nothing is decoded or case-folded.
std::optional<SmbUrl> parse_smb_url(std::string_view text);

}  // namespace tomekeep_core::covers
