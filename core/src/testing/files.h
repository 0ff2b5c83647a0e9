#pragma once
// The small reads and writes that tests do around the code they try: the environment that
// tools/with-test-peers.sh exports, whole files, and reproducible bytes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tomekeep_testing {

// An environment variable's value, `fallback` when unset.
inline std::string env(const char* name, std::string_view fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

// The whole file, "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's content, making its folder first.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The same with the file's permission bits: ssh refuses its own files when others may write
// them, and a device file must be readable by the device's user.
inline void write_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    write_file(path, content);
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// `n` bytes that are the same for the same seed, as a byte vector or a string.
template <typename Bytes = std::vector<std::uint8_t>>
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n, typename Bytes::value_type{});
    for (auto& b : out) b = static_cast<typename Bytes::value_type>(gen() & 0xff);
    return out;
}

}  // namespace tomekeep_testing
