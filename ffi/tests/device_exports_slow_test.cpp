// Device calls that take their deadlines. A sync whose connection is cut inside its third
// piece, through the export with its own piece time-out: the transport waits for the exit
// marker until the piece's deadline (130 s), the answer says the next sync resumes, and it
// does, to the same bytes. A command that never stops printing: the answer comes by its
// deadline, within the output bound. Both go to [::1], whose sessions and traffic shaping
// are this test's own (RESOURCE_LOCK sshd).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kobo/ssh/ssh.h"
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

    // The link shaped so that the third piece takes over a second to arrive: the cutter finds
    // its shell long before the piece is written, however loaded the machine.
    const std::string shape = "sh " + env("TEST_KOBO_SHAPE");
    ASSERT_EQ(std::system((shape + " 8mbit >/dev/null 2>&1").c_str()), 0);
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
    std::system((shape + " off >/dev/null 2>&1").c_str());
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

// `yes` with each time limit (absent: 10 s), each row with the one ending it must reach
// whatever the machine's speed:
// - shaped rows: the device sends as fast as its link lets it, and the link is shaped so
//   that even the whole time up to the deadline cannot carry the output bound; the answer
//   is "timed out" after T + 10 s, and the output shows the shaping held (no more bytes
//   per second than the rate). A reader that let the stream keep it from its deadline would
//   end on the bound instead, or much later.
// - the unshaped row: a limit long enough for the slowest machine to receive more than the
//   bound, which ends the call ("output too large") as soon as it is passed.
// The peak memory the call may add: the output kept (at most the bound) and the answer's
// JSON text written from it, which holds the output once more with its escapes; a margin
// for the connection's own buffers on top.
TEST(DeviceExportsSlow, EndlessOutputEndsByItsDeadlineWithinTheBound) {
    TOMEKEEP_SKIP_WITHOUT_PEERS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    namespace ssh = tomekeep_core::kobo::ssh;
#if defined(__SANITIZE_ADDRESS__)
    // ASan keeps freed blocks aside (up to 256 MiB): every packet buffer the SSH library
    // freed counts.
    constexpr long kMarginKib = 384L * 1024;
#else
    constexpr long kMarginKib = 16L * 1024;
#endif
    // The transport's own time of the output phase (opening the shell, the output, keeping
    // what came) may pass its deadline by this on a loaded machine: far less than a reader
    // that ignored its deadline would take to reach the bound on these links. Connecting
    // comes before it, and writing the answer after it takes time in proportion to the
    // output (seconds for tens of MB in a sanitizer's build).
    constexpr double kLateSecs = 5;
    // What a shaped link may pass beyond its rate: the shaper's burst and the one packet it
    // lets through on credit.
    constexpr double kRateSlackBytes = 256.0 * 1024;
    const PrivateHome home;
    enum class Ending { TimedOut, TooLarge };
    struct Case {
        const char* name;
        json limit;            // "timeout_secs", or null for none
        int secs;              // the limit it stands for
        const char* rate;      // the device's traffic shaped to this (tc units), or unshaped
        double bytes_per_sec;  // that rate
        Ending ending;
    };
    // 16mbit for the 25 s of the longest shaped row is 50 MB, well below the 64 MiB bound.
    const Case cases[] = {
        {"absent", nullptr, 10, "16mbit", 2e6, Ending::TimedOut},
        {"0", 0, 0, "16mbit", 2e6, Ending::TimedOut},
        {"1", 1, 1, "16mbit", 2e6, Ending::TimedOut},
        {"3", 3, 3, "16mbit", 2e6, Ending::TimedOut},
        {"1, a Kobo's Wi-Fi", 1, 1, "4mbit", 5e5, Ending::TimedOut},
        // 64 MiB in 130 s needs half a megabyte a second, a small part of any machine's.
        {"120, unshaped", 120, 120, nullptr, 0, Ending::TooLarge},
    };
    const std::string shape = "sh " + env("TEST_KOBO_SHAPE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rate != nullptr) {
            ASSERT_EQ(std::system((shape + " " + c.rate + " >/dev/null 2>&1").c_str()), 0);
        }
        const auto call = [&] {
            json req = {{"ip", env("TEST_KOBO_HOST6")},
                        {"password", env("TEST_KOBO_PASS")},
                        {"cmd", "yes"}};
            if (!c.limit.is_null()) req["timeout_secs"] = c.limit;
            const long before = peak_rss_kib();
            const auto start = std::chrono::steady_clock::now();
            char* envelope = tomekeep_kobo_ssh(req.dump().c_str());
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const long grown = peak_rss_kib() - before;
            const double output_secs =
                json::parse(take(tomekeep_kobo_progress())).at("ok").value("t_xfer_ms", 0.0) / 1000;
            const long envelope_kib = envelope == nullptr ? 0 : long(std::strlen(envelope) / 1024);
            const json answer = json::parse(take(envelope)).value("ok", json::object());
            const int code = answer.value("code", 0);
            const std::string output = answer.value("output", "");
            const double deadline = c.secs + 10;
            bool ended = false;
            bool in_time = false;
            long may_take_kib = kMarginKib;
            if (c.ending == Ending::TimedOut) {
                ended = code == 124 && output.starts_with("y\ny\n") &&
                        output.ends_with("y\n(timed out)") &&
                        double(output.size()) <= c.bytes_per_sec * secs + kRateSlackBytes;
                in_time = output_secs >= deadline && output_secs < deadline + kLateSecs;
                may_take_kib += long(output.size() / 1024) + envelope_kib;
            } else {
                ended = code == -1 && output == ssh::kOutputTooLarge;
                in_time = output_secs < deadline + kLateSecs;
                may_take_kib += long(ssh::kMaxOutputBytes / 1024);
            }
            std::fprintf(stderr,
                         "code %d after %.1f s (output phase %.1f s), %zu bytes of output (%.0f "
                         "per s), peak +%ld KiB of %ld\n",
                         code, secs, output_secs, output.size(), double(output.size()) / secs,
                         grown, may_take_kib);
            return ended && in_time && grown < may_take_kib;
        };
        // The alarm only ends a call that never returns; reading the answer's tens of MB of
        // JSON here takes a while in a sanitizer's build.
        EXPECT_ENDS_HOLDING(static_cast<unsigned>(c.secs) + 10 + 120, call);
        if (c.rate != nullptr) std::system((shape + " off >/dev/null 2>&1").c_str());
    }
}

}  // namespace
