#include "files/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tomekeep_core::files {
namespace {

constexpr std::size_t kFirstChunk = std::size_t{64} * 1024;

// Closes the descriptor on every way out of read_file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One write or send per call of `put`, until every byte is out.
template <typename Put>
bool put_all(const std::uint8_t* data, std::size_t size, Put put) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = put(data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::expected<WholeFile, ReadError> read_file(const std::filesystem::path& path,
                                              std::uint64_t max_bytes) {
    const auto system_error = [] {
        return std::unexpected(ReadError{ReadError::Kind::System, errno, 0});
    };
    // Without O_NONBLOCK a FIFO planted where a file belongs would block the open for good.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return system_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_error();
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::System, EISDIR, 0});
    // A device such as /dev/zero never ends.
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::NotRegular, 0, 0});
    const auto stated = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (stated > max_bytes) return std::unexpected(ReadError{ReadError::Kind::TooLarge, 0, stated});

    // The most bytes ever held: one past the limit shows the file too large.
    const std::uint64_t cap = max_bytes == kNoLimit ? kNoLimit : max_bytes + 1;
    WholeFile file;
    file.mtime = st.st_mtim;
    // Read into the buffer itself (a database copy can be hundreds of MiB), one byte more than
    // the stated size so that reaching the end needs no second allocation.
    file.bytes.resize(static_cast<std::size_t>(std::min(stated + 1, cap)));
    std::size_t used = 0;
    while (used < cap) {
        if (used == file.bytes.size()) {
            const std::uint64_t grown = std::max<std::uint64_t>(used * 2, kFirstChunk);
            file.bytes.resize(static_cast<std::size_t>(std::min(grown, cap)));
        }
        const ssize_t n = ::read(fd.get(), file.bytes.data() + used, file.bytes.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error();
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) return std::unexpected(ReadError{ReadError::Kind::TooLarge, 0, used});
    file.bytes.resize(used);
    return file;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    return put_all(bytes.data(), bytes.size(), [fd](const std::uint8_t* data, std::size_t size) {
        return ::write(fd, data, size);
    });
}

bool send_all(int socket, std::string_view data) {
    return put_all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                   [socket](const std::uint8_t* bytes, std::size_t size) {
                       return ::send(socket, bytes, size, MSG_NOSIGNAL);
                   });
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{2} * length);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace tomekeep_core::files
