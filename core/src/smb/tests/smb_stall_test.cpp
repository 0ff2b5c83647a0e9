// Servers that stop answering: chunk time-outs, the fresh-session retry and the library's own
// connection time-out. Each case waits out at least one 10 s limit.
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "live_smb.h"
#include "smb/chunked_read.h"
#include "smb/pool_internal.h"

namespace tomekeep_core::smb {
namespace {

using Kind = SmbError::Kind;
using testing::LiveSmb;
using testing::pattern;
using tomekeep_testing::StoppedSmbd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTenMiB = 10'485'760;

TEST_F(LiveSmb, AChunkThatStallsTimesOutWithItsPlaceInTheFile) {
    const std::string path = put("stall.db", pattern(kTenMiB));
    StoppedSmbd server;
    SharedFetchDiag record;
    record.on_update = [&](const SmbFetchDiag& d) {
        if (d.chunks_done == 2) server.stop();  // the third chunk's request meets silence
    };
    auto backend = std::make_unique<SmbNetBackend>(conn);
    ASSERT_TRUE(backend->connect_share(share));
    auto read = backend->read_file_shared_progress(path, &record);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "chunk read timed out after 10s (chunk 3/10, 10485760 bytes)");
    EXPECT_EQ(record.snapshot()->chunks_done, 2u);
    EXPECT_EQ(record.snapshot()->chunks_total, 10u);

    // Dropping the session while the server is still silent must not wait on the dead link
    // (the library alone would block for its whole time-out, holding every SMB call up).
    const auto start = Clock::now();
    backend.reset();
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(LiveSmb, AStalledDownloadIsRetriedOnAFreshSession) {
    const Bytes content = pattern(kTenMiB);
    const std::string path = put("resume.db", content);
    ASSERT_TRUE(download_file_bytes(conn, share, put("warm.db", pattern(9))));  // pooled session
    StoppedSmbd server;
    std::thread resumer;
    SharedFetchDiag shared;
    shared.on_update = [&](const SmbFetchDiag& d) {
        if (d.chunks_done == 2 && !resumer.joinable()) {
            server.stop();
            resumer = std::thread([&] {
                std::this_thread::sleep_for(11s);  // past the chunk limit
                server.resume();
            });
        }
    };
    PooledDownload got = download_db_bytes_with_progress(conn, share, path, shared);
    if (resumer.joinable()) resumer.join();
    ASSERT_TRUE(got.result) << got.result.error().message;
    EXPECT_TRUE(*got.result == content);
    EXPECT_EQ(got.diag.pooled, std::optional<bool>(false));
    EXPECT_EQ(got.diag.bytes, kTenMiB);
    EXPECT_EQ(got.diag.chunks_done, 10u);
    EXPECT_EQ(pool().idle_sessions(PoolKey::of(conn, share)).size(), 1u);
}

TEST_F(LiveSmb, AServerStoppedBetweenDownloadsKeepsTheFirstFailure) {
    const std::string path = put("between.db", pattern(1000));
    ASSERT_TRUE(download_file_bytes(conn, share, path));
    StoppedSmbd server;
    server.stop();
    SharedFetchDiag shared;
    PooledDownload got = download_db_bytes_with_progress(conn, share, path, shared);
    server.resume();
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().kind, Kind::Unreachable);
    // The pooled session's failure, not the fresh connection's that followed it.
    EXPECT_EQ(got.result.error().message, "Operation timed out: open, took >10s");
    EXPECT_EQ(got.diag.pooled, std::optional<bool>(true));
    EXPECT_EQ(shared.snapshot()->pooled, std::optional<bool>(true));
    EXPECT_TRUE(pool().idle_sessions(PoolKey::of(conn, share)).empty());
}

TEST_F(LiveSmb, ASilentServerTimesOutTwice) {
    // Accepts TCP connections (the kernel completes the handshake) and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(445);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);

    SmbConn silent = conn;
    silent.host = "127.0.0.3";
    const auto start = Clock::now();
    auto got = pooled_list(silent, share, "");
    const auto took = Clock::now() - start;
    close(listener);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Unreachable);
    EXPECT_TRUE(is_transient_message(got.error().message)) << got.error().message;
    EXPECT_EQ(got.error().message.find("STATUS_"), std::string::npos);
    EXPECT_GE(took, 20s);  // two attempts, each waiting out the 10 s limit
}

}  // namespace
}  // namespace tomekeep_core::smb
