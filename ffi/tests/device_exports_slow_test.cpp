// A sync whose connection is cut inside its third piece, through the export with its own
// piece time-out: the transport waits for the exit marker until the piece's deadline (130 s),
// the answer says the next sync resumes, and it does, to the same bytes. The sync goes to
// [::1], whose sessions are this test's own (RESOURCE_LOCK sshd).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kobo/sync/tests/device_sessions.h"
#include "test_support.h"
#include "testing/files.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sessions = tomekeep_core::kobo::sync::testing;

using tomekeep_testing::read_file;

std::pair<std::uint64_t, std::uint64_t> polled() {
    const json p = json::parse(take(tomekeep_kobo_progress())).at("ok");
    return {p.at("done").get<std::uint64_t>(), p.at("total").get<std::uint64_t>()};
}

TEST(DeviceExportsSlow, CutInsideThirdPieceWaitsItsDeadlineThenResumes) {
    TOMEKEEP_SKIP_WITHOUT_PEERS();
    const PrivateHome home;
    const OpenFolder lib_dir("ffi-device-slow");
    const std::string& lib = lib_dir.str();
    const std::string author = "Slow" + std::to_string(::getpid());
    const std::string book = tomekeep_testing::random_bytes<std::string>(5'000'000, 5);
    make_library(lib, json{{"books",
                            {{{"id", 3},
                              {"title", "Cut"},
                              {"authors", {"Tk " + author}},
                              {"formats", {{{"format", "EPUB"}, {"content", book}}}}}}}});
    json req = {{"ip", "[::1]"}, {"password", env("TEST_KOBO_PASS")}, {"book_id", 3}};
    req.update(json::parse(local_cfg(lib)));
    const fs::path folder = fs::path(env("TEST_KOBO_ONBOARD")) / (author + ", Tk");
    const fs::path dest = folder / ("Cut - Tk " + author + ".kepub.epub");

    std::pair<int, int> session{0, 0};
    std::thread cutter([&] {
        std::set<int> before;
        while (true) {
            const std::set<int> now = sessions::v6_sessions();
            if (polled() == std::pair<std::uint64_t, std::uint64_t>{2'097'152, 5'000'000}) break;
            before.insert(now.begin(), now.end());
        }
        for (int i = 0; i < 5000 && session.first == 0; ++i) {
            for (int pid : sessions::v6_sessions()) {
                if (before.contains(pid)) continue;
                if (int sh = sessions::child_named(pid, "sh")) session = {pid, sh};
            }
            std::this_thread::sleep_for(1ms);
        }
        if (session.first == 0) return;
        ::kill(session.second, SIGSTOP);
        std::this_thread::sleep_for(200ms);
        ::kill(session.first, SIGKILL);
        ::kill(session.second, SIGCONT);
    });
    const auto start = std::chrono::steady_clock::now();
    const json failed = json::parse(take(tomekeep_kobo_sync(req.dump().c_str()))).at("ok");
    const auto waited = std::chrono::steady_clock::now() - start;
    cutter.join();
    ASSERT_NE(session.first, 0) << "no session of the third piece";
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_EQ(failed.at("code"), 1);
    const std::string message = failed.at("message");
    EXPECT_TRUE(message.starts_with("Sync failed: ")) << message;
    EXPECT_TRUE(
        message.ends_with("(chunk timed out at 2097152/5000000 bytes \u2014 retry resumes)"))
        << message;
    EXPECT_GE(waited, 129s);
    EXPECT_EQ(polled(), (std::pair<std::uint64_t, std::uint64_t>{2'097'152, 5'000'000}));
    EXPECT_EQ(fs::file_size(dest.string() + ".part"), 2'097'152u);

    const json opened = json::parse(take(tomekeep_kobo_sync(req.dump().c_str()))).at("ok");
    EXPECT_EQ(opened.at("status"), "opened") << opened;
    EXPECT_TRUE(read_file(dest) == book);
    fs::remove_all(folder);
}

}  // namespace
