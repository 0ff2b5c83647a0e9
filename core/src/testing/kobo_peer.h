#pragma once
// Fixtures of the tests that talk to the stand-in Kobo of tools/with-test-peers.sh: skipped
// without the peers, a private temp folder as HOME and core data folder, no agent; and for
// the tests that put files on its storage, where the host sees that storage.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace tomekeep_testing {

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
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

    std::optional<TempDir> tmp_;  // made once the peers are known to be there
    std::filesystem::path root_, home_;
};

// A test that puts and reads files on the device's storage ($TEST_KOBO_ONBOARD on the host).
class OnboardTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (IsSkipped()) return;
        onboard_ = kobo_.onboard.string();
        ip_ = kobo_.host;
    }
    void TearDown() override {
        for (const auto& p : made_) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    }

    // Where the host sees an absolute device path.
    std::filesystem::path on_host(const std::string& device_path) const {
        return std::filesystem::path(onboard_) / device_path.substr(kDeviceRoot.size());
    }
    // A folder name at the top of the device's storage that only this process uses; whatever
    // the test puts there is removed after it.
    std::string own_folder(std::string_view prefix) {
        std::string name = own_name(prefix);
        remove_after(std::filesystem::path(onboard_) / name);
        return name;
    }
    void remove_after(const std::filesystem::path& host_path) { made_.push_back(host_path); }

    const KoboPeer kobo_{};
    std::string onboard_, ip_;

private:
    std::vector<std::filesystem::path> made_;
};

}  // namespace tomekeep_testing
