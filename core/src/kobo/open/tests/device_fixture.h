#pragma once
// Set-up shared by the tests that resolve and open books on the stand-in Kobo: a private
// HOME and data folder (so a private listing cache), device files made under
// $TEST_KOBO_ONBOARD and removed again, and the launcher's log read from where it stood.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kobo/kobo.h"
#include "kobo/open/open.h"
#include "testing/files.h"
#include "testing/kobo_peer.h"

namespace tomekeep_core::kobo::open::testing {

namespace fs = std::filesystem;
using tomekeep_testing::env;
using tomekeep_testing::kDeviceRoot;
using tomekeep_testing::read_file;
using tomekeep_testing::write_file;

class DeviceTest : public tomekeep_testing::OnboardTest {
protected:
    void SetUp() override {
        OnboardTest::SetUp();
        if (IsSkipped()) return;
        surname_ = tomekeep_testing::own_name("Tk");
        author_ = "Ann " + surname_;
        folder_ = surname_ + ", Ann";
        launches_offset_ = read_file(launches_log()).size();
    }

    ssh::SshAuth auth() const { return ssh::SshAuth{ssh::SshAuth::Key{kobo_.key}}; }

    // Makes the device file of an absolute device path and returns that path.
    std::string put(const std::string& device_path, const std::string& content = "epub") {
        const fs::path local = on_host(device_path);
        write_file(local, content, 0644);
        const fs::path rel = fs::path(device_path.substr(kDeviceRoot.size()));
        remove_after(fs::path(onboard_) / *rel.begin());
        return device_path;
    }
    std::string in_folder(const std::string& file) const {
        return std::string(kDeviceRoot) + folder_ + "/" + file;
    }
    std::string predicted(const std::string& title) const {
        return predicted_path(title, author_sort(author_), natural_name(author_));
    }

    fs::path launches_log() const { return fs::path(onboard_) / ".adds/koreader/launches.log"; }
    // What the launcher logged since the test began, once it holds at least `lines` line feeds
    // (the launch runs in the background; the command waits a second before it returns). The
    // limit is generous: on a loaded machine eight background launches take their time.
    std::string launches(std::size_t lines) const {
        const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
        std::string got;
        while (true) {
            got = read_file(launches_log()).substr(launches_offset_);
            if (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= lines ||
                std::chrono::steady_clock::now() >= deadline)
                return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static constexpr std::chrono::seconds kLaunchWait{30};

    bool cache_exists() const { return fs::exists(listing_cache_path()); }

    std::string surname_, author_, folder_;
    std::size_t launches_offset_ = 0;
};

// A copy of the answer's variant (so it may outlive a temporary answer), or an empty one
// and a failure of the calling test.
template <typename T, typename V>
T as(const V& outcome) {
    if (const T* v = std::get_if<T>(&outcome.value)) return *v;
    ADD_FAILURE() << "unexpected answer: " << outcome.to_json_text();
    return T{};
}

}  // namespace tomekeep_core::kobo::open::testing
