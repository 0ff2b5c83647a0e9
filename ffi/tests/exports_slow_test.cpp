// The time limits with the real 30 s and 15 s: files that never deliver (FIFOs nobody
// writes) and a stopped smbd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SlowLimits : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = private_home();
        lib_ = make_temp_dir("/tmp/ffi-slow-XXXXXX");
        make_library(lib_, sample_description());
        cfg_ = local_cfg(lib_);
    }
    void TearDown() override {
        for (const fs::path& fifo : fifos_) release(fifo);
        fs::remove_all(lib_);
        fs::remove_all(home_);
    }
    // Replaces a file by a FIFO that nobody writes: opening it for reading blocks.
    void make_fifo(const fs::path& file) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        fifos_.push_back(file);
    }
    // Lets an abandoned reader of the FIFO finish: it gets `text` and then the end.
    static void release(const fs::path& fifo, const std::string& text = "") {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;  // no reader waiting
        if (!text.empty()) (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }

    std::string home_, lib_, cfg_;
    std::vector<fs::path> fifos_;
};

TEST_F(SlowLimits, DatabaseThatNeverArrivesTimesOutTwice) {
    make_fifo(fs::path(lib_) / "metadata.db");
    const auto start = Clock::now();
    const json e = take_json(tomekeep_open_count(local_cfg(lib_, R"("diag":"1","fresh":"1")").c_str()));
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(60));
    const std::string text = e.value("error", "");
    const std::string head =
        "Could not reach the Calibre library (timed out reading metadata.db - check "
        "host/share/path) [diag attempts=2 fetch1_ms=";
    ASSERT_TRUE(text.starts_with(head)) << e;
    const json d = take_json(tomekeep_last_diag()).at("ok");
    EXPECT_GE(d.at("fetch1_ms").get<std::uint64_t>(), 30000u);
    EXPECT_GE(d.at("fetch2_ms").get<std::uint64_t>(), 30000u);
    EXPECT_EQ(text, head + std::to_string(d.at("fetch1_ms").get<std::uint64_t>()) +
                        " fetch2_ms=" + std::to_string(d.at("fetch2_ms").get<std::uint64_t>()) +
                        " pooled=n/a connect_ms=0 read_ms=0]");
}

TEST_F(SlowLimits, DatabaseTimeOutFallsBackToThePlantedCopy) {
    const fs::path copy = core_data_dir(home_) / "local-metadata.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fs::path(lib_) / "metadata.db", copy);
    make_fifo(fs::path(lib_) / "metadata.db");
    const json rows = take_json(tomekeep_fetch_books(local_cfg(lib_, R"("diag":"1")").c_str(), "",
                                                     false, false, false));
    ASSERT_TRUE(rows.contains("ok")) << rows;
    EXPECT_EQ(ids_of(rows.at("ok")), (std::vector<std::int64_t>{3, 5, 4, 1, 2}));
    const json d = take_json(tomekeep_last_diag()).at("ok");
    EXPECT_EQ(d.at("attempts"), 1);
    EXPECT_GE(d.at("fetch1_ms").get<std::uint64_t>(), 30000u);
    EXPECT_EQ(d.at("copy_stale"), true);
    EXPECT_EQ(d.at("copy_hit"), false);
}

TEST_F(SlowLimits, CoverThatNeverArrivesIsDroppedAfter15Seconds) {
    std::string path;
    const json rows = take_json(tomekeep_fetch_books(cfg_.c_str(), "", false, false, false));
    for (const json& row : rows.at("ok"))
        if (row.at("id") == 1) path = row.at("path");
    ASSERT_FALSE(path.empty()) << rows;
    const fs::path fifo = fs::path(path) / "cover.jpg";
    make_fifo(fifo);
    const auto start = Clock::now();
    const TomekeepBytes none = tomekeep_cover(cfg_.c_str(), path.c_str(), 187, 240);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.len, 0u);
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(25));
    // Fed at last, the abandoned fetch still stores nothing.
    release(fifo, std::string(5000, 'x'));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const fs::path covers = core_data_dir(home_) / "covers";
    EXPECT_TRUE(!fs::exists(covers) || fs::is_empty(covers));
}

TEST_F(SlowLimits, StoppedSmbdGivesAnErrorNotAHang) {
    if (env("TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (TEST_PEERS)";
    const std::string smb_lib = make_temp_dir(env("TEST_SMB_DIR") + "/ffi-stop-XXXXXX");
    make_library(smb_lib, sample_description());
    const json cfg = {{"source", "smb"},         {"host", env("TEST_SMB_HOST")},
                      {"share", env("TEST_SMB_SHARE")},
                      {"remote_dir", fs::path(smb_lib).filename().string()},
                      {"user", env("TEST_SMB_USER")}, {"pass", env("TEST_SMB_PASS")},
                      {"domain", env("TEST_SMB_DOMAIN")}, {"fresh", "1"}};
    const pid_t group = std::stoi(env("TEST_SMBD_PGID"));
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    const json e = take_json(tomekeep_open_count(cfg.dump().c_str()));
    ::kill(-group, SIGCONT);
    EXPECT_TRUE(e.contains("error")) << e;
    fs::remove_all(smb_lib);
}

}  // namespace
