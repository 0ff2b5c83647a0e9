// Connections that break in the middle of a piece: the partial file keeps exactly its whole
// pieces, the answer says the next copy resumes, and the next copy is byte-identical. The
// copies go to [::1], whose sessions are this test's own (RESOURCE_LOCK sshd).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kobo/sync/sync_internal.h"
#include "kobo/sync/tests/device_sessions.h"
#include "testing/files.h"
#include "testing/kobo_peer.h"

namespace tomekeep_core::kobo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tomekeep_testing::read_file;

constexpr std::uint64_t kBook = 5'000'000;
constexpr std::uint64_t kTwoPieces = 2 * kPieceBytes;

class BrokenPiece : public tomekeep_testing::OnboardTest {
protected:
    void SetUp() override {
        OnboardTest::SetUp();
        if (IsSkipped()) return;
        folder_ = own_folder("tk-sync-slow-");
        dest_ = "/mnt/onboard/" + folder_ + "/Cut - Writer.kepub.epub";
        book_ = tomekeep_testing::random_bytes(kBook, 77);
    }
    void TearDown() override {
        set_piece_call_secs(kPieceCallSecs);
        OnboardTest::TearDown();
    }
    std::optional<SyncError> push() {
        return push_bytes("[::1]", ssh::SshAuth{ssh::SshAuth::Password{kobo_.pass}}, dest_, book_);
    }
    fs::path part() const { return on_host(dest_ + ".part"); }

    // Waits until two pieces are confirmed, then for the session of the third piece's
    // connection (one that did not exist at that moment) and its shell.
    static std::pair<int, int> third_piece_session() {
        // Sessions seen while fewer pieces were confirmed belong to the earlier pieces: the
        // third piece connects only after the second is counted.
        std::set<int> before;
        while (true) {
            const std::set<int> now = testing::v6_sessions();
            if (progress() == std::pair<std::uint64_t, std::uint64_t>{kTwoPieces, kBook}) break;
            before.insert(now.begin(), now.end());
        }
        for (int i = 0; i < 5000; ++i) {
            for (int pid : testing::v6_sessions()) {
                if (before.contains(pid)) continue;
                if (int sh = testing::child_named(pid, "sh")) return {pid, sh};
            }
            std::this_thread::sleep_for(1ms);
        }
        return {0, 0};
    }

    // Once the broken session's shell is gone, a copy with the usual piece time-out resumes
    // from the two whole pieces and ends with the book's bytes.
    void expect_resumes_to_the_same_bytes(int shell) {
        // The shell may still be reading its last bytes.
        for (int i = 0; i < 200 && ::kill(shell, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
        set_piece_call_secs(kPieceCallSecs);
        EXPECT_EQ(fs::file_size(part()), kTwoPieces);
        ASSERT_FALSE(push().has_value());
        EXPECT_TRUE(read_file(on_host(dest_)) == std::string(book_.begin(), book_.end()));
    }

    std::string folder_, dest_;
    Bytes book_;
};

// The transport waits for the exit marker until its deadline even when the connection is
// gone, so the piece time-out is shortened here (the export's own is tried in ffi).
TEST_F(BrokenPiece, ConnectionCutInsideThePieceAppendsNothing) {
    set_piece_call_secs(2);
    set_progress(0, 0);
    std::pair<int, int> session;
    std::thread cutter([&] {
        session = third_piece_session();
        if (session.first == 0) return;
        // Hold the shell inside the here-document, cut the connection, let the shell read
        // what it has: it meets the end of its input inside the piece.
        ::kill(session.second, SIGSTOP);
        std::this_thread::sleep_for(200ms);
        ::kill(session.first, SIGKILL);
        ::kill(session.second, SIGCONT);
    });
    const auto error = push();
    cutter.join();
    ASSERT_NE(session.first, 0) << "no session of the third piece";
    ASSERT_TRUE(error.has_value());
    const std::string message = error->message();
    EXPECT_TRUE(message.starts_with("Sync failed: ")) << message;
    EXPECT_TRUE(
        message.ends_with("(chunk timed out at 2097152/5000000 bytes \u2014 retry resumes)") ||
        message.ends_with("\u2014 retry resumes (2097152/5000000 done)"))
        << message;
    EXPECT_EQ(progress(), (std::pair<std::uint64_t, std::uint64_t>{kTwoPieces, kBook}));
    expect_resumes_to_the_same_bytes(session.second);
}

TEST_F(BrokenPiece, SilentDeviceAfterThePieceWasSentTimesOut) {
    set_piece_call_secs(1);
    set_progress(0, 0);
    std::pair<int, int> session;
    std::thread staller([&] {
        session = third_piece_session();
        // The device stops answering; the client's bytes sit in buffers.
        if (session.first != 0) ::kill(session.first, SIGSTOP);
    });
    const auto error = push();
    staller.join();
    ASSERT_NE(session.first, 0) << "no session of the third piece";
    ::kill(session.first, SIGKILL);
    ::kill(session.first, SIGCONT);
    ASSERT_TRUE(error.has_value());
    const std::string message = error->message();
    EXPECT_TRUE(message.starts_with("Sync failed: ")) << message;
    EXPECT_TRUE(
        message.ends_with("(chunk timed out at 2097152/5000000 bytes \u2014 retry resumes)"))
        << message;
    EXPECT_EQ(progress(), (std::pair<std::uint64_t, std::uint64_t>{kTwoPieces, kBook}));
    expect_resumes_to_the_same_bytes(session.second);
}

}  // namespace
}  // namespace tomekeep_core::kobo::sync
