#include "source/source.h"

#include <cstring>
#include <utility>

#include "files/files.h"
#include "text/utf8.h"

namespace tomekeep_core::source {
namespace {

// The system's error texts can be long (paths inside them); the user sees this on one line.
constexpr std::size_t kMaxDetailChars = 300;

// Only slashes at the ends are removed; interior runs stay, so "//a//b//" becomes "a//b", and "/"
// becomes empty.
std::string_view strip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool is_absolute_book_path(std::string_view rel) {
    return rel.starts_with("smb://") || rel.starts_with("http://") || rel.starts_with("https://") ||
           rel.starts_with("/");
}

// `err` is an errno value; its system text is made UTF-8 by text::lossy_utf8 and then cut to
// kMaxDetailChars characters.
std::string system_text(int err) {
    return text::truncate_chars(text::lossy_utf8(std::strerror(err)), kMaxDetailChars);
}

}  // namespace

FileSource FileSource::local(std::string root) { return FileSource{Local{std::move(root)}}; }

FileSource FileSource::smb_with_creds(std::string host, std::string share,
                                      std::string_view remote_dir, std::string user,
                                      std::string pass, std::string domain) {
    // Spaces survive, and a folder already ending in "metadata.db" gets a second "/metadata.db".
    std::string dir(strip_slashes(remote_dir));
    std::string db_path = dir.empty() ? std::string("metadata.db") : dir + "/metadata.db";
    // `host` is copied here and only moved on the next line, so conn.host and location.host end up
    // equal; swapping these two lines would leave conn with a moved-from host.
    smb::SmbConn conn{host, std::move(user), std::move(pass), std::move(domain)};
    SmbLocation location{std::move(host), std::move(share), std::move(db_path), std::move(dir)};
    return FileSource{Smb{std::move(location), std::move(conn)}};
}

std::string FileSource::book_path(std::string_view rel) const {
    if (rel.empty()) return {};
    if (is_absolute_book_path(rel)) return std::string(rel);
    // Trailing slashes are dropped from the root, so "/Users/a/Library/" with "X" gives
    // "/Users/a/Library/X", while "//" trims to empty and returns the folder bare.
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

std::string FileSource::library_prefix() const {
    // "x" is neither empty nor absolute, so it is always joined; dropping its last character
    // leaves the prefix, which is "" for a local library without a folder.
    std::string probe = book_path("x");
    probe.pop_back();
    return probe;
}

bool FileSource::climbs_out_of_library(std::string_view book_path) const {
    const std::string prefix = library_prefix();
    // A path that does not start with the prefix is scanned whole, so "/elsewhere/../x" still
    // counts as climbing out.
    const std::string_view rest =
        book_path.starts_with(prefix) ? book_path.substr(prefix.size()) : book_path;
    return has_parent_component(rest, is_local() ? "/" : "/\\");
}

bool has_parent_component(std::string_view path, std::string_view separators) {
    std::size_t start = 0;
    // `<=` also checks the last component, which is empty after a trailing separator; an empty
    // path is one empty component and gives false.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(separators, start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string local_db_file(std::string_view dir) {
    if (dir.empty()) return "metadata.db";
    std::string file(dir);
    // A slash is added only when missing, so "/lib" and "/lib/" both give "/lib/metadata.db".
    if (file.back() != '/') file += '/';
    return file + "metadata.db";
}

models::DbResult<DbBytes> read_local_db(std::string_view dir) {
    const std::string file = local_db_file(dir);
    const std::string location = "file://" + text::lossy_utf8(file);
    // Only a regular file is a database; a folder keeps the system's own text. Reaching
    // kMaxDbBytes means the file is too large, whatever it holds.
    auto read = files::read_file(file, kMaxDbBytes - 1);
    if (!read) {
        const files::ReadError& e = read.error();
        switch (e.kind) {
            case files::ReadError::Kind::TooLarge:
                return std::unexpected(
                    models::TomekeepDbError::unreadable("unusable size " + std::to_string(e.size)));
            case files::ReadError::Kind::NotRegular:
                return std::unexpected(
                    models::TomekeepDbError::not_found(location, std::string(kNotRegularFile)));
            // System falls through to the error text, e.g. ENOENT gives "No such file or
            // directory".
            case files::ReadError::Kind::System: break;
        }
        return std::unexpected(models::TomekeepDbError::not_found(location, system_text(e.code)));
    }
    DbBytes bytes = std::move(read->bytes);
    // A zero-byte file is read without error but refused here, so a success always holds at least
    // one byte.
    if (bytes.empty()) {
        return std::unexpected(models::TomekeepDbError::not_found(location, "empty file"));
    }
    return bytes;
}

}  // namespace tomekeep_core::source
