// Backend, chunked reads and pooled transfers against the real smbd of with-test-peers.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <unistd.h>

#include "live_smb.h"
#include "smb/chunked_read.h"
#include "smb/pool_internal.h"

namespace tomekeep_core::smb {
namespace {

using Kind = SmbError::Kind;
using testing::DenyAllHolder;
using testing::LiveSmb;
using testing::pattern;
using namespace std::chrono_literals;

// Sorts the names so listings compare without depending on the order the server sends them.
std::vector<std::string> names(const std::vector<SmbEntry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Each failure, through the pooled read or list, must land in its kind with the right transient
// flag, match the given text where one is set, and not contain the fixture's password.
TEST_F(LiveSmb, FailuresLandInTheirKinds) {
    put("book.epub", pattern(10));
    mkdir("Folder");
    SmbConn wrong_pass = conn;
    wrong_pass.pass = "not-the-password";
    SmbConn nobody = conn;
    nobody.user = "";
    nobody.pass = "";
    nobody.domain = "";
    SmbConn dead = conn;
    // The dead host comes from TEST_DEAD_HOST, an address with nothing listening.
    dead.host = testing::env("TEST_DEAD_HOST");
    SmbConn at_host = conn;
    // An '@' in the host is refused by the UNC check before any connection, so the error is
    // Unreachable and not transient.
    at_host.host = "reader@127.0.0.1";

    enum class Op { Read, List };
    struct Case {
        const char* what;
        SmbConn conn;
        std::string share;
        Op op;
        std::string path;
        Kind kind;
        bool transient;
        std::string text;  // exact when not empty
    };
    const std::string f = folder;
    const Case cases[] = {
        {"wrong password", wrong_pass, share, Op::Read, f + "/book.epub", Kind::AuthFailed, false,
         "ServerError(STATUS_LOGON_FAILURE): Server returned an error message with status: "
         "Logon Failure."},
        {"no credentials, no guest", nobody, share, Op::List, f, Kind::AuthFailed, false, ""},
        {"unknown share", conn, "no-such-share", Op::List, "", Kind::NotFound, false,
         "ServerError(STATUS_BAD_NETWORK_NAME): Server returned an error message with status: "
         "Bad Network Name."},
        {"missing file", conn, share, Op::Read, f + "/missing.epub", Kind::NotFound, false,
         "ServerError(STATUS_OBJECT_NAME_NOT_FOUND): Server returned an error message with "
         "status: Object Name Not Found."},
        {"missing folder", conn, share, Op::List, f + "/Nope", Kind::NotFound, false, ""},
        {"folder read as file", conn, share, Op::Read, f + "/Folder", Kind::Unreachable, false,
         "not a file"},
        {"file listed as folder", conn, share, Op::List, f + "/book.epub", Kind::Unreachable, false,
         "not a directory"},
        {"nothing listening", dead, share, Op::Read, f + "/book.epub", Kind::Unreachable, true,
         "IO Error: Connection refused (os error 111)"},
        {"URL characters in host", at_host, share, Op::List, f, Kind::Unreachable, false,
         "bad UNC \\\\reader@127.0.0.1\\library: character '@' not allowed in host"},
        {"bad name", conn, share, Op::Read, f + "/a*b", Kind::NotFound, false,
         "ServerError(STATUS_OBJECT_NAME_INVALID): Server returned an error message with "
         "status: Object Name Invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<SmbError> error;
        if (c.op == Op::Read) {
            auto got = download_file_bytes(c.conn, c.share, c.path);
            if (!got) error = got.error();
        } else {
            auto got = pooled_list(c.conn, c.share, c.path);
            if (!got) error = got.error();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind) << error->message;
        EXPECT_EQ(is_transient_message(error->message), c.transient) << error->message;
        if (!c.text.empty()) {
            EXPECT_EQ(error->message, c.text);
        }
        EXPECT_EQ(error->message.find(conn.pass), std::string::npos);
    }
}

// Chunks are one mebibyte: 1 byte and exactly 1'048'576 take one, one byte more takes two, and
// 10'485'760 takes ten; each download after the first reuses the pooled session.
TEST_F(LiveSmb, ReadsWholeFilesInMebibyteChunks) {
    struct Case {
        std::size_t size;
        std::uint64_t chunks;
    };
    const Case cases[] = {{1, 1}, {1'048'576, 1}, {1'048'577, 2}, {10'485'760, 10}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes content = pattern(c.size);
        const std::string path = put("f" + std::to_string(c.size), content);
        SharedFetchDiag shared;
        // Draws its session from the shared pool(), fills the returned diagnostics and mirrors
        // them into shared, which must end equal to them.
        PooledDownload got = download_db_bytes_with_progress(conn, share, path, shared);
        ASSERT_TRUE(got.result) << got.result.error().message;
        EXPECT_TRUE(*got.result == content);
        EXPECT_FALSE(got.empty_file);
        EXPECT_EQ(got.diag.bytes, c.size);
        EXPECT_EQ(got.diag.chunks_done, c.chunks);
        EXPECT_EQ(got.diag.chunks_total, c.chunks);
        EXPECT_EQ(got.diag.pooled, std::optional<bool>(!first));  // the first one connects
        EXPECT_EQ(got.diag.evict_n, 0u);
        EXPECT_EQ(shared.snapshot(), got.diag);
        first = false;
    }
    // One session served them all and is idle again.
    EXPECT_EQ(pool().idle_sessions(PoolKey::of(conn, share)).size(), 1u);
}

// A database download refuses an empty file as NotFound on a fresh session, reads no chunks and
// pools nothing; a book download of the same file succeeds with no bytes.
TEST_F(LiveSmb, AnEmptyFileIsNotFoundWithoutAFreshRetry) {
    const std::string path = put("empty.db", {});
    SharedFetchDiag shared;
    PooledDownload got = download_db_bytes_with_progress(conn, share, path, shared);
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error(), (SmbError{Kind::NotFound, "empty file"}));
    EXPECT_TRUE(got.empty_file);
    EXPECT_EQ(got.diag.bytes, 0u);
    EXPECT_EQ(got.diag.pooled, std::optional<bool>(false));
    EXPECT_EQ(got.diag.chunks_total, 0u);
    // The session is not returned after a failure.
    EXPECT_TRUE(pool().idle_sessions(PoolKey::of(conn, share)).empty());
    // A book may be empty: its download is no bytes, not a failure.
    const auto book = download_book_bytes(conn, share, path);
    ASSERT_TRUE(book) << book.error().message;
    EXPECT_TRUE(book->empty());

    // On the backend itself an empty file is a success with 0 of 0 chunks noted at the end.
    SmbNetBackend backend(conn);
    ASSERT_TRUE(backend.connect_share(share));
    // updates counts the notes, which must be exactly one.
    int updates = 0;
    SharedFetchDiag record;
    record.on_update = [&](const SmbFetchDiag&) { ++updates; };
    auto read = backend.read_file_shared_progress(path, &record);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
    EXPECT_EQ(updates, 1);
}

// A 3 MiB file plans three chunks; once chunk 1 is noted the file is cut to 1'572'864 bytes, so
// chunk 2 brings only the remaining 524'288 and the read ends there without error, 2 of 3 chunks
// done.
TEST_F(LiveSmb, AFileTruncatedMidReadEndsWithTheShorterData) {
    const Bytes content = pattern(std::size_t{3} * 1'048'576);
    const std::string path = put("shrinking.db", content);
    SmbNetBackend backend(conn);
    ASSERT_TRUE(backend.connect_share(share));
    SharedFetchDiag record;
    record.on_update = [&](const SmbFetchDiag& d) {
        // local is the share's folder on this machine, so resizing it changes what the server
        // sends.
        if (d.chunks_done == 1) std::filesystem::resize_file(local / "shrinking.db", 1'572'864);
    };
    auto read = backend.read_file_shared_progress(path, &record);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1'572'864u);
    EXPECT_TRUE(std::equal(read->begin(), read->end(), content.begin()));
    EXPECT_EQ(record.snapshot()->chunks_done, 2u);
    EXPECT_EQ(record.snapshot()->chunks_total, 3u);
}

// Names with %, #, +, =, ; and non-ASCII letters, inside a folder whose own name holds a percent
// sequence, must list and read back unchanged.
TEST_F(LiveSmb, NamesWithUrlCharactersReadAndList) {
    const std::vector<std::string> files = {"100% done.txt", "#1 hash.txt", "café é.txt",
                                            "a+b=c;d.txt"};
    mkdir("50%41");
    // Each file gets its own size, 100 + i bytes, so reading one name as another fails the content
    // check.
    for (std::size_t i = 0; i < files.size(); ++i) put("50%41/" + files[i], pattern(100 + i));
    auto listed = pooled_list(conn, share, folder + "/50%41");
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> expected = files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(*listed), expected);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto got = download_file_bytes(conn, share, folder + "/50%41/" + files[i]);
        ASSERT_TRUE(got) << files[i] << ": " << got.error().message;
        EXPECT_TRUE(*got == pattern(100 + i)) << files[i];
    }
}

