#pragma once
// Shared set-up of the tests that talk to the stand-in Kobo of tools/with-test-peers.sh:
// skip without the peers, a private temp folder as HOME and core data folder, no agent; and
// for the tests that put files on its storage, where the host sees that storage.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::kobo::ssh::testing {

using tomekeep_testing::env;
using tomekeep_testing::read_file;

// Private unless asked otherwise: ssh refuses its own files when others may write them.
inline void write_file(const std::filesystem::path& path, std::string_view content, int mode = 0600) {
    tomekeep_testing::write_file(path, content);
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TEST_PEERS") == nullptr) GTEST_SKIP() << "needs tools/with-test-peers.sh";
        root_ = tmp_.emplace("tomekeep-ssh").path();
        home_ = root_ / "home";
        std::filesystem::create_directories(home_ / ".ssh");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::unsetenv("SSH_AUTH_SOCK");
    }

    std::filesystem::path key(const std::string& name) const {
        return std::filesystem::path(env("TEST_KOBO_KEYS_DIR")) / name;
    }

    std::optional<tomekeep_testing::TempDir> tmp_;  // made once the peers are known to be there
    std::filesystem::path root_, home_;
};

inline constexpr std::string_view kDeviceRoot = "/mnt/onboard/";

// A test that puts and reads files on the device's storage ($TEST_KOBO_ONBOARD on the host).
class OnboardTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (IsSkipped()) return;
        onboard_ = env("TEST_KOBO_ONBOARD");
        ip_ = env("TEST_KOBO_HOST");
    }

    // Where the host sees an absolute device path.
    std::filesystem::path on_host(const std::string& device_path) const {
        return std::filesystem::path(onboard_) / device_path.substr(kDeviceRoot.size());
    }

    std::string onboard_, ip_;
};

}  // namespace tomekeep_core::kobo::ssh::testing
