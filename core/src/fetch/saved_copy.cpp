#include "fetch/saved_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fetch/saved_copy_internal.h"
#include "files/files.h"
#include "settings/settings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace tomekeep_core::fetch {
namespace {

namespace fs = std::filesystem;

// Far above any stamp file this module writes.
constexpr std::uint64_t kMaxStampBytes = std::uint64_t{64} * 1024;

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

std::string origin_line(const CopyOrigin& origin) {
    const nlohmann::json line = {{"host", origin.host},
                                 {"share", origin.share},
                                 {"db_path", origin.db_path},
                                 {"sha256", origin.sha256}};
    // The configured names may hold any bytes: never let them break the line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CopyOrigin> parse_origin_line(std::string_view line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
        const auto it = parsed.find(key);
        return it != parsed.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* host = text("host");
    const std::string* share = text("share");
    const std::string* db_path = text("db_path");
    const std::string* sha256 = text("sha256");
    if (!host || !share || !db_path || !sha256) return std::nullopt;
    return CopyOrigin{*host, *share, *db_path, *sha256};
}

std::uint64_t age_secs(const struct timespec& mtime) {
    using namespace std::chrono;
    const auto modified = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(mtime.tv_sec) + nanoseconds(mtime.tv_nsec)));
    const auto now = system_clock::now();
    if (modified > now) return kUnknownAge;
    return static_cast<std::uint64_t>(duration_cast<seconds>(now - modified).count());
}

bool store_stamp_text(const fs::path& path, const std::string& text, const std::stop_token& stop) {
    return replace_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                        /*with_nanos=*/false, stop);
}

std::optional<RecordedStamp> parse_recorded_stamp(std::string_view content) {
    if (!text::is_valid_utf8(content)) return std::nullopt;
    const std::string_view trimmed = text::trim(content);
    if (trimmed.empty()) return std::nullopt;
    const auto line_end = trimmed.find('\n');
    RecordedStamp recorded{std::string(text::trim(trimmed.substr(0, line_end))), false, {}};
    if (line_end != std::string_view::npos) {
        recorded.has_origin_line = true;
        recorded.origin = parse_origin_line(text::trim(trimmed.substr(line_end + 1)));
    }
    return recorded;
}

struct BetweenReads {
    std::mutex mutex;
    std::shared_ptr<const std::function<void()>> hook;
};

BetweenReads& between_reads() {
    static auto* b = new BetweenReads;  // never destroyed: a reader may outlive static teardown
    return *b;
}

void between_reads_point() {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(between_reads().mutex);
        hook = between_reads().hook;
    }
    if (hook) (*hook)();
}

// Whether a copy file is there to be read: anything but no file or an empty one, as
// read_copy_file tells them apart.
bool copy_present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return !S_ISREG(st.st_mode) || st.st_size > 0;
}

// One read of the stamp file and the copy. `unsettled`: the pair was caught in a replacement,
// so a miss says nothing about the copy.
struct PairRead {
    std::expected<CopyFile, CopyMiss> copy = std::unexpected(CopyMiss::Absent);
    bool unsettled = false;
};

PairRead read_pair(const source::SmbLocation& location) {
    const fs::path stamp_path = metadata_stamp_path();
    const fs::path copy_path = metadata_copy_path(SourceKind::Smb);
    const std::optional<RecordedStamp> recorded = read_recorded_stamp(stamp_path);
    // A copy that does not match what the stamp file said: damaged, unless the stamp file
    // was marked or replaced meanwhile, when a replacement may have renamed the copy since.
    const auto mismatch = [&]() -> PairRead {
        if (recorded && recorded->replacing()) return {.unsettled = true};
        if (read_recorded_stamp(stamp_path) != recorded) return {.unsettled = true};
        return {.copy = std::unexpected(CopyMiss::Damaged)};
    };
    if (!recorded || !recorded->well_formed()) {
        between_reads_point();
        if (!copy_present(copy_path)) return {};
        return mismatch();
    }
    if (recorded->origin && !recorded->origin->same_library(location)) return {};
    between_reads_point();
    auto copy = read_copy_file(copy_path);
    if (!copy) return {.copy = std::move(copy)};
    if (!recorded->has_origin_line && !recorded->replacing()) return {.copy = std::move(copy)};
    if (recorded->origin) {
        const std::string digest = files::sha256_hex(copy->bytes);
        if (!digest.empty() && digest == recorded->origin->sha256) return {.copy = std::move(copy)};
    }
    return mismatch();
}

}  // namespace

void set_between_reads_hook(std::function<void()> hook) {
    std::shared_ptr<const std::function<void()>> next;
    if (hook) next = std::make_shared<const std::function<void()>>(std::move(hook));
    std::lock_guard lock(between_reads().mutex);
    between_reads().hook.swap(next);
}

bool RecordedStamp::well_formed() const {
    return (replacing() || DbStamp::parse(stamp)) && (!has_origin_line || origin);
}

