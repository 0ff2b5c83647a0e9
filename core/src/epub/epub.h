#pragma once
// The cover image inside an EPUB file on the local disk.
//
// The container names the package document (OPF); its manifest maps item ids to hrefs and
// marks the cover. All of it is read with five fixed regular expressions, not an XML parser,
// so attributes count only in double quotes and in the orders the patterns give. Every
// outcome other than the cover's bytes is "no cover": nothing is reported or logged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tomekeep_core::epub {

using Bytes = std::vector<std::uint8_t>;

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

// The cover entry's bytes, unchanged and undecoded (whatever the chosen entry holds).
std::optional<Bytes> extract_cover_bytes(const std::filesystem::path& epub);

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
