/*
 * Keeps a per-address record of SSH host keys as a text file in the settings folder, one "address
 * type base64" line per entry. Each public call takes a RecordLock and reads the whole record. Any
 * change is written as a complete new copy to a temporary file that is renamed over the record, so
 * a reader sees either the old file or the new one. Lines that do not parse as exactly three
 * fields are kept as they are and written back unchanged. check_and_record accepts a matching key,
 * refuses a different one, and adds an address it does not know.
 */
#include "kobo/ssh/host_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "settings/settings.h"

namespace tomekeep_core::kobo::ssh::host_keys {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordName = "kobo_known_hosts";

std::mutex g_record_mutex;

// Holds the process lock and, across processes sharing the data folder, an flock on a
// sibling file (the record itself is replaced by rename, so it cannot carry the lock).
class RecordLock {
public:
    // guard_ is declared before fd_, so the process mutex is held before the flock is taken. If
    // the lock file cannot be opened, only the mutex protects the record.
    RecordLock() : guard_(g_record_mutex) {
        const fs::path lock_path = record_path().string() + ".lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~RecordLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

struct Line {
    std::string address;  // empty for a line that is not an entry (kept as it is)
    HostKey key;
    std::string raw;
};

std::string errno_text(int err) { return std::strerror(err); }

// Reads every line; a missing record is empty, any other failure is an error.
std::expected<std::vector<Line>, std::string> read_record() {
    const fs::path path = record_path();
    std::vector<Line> lines;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return lines;
        return std::unexpected("cannot read the host key record " + path.string() + ": " +
                               errno_text(errno));
    }
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected("cannot read the host key record " + path.string() + ": " +
                                   errno_text(err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream in(content);
    std::string raw;
    // Blank lines are dropped, so a rewrite leaves them out. An entry needs exactly three
    // whitespace-separated fields; fewer or more make it a kept non-entry.
    while (std::getline(in, raw)) {
        if (raw.empty()) continue;
        Line line;
        line.raw = raw;
        std::istringstream fields(raw);
        std::string extra;
        if ((fields >> line.address >> line.key.type >> line.key.base64) && !(fields >> extra)) {
            lines.push_back(std::move(line));
        } else {
            lines.push_back(Line{"", {}, raw});
        }
    }
    return lines;
}

bool write_record(const std::vector<Line>& lines) {
    const fs::path path = record_path();
    // The process id makes the temporary name differ between processes.
    const fs::path temp = path.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string content;
    for (const auto& line : lines) {
        content += line.address.empty()
                       ? line.raw
                       : line.address + " " + line.key.type + " " + line.key.base64;
        content += '\n';
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // fchmod sets 0600 even if the temporary file already existed with another mode, since
    // O_CREAT's mode applies only on creation. fsync puts the content on disk before the rename.
    ok = ok && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    // close runs whatever happened before, and its failure also counts.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

fs::path record_path() { return settings::base_dir() / kRecordName; }

std::expected<std::optional<HostKey>, std::string> lookup(std::string_view address) {
    RecordLock lock;
    auto lines = read_record();
    if (!lines) return std::unexpected(lines.error());
    for (const auto& line : *lines) {
        // The first entry for an address wins; later duplicates are ignored.
        if (!line.address.empty() && line.address == address) return line.key;
    }
    return std::optional<HostKey>{};
}

std::expected<void, std::string> check_and_record(std::string_view address,
                                                  const HostKey& presented) {
    RecordLock lock;
    auto lines = read_record();
    if (!lines) return std::unexpected(lines.error());
    for (const auto& line : *lines) {
        if (!line.address.empty() && line.address == address) {
            if (line.key == presented) return {};
            return std::unexpected("the host key of " + std::string(address) +
                                   " differs from the key recorded for this address");
        }
    }
    // raw stays empty because write_record rebuilds entry lines from their fields.
    lines->push_back(Line{std::string(address), presented, ""});
    write_record(*lines);  // unrecorded on failure: the next connection records it
    return {};
}

std::optional<std::string> forget(std::string_view address) {
    RecordLock lock;
    auto lines = read_record();
    if (!lines) return lines.error();
    std::vector<Line> kept;
    bool found = false;
    for (auto& line : *lines) {
        if (!line.address.empty() && line.address == address) {
            found = true;
        } else {
            kept.push_back(std::move(line));
        }
    }
    // When nothing matched, the record is not rewritten.
    if (!found) return std::nullopt;
    if (!write_record(kept)) return "cannot write the host key record " + record_path().string();
    return std::nullopt;
}

}  // namespace tomekeep_core::kobo::ssh::host_keys
