#pragma once
// The cover image inside an EPUB file on the local disk.
//
// The container names the package document (OPF); its manifest maps item ids to hrefs and
// marks the cover. All of it is read with five fixed regular expressions, not an XML parser,
// so attributes count only in double quotes and in the orders the patterns give. Every
// outcome other than the cover's bytes is "no cover": nothing is reported or logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tomekeep_core::epub {

using Bytes = std::vector<std::uint8_t>;

// The cover entry's bytes, unchanged and undecoded (whatever the chosen entry holds).
std::optional<Bytes> extract_cover_bytes(const std::filesystem::path& epub);

}  // namespace tomekeep_core::epub