TEST_F(LiveSmb, ListsEntriesWithSizeTimeAndKind) {
    put("Lib/metadata.db", pattern(4321));
    mkdir("Lib/Author");
    // The second timeval is the modification time, which the listing must report as mtime
    // 1'600'000'123.
    const timeval times[2] = {{1'600'000'000, 0}, {1'600'000'123, 0}};
    ASSERT_EQ(utimes((local / "Lib/metadata.db").c_str(), times), 0);

    SmbNetBackend backend(conn);
    ASSERT_TRUE(backend.connect_share(share));
    // The backend's own listing keeps "." and ".." and takes a trailing slash; pooled_list below
    // drops both dot entries and takes a leading slash.
    auto raw = backend.list_directory(folder + "/Lib/");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(names(*raw), (std::vector<std::string>{".", "..", "Author", "metadata.db"}));

    auto listed = pooled_list(conn, share, "/" + folder + "/Lib");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(names(*listed), (std::vector<std::string>{"Author", "metadata.db"}));
    for (const SmbEntry& e : *listed) {
        if (e.name == "metadata.db") {
            EXPECT_EQ(e.size, 4321u);
            EXPECT_EQ(e.mtime, 1'600'000'123);
            EXPECT_FALSE(e.is_dir);
        } else {
            EXPECT_TRUE(e.is_dir);
        }
    }
    // An empty folder lists as nothing once "." and ".." are dropped.
    mkdir("Empty");
    auto empty = list_dir(conn, share, folder + "/Empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A failed connect_share leaves the earlier share connected and usable; a later login clears it.
TEST_F(LiveSmb, AFailedConnectKeepsTheEarlierShare) {
    mkdir("Kept");
    SmbNetBackend backend(conn);
    ASSERT_TRUE(backend.connect_share(share));
    auto failed = backend.connect_share("no-such-share");
    ASSERT_FALSE(failed);
    EXPECT_EQ(backend.share(), std::optional<std::string>(share));
    EXPECT_TRUE(backend.list_directory(folder));
    // A new log-in forgets the share without sending anything.
    ASSERT_TRUE(backend.login(conn.user, conn.pass, conn.domain));
    EXPECT_EQ(backend.list_directory(folder).error(), "not connected: connect_share first");
}

// Blank or space-padded domains and a WORKGROUP\reader style name must each log in and reach the
// share.
TEST_F(LiveSmb, LoginNameForms) {
    mkdir("Forms");
    struct Case {
        const char* user;
        const char* domain;
    };
    const Case cases[] = {
        {"reader", ""},
        {"reader", "   "},
        {"reader", " WORKGROUP "},
        {"WORKGROUP\\reader", ""},
    };
    for (const Case& c : cases) {
        SmbConn form = conn;
        form.user = c.user;
        form.domain = c.domain;
        SmbNetBackend backend(form);
        SmbClient client(backend);
        ASSERT_TRUE(client.login_params(form.user, form.pass, form.domain));
        auto connected = client.connect_share_retry("pooled", share);
        EXPECT_TRUE(connected) << c.user << "|" << c.domain << ": "
                               << (connected ? "" : connected.error().message);
    }
}

// DenyAllHolder keeps the file open against other opens; a database download reads it three times,
// then reports a sharing violation with no bytes.
TEST_F(LiveSmb, AHeldFileIsReadThreeTimesThenReportedAsASharingViolation) {
    const std::string path = put("held.db", pattern(2000));
    DenyAllHolder holder(conn, share, path);
    ASSERT_TRUE(holder.holding());
    SharedFetchDiag shared;
    PooledDownload got = download_db_bytes_with_progress(conn, share, path, shared);
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().kind, Kind::SharingViolation) << got.result.error().message;
    EXPECT_GE(got.diag.read_ms, 3000u);  // three reads, each followed by its 1 s pause
    EXPECT_EQ(got.diag.bytes, 0u);
    EXPECT_EQ(shared.snapshot()->read_ms, got.diag.read_ms);
}

TEST_F(LiveSmb, AFileReleasedAfterTheFirstReadIsDelivered) {
    const Bytes content = pattern(5000);
    const std::string path = put("released.db", content);
    // Pools a session first so the held file's download reports pooled.
    auto warm = download_file_bytes(conn, share, put("warm.db", pattern(3)));  // pool a session
    ASSERT_TRUE(warm);
    DenyAllHolder holder(conn, share, path);
    ASSERT_TRUE(holder.holding());
    std::thread release([&] {
        // The release comes during the first 1 s pause, so a later read succeeds and read_ms
        // covers at least that pause.
        std::this_thread::sleep_for(400ms);
        holder.release();
    });
    SharedFetchDiag shared;
    PooledDownload got = download_db_bytes_with_progress(conn, share, path, shared);
    release.join();
    ASSERT_TRUE(got.result) << got.result.error().message;
    EXPECT_TRUE(*got.result == content);
    EXPECT_EQ(got.diag.pooled, std::optional<bool>(true));
    EXPECT_GE(got.diag.read_ms, 1000u);
    EXPECT_EQ(pool().idle_sessions(PoolKey::of(conn, share)).size(), 1u);
}

// A job whose caller gave up must not leave its session in the pool, and stops reading.
TEST_F(LiveSmb, AStoppedDownloadPoolsNoSession) {
    const Bytes small = pattern(1000);
    const Bytes big = pattern(std::size_t{5} * 1'048'576);
    const std::string small_path = put("small.db", small);
    const std::string big_path = put("big.db", big);
    const PoolKey key = PoolKey::of(conn, share);
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t stop_at_chunk;  // 0: never stopped
        bool delivered;
        std::uint64_t chunks_done;
        std::size_t idle_after;
    };
    // A one-chunk file stopped after its chunk is still delivered but its session is not returned;
    // a five-chunk file stopped at chunk 2 ends with kAbandoned after 2 of 5 chunks.
    const Case cases[] = {
        {"not stopped", small_path, 0, true, 1, 1},
        {"stopped after the last chunk, before check-in", small_path, 1, true, 1, 0},
        {"stopped during a multi-chunk read", big_path, 2, false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own pool, so idle counts do not mix with the shared pool or with other
        // cases.
        SessionPool sessions;
        std::stop_source stop;
        SharedFetchDiag shared;
        shared.on_update = [&](const SmbFetchDiag& d) {
            if (c.stop_at_chunk != 0 && d.chunks_done == c.stop_at_chunk) stop.request_stop();
        };
        PooledDownload got =
            pooled_download_diag(conn, share, c.path, &shared, stop.get_token(), sessions);
        EXPECT_EQ(got.result.has_value(), c.delivered);
        if (!c.delivered) {
            EXPECT_EQ(got.result.error().message, kAbandoned);
            // A stopped read still reports the five chunks it planned.
            EXPECT_EQ(got.diag.chunks_total, 5u);
        }
        EXPECT_EQ(got.diag.chunks_done, c.chunks_done);
        EXPECT_EQ(sessions.idle_sessions(key).size(), c.idle_after);
    }
}

// With a stop requested up front, both download and list give kAbandoned without taking a session:
// pooled stays unset and the same idle session remains.
TEST_F(LiveSmb, AJobStoppedBeforeItStartsLeavesThePoolAlone) {
    const std::string path = put("a.db", pattern(10));
    SessionPool sessions;
    const PoolKey key = PoolKey::of(conn, share);
    // A default stop token never asks to stop; this leaves one idle session to watch.
    ASSERT_TRUE(pooled_list(conn, share, folder, {}, sessions));  // one idle session
    const SmbNetBackend* idle = sessions.idle_sessions(key).at(0);
    std::stop_source stop;
    stop.request_stop();

    PooledDownload got =
        pooled_download_diag(conn, share, path, nullptr, stop.get_token(), sessions);
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().message, kAbandoned);
    EXPECT_EQ(got.diag.pooled, std::nullopt);
    auto listed = pooled_list(conn, share, folder, stop.get_token(), sessions);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, kAbandoned);
    EXPECT_EQ(sessions.idle_sessions(key), std::vector<const SmbNetBackend*>{idle});
}

