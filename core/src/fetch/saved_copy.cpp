#include "fetch/saved_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "files/files.h"
#include "settings/settings.h"
#include "text/utf8.h"

namespace tomekeep_core::fetch {
namespace {

namespace fs = std::filesystem;

// Numbers the temporary files of this process, so that two replacements running at the same
// moment (two loads storing the stamp, say) never share a temporary name.
std::atomic<std::uint64_t> g_temp_seq{0};

std::uint32_t subsecond_nanos() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
}

// The target's extension replaced: "smb-metadata.db" -> "smb-metadata.tmp-{pid}-{seq}[-{ns}]".
fs::path temp_sibling(const fs::path& target, bool with_nanos) {
    std::string ext = "tmp-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" +
                      std::to_string(g_temp_seq.fetch_add(1, std::memory_order_relaxed));
    if (with_nanos) ext += "-" + std::to_string(subsecond_nanos());
    fs::path temp = target;
    temp.replace_extension(ext);
    return temp;
}

// A private temporary sibling (created exclusively, never through a symbolic link, mode
// 0600), synced to disk, then renamed over the target. Every failure removes the temporary
// file, the target keeps its previous content, and nothing is reported.
bool replace_file(const fs::path& target, std::span<const std::uint8_t> bytes, bool with_nanos,
                  const std::stop_token& stop) {
    if (stop.stop_requested()) return false;
    settings::ensure_private_dir(target.parent_path());
    const fs::path temp = temp_sibling(target, with_nanos);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;  // not ours to remove: O_EXCL found someone else's file
    bool ok = files::write_all(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && !stop.stop_requested() && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

std::optional<files::WholeFile> read_whole_file(const fs::path& path) {
    auto file = files::read_file(path);
    if (!file) return std::nullopt;  // a folder in its place fails with EISDIR
    return std::move(*file);
}

std::uint64_t age_secs(const struct timespec& mtime) {
    using namespace std::chrono;
    const auto modified = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(mtime.tv_sec) + nanoseconds(mtime.tv_nsec)));
    const auto now = system_clock::now();
    if (modified > now) return kUnknownAge;
    return static_cast<std::uint64_t>(duration_cast<seconds>(now - modified).count());
}

}  // namespace

fs::path metadata_copy_path(SourceKind kind) {
    return settings::base_dir() /
           (kind == SourceKind::Smb ? "smb-metadata.db" : "local-metadata.db");
}

fs::path metadata_stamp_path() { return settings::base_dir() / "smb-metadata.stamp"; }

std::optional<CopyFile> read_copy_file(const fs::path& path) {
    auto file = read_whole_file(path);
    if (!file || file->bytes.empty()) return std::nullopt;
    const std::uint64_t age = age_secs(file->mtime);
    return CopyFile{std::move(file->bytes), age};
}

std::optional<std::string> read_recorded_stamp(const fs::path& path) {
    auto file = read_whole_file(path);
    if (!file) return std::nullopt;
    const std::string_view content(reinterpret_cast<const char*>(file->bytes.data()),
                                   file->bytes.size());
    if (!text::is_valid_utf8(content)) return std::nullopt;
    const std::string_view trimmed = text::trim(content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool store_copy(const fs::path& path, std::span<const std::uint8_t> bytes, std::stop_token stop) {
    if (bytes.empty()) return false;
    return replace_file(path, bytes, /*with_nanos=*/true, stop);
}

bool store_stamp(const fs::path& path, const DbStamp& stamp, std::stop_token stop) {
    const std::string text = stamp.fmt() + "\n";
    return replace_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                        /*with_nanos=*/false, stop);
}

}  // namespace tomekeep_core::fetch
