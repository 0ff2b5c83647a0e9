#pragma once
// The cover cache and the finding of covers step by step, and the scaled size; tests check
// each on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "covers/covers.h"
#include "source/source.h"

namespace tomekeep_core::covers {

// The unscaled cover of a book path exactly as the rows report it: from the cover cache, else
// (local library) `local_cover_bytes`, else (SMB library) the "cover.jpg" beside the book on
// the configured host and share, downloaded with the library's own login. A find is stored
// in the cache once. An empty path, a ".." component after the library folder, a book path
// naming another host or share, and any failure give none.
std::optional<Bytes> fetch_cover_cached(const source::FileSource& source,
                                        std::string_view book_path, StopToken stop = {});

// The size scale_cover reduces a w x h image to for the box (w, h and the bounds non-zero,
// the image not fitting): the box cut from float scaling, then the aspect-kept fit inside it.
struct CoverSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CoverSize&, const CoverSize&) = default;
};
CoverSize scaled_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w, std::uint32_t max_h);

// Lower-case hex SHA-256 of the text's bytes; the cache file of a book path is "<hex>.jpg".
std::string hex_digest(std::string_view text);

// The cached bytes of a book path; a missing, unreadable or empty file gives none. Bytes are
// stored as found: the cache does not look inside them.
std::optional<Bytes> cached_book_cover(std::string_view book_path);

// The cover of a local book folder (or of the folder of a book file): its non-empty
// "cover.jpg", else the cover of the EPUB file the path names, else of the first EPUB in the
// folder (listing order) that has one.
std::optional<Bytes> local_cover_bytes(std::string_view path, StopToken stop = {});

// The "cover.jpg" beside a book: in the path's folder when it ends with ".epub", ".pdf" or
// ".kepub" (any case), else inside the path.
std::string cover_sibling_for_book_path(std::string_view book_path);

}  // namespace tomekeep_core::covers
