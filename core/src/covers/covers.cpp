#include "covers/covers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "covers/covers_internal.h"
#include "epub/epub.h"
#include "files/files.h"
#include "settings/settings.h"
#include "smb/smb.h"
#include "text/unicode.h"

namespace tomekeep_core::covers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSmbScheme = "smb://";
constexpr std::string_view kCoverFile = "cover.jpg";

// The whole file; none when it cannot be opened or read, is not a regular file (a symbolic
// link to one is followed), or holds more than kMaxCoverBytes.
std::optional<Bytes> read_whole_file(const fs::path& path) {
    auto file = files::read_file(path, kMaxCoverBytes);
    if (!file) return std::nullopt;
    return std::move(file->bytes);
}

// libzip opens whatever the path names; only a regular file can be a book.
bool is_book_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Empty when no digest could be made: then nothing is read or stored.
fs::path cache_file(std::string_view book_path) {
    std::string hex = hex_digest(book_path);
    if (hex.empty()) return {};
    return settings::covers_dir() / (hex + ".jpg");
}

// The extension of a file name: the text after its last "."; a name whose only "." is its
// first character has none.
bool has_epub_extension(const fs::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return text::ascii_lower(std::string_view(name).substr(dot + 1)) == "epub";
}

std::optional<Bytes> smb_cover(const source::FileSource::Smb& smb, std::string_view book_path,
                               StopToken stop) {
    auto sibling = parse_smb_url(cover_sibling_for_book_path(book_path));
    if (!sibling) return std::nullopt;
    // A cover is only ever read from the configured server and share, with their own login:
    // the host named in a book path is never connected to.
    auto book = parse_smb_url(book_path);
    std::string_view host = book ? std::string_view(book->host) : std::string_view();
    std::string_view share = book ? std::string_view(book->share) : std::string_view();
    if (host != smb.location.host || share != smb.location.share) return std::nullopt;
    auto bytes = smb::download_file_bytes(smb.conn, smb.location.share, sibling->path, stop);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::string hex_digest(std::string_view text) {
    return files::sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<Bytes> cached_book_cover(std::string_view book_path) {
    const fs::path file = cache_file(book_path);
    if (file.empty()) return std::nullopt;
    auto bytes = read_whole_file(file);
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

void store_book_cover(std::string_view book_path, std::span<const std::uint8_t> bytes,
                      StopToken stop) {
    if (bytes.empty() || stop.stop_requested()) return;
    const fs::path target = cache_file(book_path);
    struct stat st {};
    if (target.empty() || ::lstat(target.c_str(), &st) == 0)
        return;  // written once, never replaced

    std::string temp =
        (target.parent_path() / ("." + target.stem().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool written = files::write_all(fd, bytes);
    if (::close(fd) != 0) written = false;
    if (written && !stop.stop_requested()) {
        // Neither call replaces a file another fetch has put there in the meantime.
        if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        }
    }
    ::unlink(temp.c_str());
}

std::optional<Bytes> local_cover_bytes(std::string_view path_text, StopToken stop) {
    const fs::path path{std::string(path_text)};
    std::error_code ec;
    const bool is_dir = fs::is_directory(path, ec);
    fs::path folder = path;
    if (!is_dir && !path.parent_path().empty()) folder = path.parent_path();

    if (auto cover = read_whole_file(folder / kCoverFile); cover && !cover->empty()) return cover;

    if (!is_dir) {
        if (!has_epub_extension(path) || !is_book_file(path) || stop.stop_requested()) {
            return std::nullopt;
        }
        return epub::extract_cover_bytes(path);
    }
    fs::directory_iterator it(path, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;  // the listing itself broke off
        if (stop.stop_requested()) return std::nullopt;
        const fs::path& entry = it->path();
        if (!has_epub_extension(entry) || !is_book_file(entry)) continue;
        if (auto cover = epub::extract_cover_bytes(entry)) return cover;
    }
    return std::nullopt;
}

std::string cover_sibling_for_book_path(std::string_view book_path) {
    std::string lower = text::ascii_lower(book_path);
    std::string_view folder = book_path;
    if (lower.ends_with(".epub") || lower.ends_with(".pdf") || lower.ends_with(".kepub")) {
        auto slash = book_path.rfind('/');
        if (slash != std::string_view::npos) folder = book_path.substr(0, slash);
    }
    return std::string(folder) + "/" + std::string(kCoverFile);
}

std::optional<SmbUrl> parse_smb_url(std::string_view text) {
    if (!text.starts_with(kSmbScheme)) return std::nullopt;
    std::string_view rest = text.substr(kSmbScheme.size());
    auto first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    SmbUrl url;
    url.host = std::string(rest.substr(0, first));
    std::string_view after_host = rest.substr(first + 1);
    auto second = after_host.find('/');
    if (second == std::string_view::npos) {
        url.share = std::string(after_host);
    } else {
        url.share = std::string(after_host.substr(0, second));
        url.path = std::string(after_host.substr(second + 1));
    }
    return url;
}

std::optional<FoundCover> find_cover(const source::FileSource& source, std::string_view book_path,
                                     StopToken stop) {
    if (book_path.empty()) return std::nullopt;
    // Book paths come from the library database and back from the front end: one that
    // climbs out of the library gets no cover.
    if (source.climbs_out_of_library(book_path)) return std::nullopt;
    if (auto cached = cached_book_cover(book_path)) return FoundCover{std::move(*cached), true};
    if (stop.stop_requested()) return std::nullopt;

    std::optional<Bytes> found;
    if (source.is_local()) {
        found = local_cover_bytes(book_path, stop);
    } else if (const auto* smb = source.as_smb()) {
        found = smb_cover(*smb, book_path, stop);
    }
    if (!found || found->empty() || stop.stop_requested()) return std::nullopt;
    return FoundCover{std::move(*found), false};
}

std::optional<Bytes> fetch_cover_cached(const source::FileSource& source,
                                        std::string_view book_path, StopToken stop) {
    auto found = find_cover(source, book_path, stop);
    if (!found) return std::nullopt;
    if (!found->cached) store_book_cover(book_path, found->bytes, stop);
    return std::move(found->bytes);
}

bool forget_cached_cover(std::string_view book_path) {
    const fs::path file = cache_file(book_path);
    return !file.empty() && ::unlink(file.c_str()) == 0;
}

}  // namespace tomekeep_core::covers