// Four threads each download and list three times, 24 successes in all; the shared pool must end
// with no more idle sessions than threads.
TEST_F(LiveSmb, ThreadsShareThePoolSafely) {
    const Bytes content = pattern(3 * 1'048'576 + 17);
    const std::string path = put("many.db", content);
    std::vector<std::thread> threads;
    threads.reserve(4);
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                auto got = download_file_bytes(conn, share, path);
                if (got && *got == content) ++good;
                if (pooled_list(conn, share, folder)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 24);
    EXPECT_LE(pool().idle_sessions(PoolKey::of(conn, share)).size(), 4u);
}

// A load that timed out goes on in a thread of its own, and the process may end while that
// thread is inside the library. Ending must neither crash in the library's own clean-up nor
// change the exit status. Each round exits at another point of the thread's work.
[[noreturn]] void exit_while_listing(const SmbConn& conn, const std::string& share,
                                     const std::string& folder, std::chrono::microseconds after) {
    // rounds counts finished connect-and-list cycles; the exit waits for the first, then sleeps
    // after, landing somewhere in a later cycle.
    std::atomic<int> rounds{0};
    std::thread([&] {
        for (;;) {
            SmbNetBackend backend(conn);
            // A fresh backend each cycle, so the thread may be connecting, listing or dropping a
            // session when exit runs; a failed connect skips the listing.
            if (backend.connect_share(share)) (void)backend.list_directory(folder);
            ++rounds;
        }
    }).detach();
    while (rounds.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(after);
    std::exit(3);
}

// Twelve rounds exit from 0 to 18'700 µs after the first cycle in steps of 1'700 µs; any output is
// accepted, and only status 3 is required.
TEST_F(LiveSmb, TheProcessEndsCleanlyWhileAnotherThreadIsInTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("book.epub", pattern(10));
    for (int round = 0; round < 12; ++round) {
        const std::chrono::microseconds after(round * 1700);
        EXPECT_EXIT(exit_while_listing(conn, share, folder, after), ::testing::ExitedWithCode(3),
                    "")
            << "exit " << after.count() << " µs after the first listing";
    }
}

}  // namespace
}  // namespace tomekeep_core::smb