fs::path metadata_copy_path(SourceKind kind) {
    return settings::base_dir() /
           (kind == SourceKind::Smb ? "smb-metadata.db" : "local-metadata.db");
}

fs::path metadata_stamp_path() { return settings::base_dir() / "smb-metadata.stamp"; }

CopyOrigin CopyOrigin::of(const source::SmbLocation& location,
                          std::span<const std::uint8_t> bytes) {
    return CopyOrigin{location.host, location.share, location.db_path, files::sha256_hex(bytes)};
}

bool CopyOrigin::same_library(const source::SmbLocation& location) const {
    return text::ascii_lower(host) == text::ascii_lower(location.host) &&
           text::ascii_lower(share) == text::ascii_lower(location.share) &&
           db_path == location.db_path;
}

bool copy_serves(const std::optional<RecordedStamp>& recorded,
                 const source::SmbLocation& location) {
    if (!recorded || !recorded->well_formed()) return false;
    return !recorded->origin || recorded->origin->same_library(location);
}

std::expected<CopyFile, CopyMiss> read_copy_file(const fs::path& path) {
    // The same bound as metadata.db itself: a huge file here is no database copy.
    auto file = files::read_file(path, source::kMaxDbBytes - 1);
    if (!file) {
        const files::ReadError& error = file.error();
        const bool absent = error.kind == files::ReadError::Kind::System &&
                            (error.code == ENOENT || error.code == ENOTDIR);
        return std::unexpected(absent ? CopyMiss::Absent : CopyMiss::Damaged);
    }
    if (file->bytes.empty()) return std::unexpected(CopyMiss::Absent);
    const std::uint64_t age = age_secs(file->mtime);
    return CopyFile{std::move(file->bytes), age};
}

std::expected<CopyFile, CopyMiss> read_saved_copy(const source::FileSource& src) {
    const auto* smb = src.as_smb();
    if (smb == nullptr) return read_copy_file(metadata_copy_path(SourceKind::Local));
    // Another window, or an abandoned fetch still running, may replace the pair while it is
    // read. Once more is enough for a replacement that was finishing; one still going on
    // after that leaves nothing to answer with yet.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PairRead read = read_pair(smb->location);
        if (!read.unsettled) return std::move(read.copy);
    }
    return std::unexpected(CopyMiss::Absent);
}

std::optional<RecordedStamp> read_recorded_stamp(const fs::path& path) {
    auto file = files::read_file(path, kMaxStampBytes);
    if (!file) return std::nullopt;  // a folder in its place fails with EISDIR
    return parse_recorded_stamp(
        std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
}

bool store_copy(const fs::path& path, std::span<const std::uint8_t> bytes, std::stop_token stop) {
    if (bytes.empty()) return false;
    return replace_file(path, bytes, /*with_nanos=*/true, stop);
}

bool store_stamp(const fs::path& path, const DbStamp& stamp, std::stop_token stop) {
    return store_stamp_text(path, stamp.fmt() + "\n", stop);
}

bool store_stamp(const fs::path& path, const DbStamp& stamp, const CopyOrigin& origin,
                 std::stop_token stop) {
    return store_stamp_text(path, stamp.fmt() + "\n" + origin_line(origin) + "\n", stop);
}

bool mark_replacing(std::stop_token stop, std::optional<std::string>* previous) {
    const fs::path path = metadata_stamp_path();
    std::string mark = std::string(kReplacingMark) + "\n";
    if (auto file = files::read_file(path, kMaxStampBytes)) {
        const std::string content(file->bytes.begin(), file->bytes.end());
        const auto recorded = parse_recorded_stamp(content);
        if (recorded && recorded->well_formed() && recorded->origin) {
            mark += origin_line(*recorded->origin) + "\n";
        }
        if (previous) *previous = content;
    }
    return store_stamp_text(path, mark, stop);
}

bool store_copy_and_stamp(std::span<const std::uint8_t> bytes, const DbStamp& stamp,
                          const CopyOrigin& origin, std::stop_token stop) {
    const fs::path stamp_path = metadata_stamp_path();
    // The mark first: a reader that meets the new copy before its stamp then knows that the
    // pair is being replaced, not damaged. No mark, no new copy: the old stamp must go on
    // describing the copy beside it.
    std::optional<std::string> previous;
    if (bytes.empty() || !mark_replacing(stop, &previous)) return false;
    if (!store_copy(metadata_copy_path(SourceKind::Smb), bytes, stop)) {
        // The old copy is still in place: its stamp describes it again.
        if (previous) {
            store_stamp_text(stamp_path, *previous, stop);
        } else if (!stop.stop_requested()) {
            ::unlink(stamp_path.c_str());
        }
        return false;
    }
    return store_stamp(stamp_path, stamp, origin, stop);
}

}  // namespace tomekeep_core::fetch
