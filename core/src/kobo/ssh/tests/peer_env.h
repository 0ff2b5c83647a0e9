#pragma once
// Shared set-up of the tests that talk to the stand-in Kobo of tools/with-test-peers.sh:
// skip without the peers, a private temp folder as HOME and core data folder, no agent.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tomekeep_core::kobo::ssh::testing {

inline std::string env_or(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0600) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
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
        return std::filesystem::path(env_or("TEST_KOBO_KEYS_DIR")) / name;
    }

    std::optional<tomekeep_testing::TempDir> tmp_;  // made once the peers are known to be there
    std::filesystem::path root_, home_;
};

}  // namespace tomekeep_core::kobo::ssh::testing
