#pragma once
// The real peers that tools/with-test-peers.sh starts beside the tests (an smbd, and an sshd
// standing in for a Kobo), as the tests see them through the TEST_* variables it exports:
// whether they are there, how to reach them, and folders of one test on their storage.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tomekeep_testing {

// Whether this process runs under tools/with-test-peers.sh.
inline bool have_peers() { return !env("TEST_PEERS").empty(); }

inline constexpr std::string_view kNoPeers =
    "needs the SMB and SSH test peers: run under tools/with-test-peers.sh (TEST_PEERS is unset)";

// Skips the calling test when the peers are not there. A macro because GTEST_SKIP() returns
// from the function it stands in: the test body or the fixture's SetUp().
#define TOMEKEEP_SKIP_WITHOUT_PEERS() \
    if (!::tomekeep_testing::have_peers()) GTEST_SKIP() << ::tomekeep_testing::kNoPeers

// The first smbd: where it listens, the share's account, and where this host sees the share.
struct SmbPeer {
    std::string host = env("TEST_SMB_HOST");
    std::string share = env("TEST_SMB_SHARE");
    std::string user = env("TEST_SMB_USER");
    std::string pass = env("TEST_SMB_PASS");
    std::string domain = env("TEST_SMB_DOMAIN");
    std::filesystem::path dir = env("TEST_SMB_DIR");
};

// A folder of one test in the share, removed with everything in it when the object goes.
class ShareFolder {
public:
    explicit ShareFolder(std::string_view prefix = "t") : dir_(prefix, SmbPeer{}.dir) {
        dir_.let_others_read();
    }

    // The folder as this process sees it.
    const std::filesystem::path& path() const { return dir_.path(); }
    const std::string& str() const { return dir_.str(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
    // Its name inside the share.
    std::string name() const { return dir_.path().filename().string(); }

private:
    TempDir dir_;
};

// Stops the first smbd's whole process group (SIGSTOP), which is how a hung NAS looks to a
// client: its connections stay open and nothing answers. Resumed when the object goes, failed
// assertions included, so that no later test meets a stopped server.
class StoppedSmbd {
public:
    StoppedSmbd() = default;
    ~StoppedSmbd() { resume(); }
    StoppedSmbd(const StoppedSmbd&) = delete;
    StoppedSmbd& operator=(const StoppedSmbd&) = delete;

    // Whether the server is stopped now; false when $TEST_SMBD_PGID names no process group.
    bool stop() {
        const pid_t group = static_cast<pid_t>(std::atol(env("TEST_SMBD_PGID").c_str()));
        if (!stopped() && group > 0 && ::kill(-group, SIGSTOP) == 0) group_ = group;
        return stopped();
    }
    void resume() {
        if (stopped()) ::kill(-group_, SIGCONT);
        group_ = 0;
    }
    bool stopped() const { return group_ > 0; }

private:
    pid_t group_ = 0;  // the stopped group, 0 while the server runs
};

// The stand-in Kobo's address, root's password and key, and where the host sees the device's
// user storage (/mnt/onboard) and its /tmp.
struct KoboPeer {
    std::string host = env("TEST_KOBO_HOST");
    std::string pass = env("TEST_KOBO_PASS");
    std::string key = env("TEST_KOBO_KEY");
    std::filesystem::path onboard = env("TEST_KOBO_ONBOARD");
    std::filesystem::path tmp = env("TEST_KOBO_TMP");
};

inline constexpr std::string_view kDeviceRoot = "/mnt/onboard/";

// A name that only this process uses, so that what a crashed earlier run left on a peer
// cannot meet this one's files.
inline std::string own_name(std::string_view prefix) {
    return std::string(prefix) + std::to_string(::getpid());
}

}  // namespace tomekeep_testing
