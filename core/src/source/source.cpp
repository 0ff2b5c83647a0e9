#include "source/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "text/utf8.h"

namespace tomekeep_core::source {
namespace {

// The system's error texts can be long (paths inside them); the user sees this on one line.
constexpr std::size_t kMaxDetailChars = 300;

std::string_view strip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool is_absolute_book_path(std::string_view rel) {
    return rel.starts_with("smb://") || rel.starts_with("http://") ||
           rel.starts_with("https://") || rel.starts_with("/");
}

std::string system_text(int err) {
    return text::truncate_chars(text::lossy_utf8(std::strerror(err)), kMaxDetailChars);
}

}  // namespace

FileSource FileSource::local(std::string root) { return FileSource{Local{std::move(root)}}; }

FileSource FileSource::smb_with_creds(std::string host, std::string share,
                                      std::string_view remote_dir, std::string user,
                                      std::string pass, std::string domain) {
    std::string dir(strip_slashes(remote_dir));
    std::string db_path = dir.empty() ? std::string("metadata.db") : dir + "/metadata.db";
    smb::SmbConn conn{host, std::move(user), std::move(pass), std::move(domain)};
    SmbLocation location{std::move(host), std::move(share), std::move(db_path), std::move(dir)};
    return FileSource{Smb{std::move(location), std::move(conn)}};
}

std::string FileSource::book_path(std::string_view rel) const {
    if (rel.empty()) return {};
    if (is_absolute_book_path(rel)) return std::string(rel);
    if (const Local* l = as_local()) {
        std::string root = text::lossy_utf8(l->root);
        while (!root.empty() && root.back() == '/') root.pop_back();
        if (root.empty()) return std::string(rel);
        return root + "/" + std::string(rel);
    }
    const SmbLocation& loc = std::get<Smb>(value).location;
    std::string out = "smb://" + loc.host + "/" + loc.share + "/";
    if (!loc.remote_dir.empty()) out += loc.remote_dir + "/";
    out += rel;
    return out;
}

std::string local_db_file(std::string_view dir) {
    if (dir.empty()) return "metadata.db";
    std::string file(dir);
    if (file.back() != '/') file += '/';
    return file + "metadata.db";
}

models::DbResult<DbBytes> read_local_db(std::string_view dir) {
    const std::string file = local_db_file(dir);
    const std::string location = "file://" + text::lossy_utf8(file);
    const auto fail = [&](int err) {
        return std::unexpected(models::TomekeepDbError::not_found(location, system_text(err)));
    };
    const auto too_large = [](std::uint64_t size) {
        return std::unexpected(
            models::TomekeepDbError::unreadable("unusable size " + std::to_string(size)));
    };

    // Without O_NONBLOCK a FIFO planted in the library would block the open for good.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // A device such as /dev/zero never ends; only a regular file is a database. A folder
    // keeps the system's own text.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        return std::unexpected(models::TomekeepDbError::not_found(location, std::string(kNotRegularFile)));
    }
    const auto stated = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (stated >= kMaxDbBytes) {
        ::close(fd);
        return too_large(stated);
    }
    DbBytes bytes;
    bytes.reserve(static_cast<std::size_t>(stated));
    // Read to the end rather than trusting the size: the file may grow while we read. Up to
    // the limit only: reaching it means the file is too large, whatever it holds.
    std::uint8_t buf[1 << 16];
    while (bytes.size() < kMaxDbBytes) {
        const std::size_t want = std::min(sizeof buf, kMaxDbBytes - bytes.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    if (bytes.size() >= kMaxDbBytes) return too_large(bytes.size());
    if (bytes.empty()) {
        return std::unexpected(models::TomekeepDbError::not_found(location, "empty file"));
    }
    return bytes;
}

}  // namespace tomekeep_core::source
