#include "db/memory_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "db/memory_db_internal.h"

namespace tomekeep_core::db {
namespace {

using models::DbResult;
using models::TomekeepDbError;

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
constexpr int kOpenFlags = 0x8046;
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
constexpr int kPagesPerStep = 100;
// Lets a writer that holds the source get in between steps.
constexpr auto kStepPause = std::chrono::milliseconds(10);

// Numbers the temporary files of this process, so that two calls within one clock tick
// still get different names.
std::atomic<std::uint64_t> g_seq{0};

std::string temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

std::string temp_path(std::uint64_t seq) {
    std::uint64_t nanos = 0;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() >= 0) {
        nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
            1'000'000'000);
    }
    std::string dir = temp_folder();
    if (dir.back() != '/') dir += '/';
    return dir + "tomekeep-meta-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" +
           std::to_string(seq) + "-" + std::to_string(nanos) + ".db";
}

// The temporary folder is shared on Linux: refuse a file (or a planted symlink) that is
// already there, and keep the copy of the library private to this user.
DbResult<void> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes,
                              bool* created) {
    const auto fail = [](int err) {
        return std::unexpected(
            TomekeepDbError::unreadable(std::string("temp write: ") + std::strerror(err)));
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    *created = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(errno);
    return {};
}

struct TempFileRemover {
    const std::string& path;
    bool created = false;
    ~TempFileRemover() {
        if (created) ::unlink(path.c_str());  // a failure here is not the caller's problem
    }
};

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// How often SQLite asks whether to go on: often enough to stop within a moment, rarely
// enough to cost nothing beside the query.
constexpr int kInstructionsPerCheck = 10'000;

std::atomic<std::int64_t> g_query_limit_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kQueryLimit).count()};

// The deadline travels in the handler's own argument, so that nothing has to outlive the
// connection beside it.
int past_deadline(void* deadline) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return now_ns > static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(deadline)) ? 1 : 0;
}

// A library may hold a view that never ends (a recursive one): every statement on this
// connection is interrupted once the limit from now has passed, with SQLite's "interrupted".
void bound_queries(sqlite3* db) {
    static_assert(sizeof(std::intptr_t) >= sizeof(std::int64_t));
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::int64_t deadline =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + g_query_limit_ns.load();
    // The pointer only carries the deadline's value (see past_deadline).
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a value, never dereferenced
    void* const context = reinterpret_cast<void*>(static_cast<std::intptr_t>(deadline));
    sqlite3_progress_handler(db, kInstructionsPerCheck, past_deadline, context);
}

}  // namespace

DbResult<Connection> open_memory_db(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(TomekeepDbError::not_found("", "empty file"));
    if (bytes.size() >= kMaxDbBytes) {
        return std::unexpected(
            TomekeepDbError::unreadable("unusable size " + std::to_string(bytes.size())));
    }

    const std::string path = temp_path(g_seq.fetch_add(1));
    TempFileRemover remover{path};
    if (auto written = write_new_file(path, bytes, &remover.created); !written) {
        return std::unexpected(written.error());
    }

    sqlite3* raw = nullptr;
    const int file_rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
    Connection file_db(raw);
    if (file_rc != SQLITE_OK) {
        return std::unexpected(TomekeepDbError::unreadable("open: " + errmsg(file_db.get())));
    }

    raw = nullptr;
    const int mem_rc = sqlite3_open_v2(":memory:", &raw, kOpenFlags, nullptr);
    Connection mem_db(raw);
    if (mem_rc != SQLITE_OK) {
        return std::unexpected(TomekeepDbError::unreadable("memory open: " + errmsg(mem_db.get())));
    }

    sqlite3_backup* backup = sqlite3_backup_init(mem_db.get(), "main", file_db.get(), "main");
    if (!backup) {
        return std::unexpected(TomekeepDbError::unreadable("backup init: " + errmsg(mem_db.get())));
    }
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(kStepPause);
    }
    // Until the backup is finished the destination's message reads "not an error".
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        return std::unexpected(TomekeepDbError::unreadable("backup: " + errmsg(mem_db.get())));
    }
    bound_queries(mem_db.get());
    return mem_db;
}

bool opens_intact(std::span<const std::uint8_t> bytes) {
    auto conn = open_memory_db(bytes);
    if (!conn) return false;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn->get(), "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    // One row "ok" when sound; otherwise one row per fault found.
    bool ok = sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_type(raw, 0) == SQLITE_TEXT &&
              std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "ok") == 0;
    ok = ok && sqlite3_step(raw) == SQLITE_DONE;
    sqlite3_finalize(raw);
    return ok;
}

void set_query_limit(std::chrono::nanoseconds limit) { g_query_limit_ns.store(limit.count()); }

}  // namespace tomekeep_core::db
