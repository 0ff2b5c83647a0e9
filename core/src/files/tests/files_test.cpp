/*
 * Exercises the file helpers against real files in a temporary directory and a local socket pair.
 * It covers read_file's size limit, its refusals and the modification time it returns, write_all
 * and send_all on a live and a closed peer, and the millisecond truncation of the clock helpers.
 */
#include "files/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files/clock.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::files {
namespace {

using tomekeep_testing::TempDir;

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ReadFile, ReadsRegularFilesUpToTheLimit) {
    struct Case {
        std::string content;
        std::uint64_t max_bytes;
        bool read;
        std::uint64_t too_large_size;  // when not read: the size the error reports
    };
    const std::string big(std::size_t{200} * 1024, 'x');  // past the first chunk: the buffer grows
    // The limit is inclusive: a file of exactly max_bytes is read, while one byte more fails with
    // TooLarge and reports the file's stated size. A limit of zero still admits an empty file.
    const Case cases[] = {
        {"", kNoLimit, true, 0},
        {"abc", kNoLimit, true, 0},
        {"abc", 3, true, 0},
        {"abcd", 3, false, 4},
        {"", 0, true, 0},
        {"a", 0, false, 1},
        {big, kNoLimit, true, 0},
        {big, big.size(), true, 0},
        {big, big.size() - 1, false, big.size()},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, limit " +
                     std::to_string(c.max_bytes));
        tomekeep_testing::write_file(dir / "f", c.content);
        const auto got = read_file(dir / "f", c.max_bytes);
        ASSERT_EQ(got.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(as_text(got->bytes), c.content);
        } else {
            EXPECT_EQ(got.error().kind, ReadError::Kind::TooLarge);
            EXPECT_EQ(got.error().size, c.too_large_size);
        }
    }
}

TEST(ReadFile, ReportsWhyAFileIsNotRead) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    tomekeep_testing::write_file(dir / "target", "linked");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    struct Case {
        const char* name;
        ReadError::Kind kind;
        int code;
    };
    // A missing path gives the open's errno, and a directory is refused with EISDIR after fstat. A
    // FIFO is NotRegular with no errno, and the symbolic link is followed to its target's content.
    const Case cases[] = {
        {"missing", ReadError::Kind::System, ENOENT},
        {"folder", ReadError::Kind::System, EISDIR},
        {"fifo", ReadError::Kind::NotRegular, 0},  // and the open does not block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_file(dir / c.name);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().code, c.code);
    }
    const auto linked = read_file(dir / "link");
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(as_text(linked->bytes), "linked");
}

TEST(ReadFile, GivesTheModificationTime) {
    TempDir dir;
    tomekeep_testing::write_file(dir / "f", "x");
    // utimensat takes the access time first and the modification time second, so only the second
    // pair must come back in mtime.
    const struct timespec times[2] = {{1'000'000'000, 5}, {1'234'567'890, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    const auto got = read_file(dir / "f");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->mtime.tv_sec, 1'234'567'890);
    EXPECT_EQ(got->mtime.tv_nsec, 250);
}

TEST(WriteAll, WritesEveryByteAndFailsOnAClosedPeer) {
    int fds[2];
    // A socket pair lets a thread drain one end while write_all fills the other, and later lets
    // send_all meet a closed peer.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string data(std::size_t{100} * 1024, 'y');  // more than one write may take
    std::string received;
    bool written = false;
    {
        std::thread reader([&] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) received.append(buf, n);
        });
        written =
            write_all(fds[0], {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        ::shutdown(fds[0], SHUT_WR);
        reader.join();
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(received, data);

    ::close(fds[1]);
    // With the peer gone, send_all fails instead of raising SIGPIPE (which would end the test).
    EXPECT_FALSE(send_all(fds[0], "after the peer left"));
    // An empty span needs no write call at all, so it succeeds even though the peer has gone.
    EXPECT_TRUE(write_all(fds[0], {}));
    ::close(fds[0]);
    // A write on descriptor -1 returns a negative result without EINTR, which becomes false.
    EXPECT_FALSE(write_all(-1, {reinterpret_cast<const std::uint8_t*>("z"), 1}));
}

TEST(Clock, WholeMillisecondsTruncateAndNeverGoBelowZero) {
    using namespace std::chrono;
    struct Case {
        nanoseconds d;
        std::uint64_t ms;
    };
    // Fractions of a millisecond are dropped, so 2999 microseconds gives 2, and negative durations
    // give zero.
    const Case cases[] = {
        {nanoseconds(0), 0},      {nanoseconds(999'999), 0}, {milliseconds(1), 1},
        {microseconds(2'999), 2}, {seconds(90), 90'000},     {nanoseconds(-1), 0},
        {milliseconds(-5), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(whole_ms(c.d), c.ms) << c.d.count() << " ns";
    // A start ten seconds in the future gives a negative duration, which clamps to zero; a start
    // two seconds ago gives at least 2000.
    EXPECT_EQ(ms_since(steady_clock::now() + seconds(10)), 0u);
    EXPECT_GE(ms_since(steady_clock::now() - seconds(2)), 2'000u);
}

}  // namespace
}  // namespace tomekeep_core::files
