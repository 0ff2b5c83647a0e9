#pragma once
// Whole files read and written through the system's descriptors, for the modules that keep
// copies, caches and covers on disk. Failures are values: nothing here throws or logs.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tomekeep_core::files {

using Bytes = std::vector<std::uint8_t>;

struct WholeFile {
    Bytes bytes;
    struct timespec mtime {};  // as fstat saw it when the file was opened
};

struct ReadError {
    enum class Kind {
        System,      // open, fstat or read failed: `code` holds errno (EISDIR for a folder)
        NotRegular,  // a device, FIFO or socket: never read, it might never end
        TooLarge,    // `size` holds the size stated, or the bytes read once past the limit
    };
    Kind kind = Kind::System;
    int code = 0;
    std::uint64_t size = 0;
};

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The whole of a regular file (a symbolic link to one is followed), at most `max_bytes` long.
// It is read to its end rather than to the size fstat stated, since the file may grow while
// it is read; one byte past the limit decides. A FIFO never blocks the open.
std::expected<WholeFile, ReadError> read_file(const std::filesystem::path& path,
                                              std::uint64_t max_bytes = kNoLimit);

// Every byte, retried after short writes and EINTR; false on any other failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// The same through send() on a connected socket, without SIGPIPE when the peer has gone.
bool send_all(int socket, std::string_view data);

// The SHA-256 of the bytes in lower-case hex, which names and checks files kept on disk;
// empty in the unlikely case that the digest cannot be computed.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tomekeep_core::files
