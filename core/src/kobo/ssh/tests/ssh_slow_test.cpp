// The two deadlines of a call with T = 1: the connection step ends at T + 5 s, a missing
// marker at T + 10 s after writing starts. The waits run side by side to keep this short.
#include <future>
#include <vector>

#include "kobo/ssh/ssh.h"
#include "testing/kobo_peer.h"

namespace tomekeep_core::kobo::ssh {
namespace {

using tomekeep_testing::env;
using tomekeep_testing::PeerTest;
using Clock = std::chrono::steady_clock;

// A call's result and its wall-clock time in seconds.
struct Timed {
    SshResult result;
    double secs;
};

// T = 1 for every call, so the connection step ends by 6 s and a missing marker by 11 s after
// writing starts.
Timed timed_call(const std::string& address, const std::string& block) {
    const auto start = Clock::now();
    SshResult r = ssh_sync(SshAuth{SshAuth::Key{env("TEST_KOBO_KEY")}}, address, block, 1);
    return Timed{r, std::chrono::duration<double>(Clock::now() - start).count()};
}

class SshDeadline : public PeerTest {};

TEST_F(SshDeadline, ConnectAndOutputDeadlines) {
    const std::string kobo = env("TEST_KOBO_HOST");
    // The four calls run in parallel, so the test waits about as long as the slowest one rather
    // than the sum.
    auto silent = std::async(std::launch::async, timed_call, env("TEST_SILENT_HOST"), "echo hi");
    auto sleeping = std::async(std::launch::async, timed_call, kobo, "sleep 60");
    auto open_quote = std::async(std::launch::async, timed_call, kobo, "echo 'open");
    auto exiting = std::async(std::launch::async, timed_call, kobo, "echo before; exit 0");

    // A refused connection fails at once, well under the 6 s connection deadline.
    const Timed refused = timed_call(env("TEST_DEAD_HOST"), "echo hi");
    EXPECT_EQ(refused.result.code, -1);
    EXPECT_TRUE(refused.result.output.starts_with("ssh connect failed: ")) << refused.result.output;
    EXPECT_LT(refused.secs, 2.0);

    const Timed s = silent.get();
    EXPECT_EQ(s.result.output, "ssh connect timed out");
    EXPECT_EQ(s.result.code, -1);
    // The silent host's call must end between T + 5 = 6 s and 9 s.
    EXPECT_GE(s.secs, 6.0);
    EXPECT_LT(s.secs, 9.0);

    struct Expect {
        const char* name;
        Timed got;
        std::string output;
    };
    // None of these prints the marker: sleep outlives the limit, an open quote leaves the shell
    // waiting for more input, and exit ends the shell before the marker block runs.
    const Expect cases[] = {
        {"sleep 60", sleeping.get(), "\n(timed out)"},
        {"open quote", open_quote.get(), "\n(timed out)"},
        {"exit 0", exiting.get(), "before\n(timed out)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.result.code, 124) << c.name;
        EXPECT_EQ(c.got.result.output, c.output) << c.name;
        // At least T + 10 = 11 s from the start, since the output deadline counts from when
        // writing starts, after connecting; 15 s leaves slack.
        EXPECT_GE(c.got.secs, 11.0) << c.name;
        EXPECT_LT(c.got.secs, 15.0) << c.name;
    }
}

}  // namespace
}  // namespace tomekeep_core::kobo::ssh
