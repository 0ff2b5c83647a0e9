// Shell calls against the stand-in Kobo (127.0.0.2): output and codes of blocks, phase
// timers, and every key type as the request's key.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "kobo/ssh/ssh_internal.h"
#include "testing/files.h"
#include "testing/kobo_peer.h"

namespace tomekeep_core::kobo::ssh {
namespace {

using tomekeep_testing::env;
using tomekeep_testing::PeerTest;

// Calls the primary test device with the key named by TEST_KOBO_KEY.
class SshRunner : public PeerTest {
protected:
    std::string host() const { return env("TEST_KOBO_HOST"); }
    SshAuth key_auth() const { return SshAuth{SshAuth::Key{env("TEST_KOBO_KEY")}}; }
};

TEST_F(SshRunner, BlocksGiveOutputAndStatus) {
    // 32768 lines of 64 bytes (63 characters and a line feed) make 2 MiB of here-document text,
    // sent as one block and read back.
    std::string big;
    for (int i = 0; i < 32768; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        // resize pads with 'x' or cuts to 63, so every line has the same length whatever the digit
        // count of i.
        line.resize(63, 'x');
        big += line + "\n";
    }
    // A MiB of bytes, mostly not UTF-8, read in many pieces: the text is the one the whole
    // output decodes to at once.
    const std::string noise = tomekeep_testing::random_bytes<std::string>(1 << 20, 3);
    // The pid in the name keeps concurrent runs from sharing one file.
    const std::string noise_name = "tk-noise-" + std::to_string(::getpid());
    tomekeep_testing::write_file(std::filesystem::path(env("TEST_KOBO_TMP")) / noise_name, noise,
                                 0644);
    // The expected text comes from split_trailer on the whole noise plus a marker line, the result
    // of decoding it in one piece; the call's output must equal it although it arrives in many
    // reads.
    const std::string noise_text =
        split_trailer(noise + "\nKOBO_EXIT_1_1:0", "KOBO_EXIT_1_1")->first;
    struct Case {
        std::vector<std::string> blocks;
        std::string output;
        std::int32_t code;
    };
    // Rows show that CR LF and trailing blank lines collapse, a shell status of 124 comes back as
    // 124, no blocks still give status 0, a UTF-8 character split by a one-second pause is joined,
    // and standard error is left out.
    const std::vector<Case> cases = {
        {{"echo hi"}, "hi", 0},
        {{"printf 'a\\r\\nb\\r\\n\\r\\n'"}, "a\nb", 0},
        {{"echo x; (exit 3)"}, "x", 3},
        {{"false", "echo later"}, "later", 0},  // an earlier failure does not stop later blocks
        {{"echo y; (exit 124)"}, "y", 124},
        {{"printf abc"}, "abc", 0},
        {{}, "", 0},
        {{"printf '\\303'; sleep 1; printf '\\251\\n'"}, "\xC3\xA9", 0},
        {{"echo err >&2; echo out"}, "out", 0},
        {{"cat <<'END'\n" + big + "END"}, big.substr(0, big.size() - 1), 0},
        {{"cat /tmp/" + noise_name}, noise_text, 0},
    };
    for (const auto& c : cases) {
        // A 20 s limit gives the 2 MiB here-document and the 1 MiB noise a 30 s output phase.
        SshResult r = run_shell_blocks(key_auth(), host(), c.blocks, 20);
        EXPECT_EQ(r.code, c.code) << (c.blocks.empty() ? "(none)" : c.blocks[0].substr(0, 60))
                                  << "\n"
                                  << r.output.substr(0, 200);
        // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints a size and the first 200 bytes
        // instead of both multi-MiB strings.
        EXPECT_TRUE(r.output == c.output)
            << (c.blocks.empty() ? "(none)" : c.blocks[0].substr(0, 60)) << "\ngot "
            << r.output.size() << " bytes: " << r.output.substr(0, 200);
    }
    std::filesystem::remove(std::filesystem::path(env("TEST_KOBO_TMP")) / noise_name);
}

// The fake lines are built like the call's own marker from the pid and marker_count(); a marker
// with ":x" or with no colon does not end the read, and the real status 5 does.
TEST_F(SshRunner, FakeMarkerBeforeTheRealOne) {
    const std::string marker =
        "KOBO_EXIT_" + std::to_string(::getpid()) + "_" + std::to_string(marker_count());
    SshResult r = ssh_sync(key_auth(), host(),
                           "echo " + marker + ":x; echo " + marker + "; echo real; (exit 5)", 10);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.output, marker + ":x\n" + marker + "\nreal");
}

// Success moves every phase timer; a refused password leaves the transfer timer at zero, since
// that phase starts only after authentication.
TEST_F(SshRunner, TimersOfSuccessAndRefusal) {
    reset_phase_ms();
    SshResult ok = ssh_sync(key_auth(), host(), "echo ok", 10);
    ASSERT_EQ(ok.code, 0) << ok.output;
    PhaseTimes t = phase_ms();
    EXPECT_GT(t.connect_ms, 0u);
    EXPECT_GT(t.auth_ms, 0u);
    EXPECT_GT(t.xfer_ms, 0u);

    reset_phase_ms();
    const std::string password = env("TEST_KOBO_PASS") + "-wrong";
    SshResult refused = ssh_sync(SshAuth{SshAuth::Password{password}}, host(), "echo ok", 10);
    EXPECT_EQ(refused.code, 255);
    // The refusal text must not echo the password that was sent.
    EXPECT_EQ(refused.output.find(password), std::string::npos);
    t = phase_ms();
    EXPECT_GT(t.connect_ms, 0u);
    EXPECT_GT(t.auth_ms, 0u);
    EXPECT_EQ(t.xfer_ms, 0u);
}

TEST_F(SshRunner, PasswordLogin) {
    SshResult r =
        ssh_sync(SshAuth{SshAuth::Password{env("TEST_KOBO_PASS")}}, host(), "echo $HOME", 10);
    EXPECT_EQ(r.code, 0);
    // The login is root, whose home is /root.
    EXPECT_EQ(r.output, "/root");
}

TEST_F(SshRunner, EveryKeyTypeLogsIn) {
    for (const char* name : {"kobo_ed25519", "kobo_rsa", "kobo_ecdsa"}) {
        SshResult r = ssh_sync(SshAuth{SshAuth::Key{key(name)}}, host(), "echo ok", 10);
        EXPECT_EQ(r.code, 0) << name << ": " << r.output;
        EXPECT_EQ(r.output, "ok") << name;
    }
}

// A bad address ends before a marker is handed out, so three calls advance the counter by two.
TEST_F(SshRunner, MarkersAreNumberedPerCall) {
    const std::uint64_t before = marker_count();
    EXPECT_EQ(ssh_sync(key_auth(), host(), "true", 10).code, 0);
    EXPECT_EQ(ssh_sync(key_auth(), "bad", "true", 10).code, -1);  // ends before the marker step
    EXPECT_EQ(ssh_sync(key_auth(), host(), "true", 10).code, 0);
    EXPECT_EQ(marker_count(), before + 2);
}

TEST_F(SshRunner, HugeLimitMeansNoLimit) {
    // A limit far beyond the clock's range must neither overflow nor expire at once.
    SshResult r = ssh_sync(SshAuth{SshAuth::Key{env("TEST_KOBO_KEY")}}, env("TEST_KOBO_HOST"),
                           "echo ok", std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, "ok");
}

}  // namespace
}  // namespace tomekeep_core::kobo::ssh
