#pragma once
// How the cover is found inside an EPUB, step by step; tests check each step on its own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "epub/epub.h"

namespace tomekeep_core::epub {

// Largest entry read into memory: a bigger stated size is refused before anything is read.
inline constexpr std::uint64_t kMaxEntryBytes = 32ull << 20;
// The container and the OPF are small text files; a larger one is not a book we can read.
inline constexpr std::uint64_t kMaxTextEntryBytes = 4ull << 20;

// Item id to href, both exactly as matched; the first href seen for an id stays.
// `order` holds the ids in the order their items appear in the OPF text, which is how the
// name rule picks among several qualifying items.
struct ManifestMap {
    std::unordered_map<std::string, std::string> href_by_id;
    std::vector<std::string> order;
};

// The OPF entry name: group 1 of the first `full-path="..."` in the container, untrimmed.
std::optional<std::string> find_opf_path(const std::filesystem::path& epub);

// The folder part of an OPF entry name (before its last "/"); "" when it has none.
std::string opf_base(std::string_view opf_name);

// One whole entry, found by its stored name byte for byte (case-sensitive, no CP437
// conversion). Encrypted entries, unsupported compression, a stated size above `max_bytes`
// or a read that disagrees with the stated size give none. Opens the archive anew each call.
std::optional<Bytes> read_zip_entry(const std::filesystem::path& archive, std::string_view name,
                                    std::uint64_t max_bytes = kMaxEntryBytes);

ManifestMap parse_manifest(std::string_view opf_text);

// The cover's href by the meta rule, else the properties rule, else the name rule; the first
// rule that yields an id decides, even when the manifest lacks that id.
std::optional<std::string> cover_href(std::string_view opf_text, const ManifestMap& manifest);

// Group 1 of the first match of `pattern` (compiled here) in `text`, trimmed of Unicode white
// space at both ends. None when the pattern does not match or does not compile.
std::optional<std::string> first_capture(std::string_view pattern, std::string_view text);

}  // namespace tomekeep_core::epub
