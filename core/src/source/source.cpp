#include "source/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    DbBytes bytes;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    // Read to the end rather than trusting the size: the file may grow while we read, and a
    // folder opens fine here but fails (EISDIR) on its first read.
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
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
    if (bytes.empty()) {
        return std::unexpected(models::TomekeepDbError::not_found(location, "empty file"));
    }
    return bytes;
}

}  // namespace tomekeep_core::source
