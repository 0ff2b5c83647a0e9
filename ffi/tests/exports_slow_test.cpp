// The time limits with the real 30 s and 15 s, against an SMB library whose server is frozen
// (kill -STOP on the test smbd's process group): the connection stays open and nothing
// answers, which is what a hung NAS looks like to the core.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fetch/saved_copy.h"
#include "test_support.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using tomekeep_testing::StoppedSmbd;

class SlowLimits : public ::testing::Test {
protected:
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
        home_ = home_dir_.emplace().str();
        smb_lib_ = smb_lib_dir_.emplace("ffi-slow").str();
        make_library(smb_lib_, sample_description());
    }

    json smb_cfg(const json& extra = json::object()) const {
        json cfg = {{"source", "smb"},
                    {"host", env("TEST_SMB_HOST")},
                    {"share", env("TEST_SMB_SHARE")},
                    {"remote_dir", fs::path(smb_lib_).filename().string()},
                    {"user", env("TEST_SMB_USER")},
                    {"pass", env("TEST_SMB_PASS")},
                    {"domain", env("TEST_SMB_DOMAIN")}};
        cfg.update(extra);
        return cfg;
    }

    // Made once the peers are known to be there.
    std::optional<PrivateHome> home_dir_;
    std::optional<tomekeep_testing::ShareFolder> smb_lib_dir_;
    std::string home_, smb_lib_;
};

TEST_F(SlowLimits, DatabaseThatNeverArrivesTimesOutTwice) {
    const std::string cfg = smb_cfg({{"diag", "1"}, {"fresh", "1"}}).dump();
    StoppedSmbd frozen;
    ASSERT_TRUE(frozen.stop()) << "kill -STOP the group of $TEST_SMBD_PGID";
    const auto start = Clock::now();
    const json e = take_json(tomekeep_open_count(cfg.c_str()));
    const auto waited = Clock::now() - start;
    frozen.resume();
    EXPECT_GE(waited, 60s);
    EXPECT_LT(waited, 70s);
    const std::string text = e.value("error", "");
    const std::string head =
        "Could not reach the Calibre library (timed out reading metadata.db - check "
        "host/share/path) [diag attempts=2 fetch1_ms=";
    ASSERT_TRUE(text.starts_with(head)) << e;
    const json d = take_json(tomekeep_last_diag()).at("ok");
    EXPECT_EQ(d.at("attempts"), 2);
    EXPECT_GE(d.at("fetch1_ms").get<std::uint64_t>(), 30000u);
    EXPECT_GE(d.at("fetch2_ms").get<std::uint64_t>(), 30000u);
    EXPECT_EQ(text, head + std::to_string(d.at("fetch1_ms").get<std::uint64_t>()) +
                        " fetch2_ms=" + std::to_string(d.at("fetch2_ms").get<std::uint64_t>()) +
                        " pooled=" + d.at("pooled").get<std::string>() +
                        " connect_ms=" + std::to_string(d.at("connect_ms").get<std::uint64_t>()) +
                        " read_ms=" + std::to_string(d.at("read_ms").get<std::uint64_t>()) + "]");
    EXPECT_EQ(d.at("pooled"), "n/a");  // a frozen server never gives a session
    EXPECT_EQ(d.at("copy_stale"), false);
    EXPECT_FALSE(fs::exists(core_data_dir(home_) / "smb-metadata.db"));
}

TEST_F(SlowLimits, DatabaseTimeOutFallsBackToThePlantedCopy) {
    // A copy that differs from the server's library, so the rows tell where they came from.
    const OpenFolder other_dir("ffi-slow-copy");
    const std::string& other = other_dir.str();
    json two = sample_description();
    two["books"] = json::array({two["books"][0], two["books"][1]});
    make_library(other, two);
    const fs::path copy = core_data_dir(home_) / "smb-metadata.db";
    const fs::path stamp = core_data_dir(home_) / "smb-metadata.stamp";
    fs::create_directories(copy.parent_path());
    const fs::path staged = copy.parent_path() / "staged.db";
    const fs::path staged_stamp = copy.parent_path() / "staged.stamp";
    fs::copy_file(fs::path(other) / "metadata.db", staged);
    fs::remove_all(other);
    // Its stamp, as that load would record it: this library, these bytes.
    namespace fetch = tomekeep_core::fetch;
    const std::string staged_bytes = tomekeep_testing::read_file(staged);
    const fetch::DbBytes bytes(staged_bytes.begin(), staged_bytes.end());
    const auto library = tomekeep_core::source::FileSource::smb_with_creds(
        env("TEST_SMB_HOST"), env("TEST_SMB_SHARE"), fs::path(smb_lib_).filename().string(),
        env("TEST_SMB_USER"), env("TEST_SMB_PASS"), env("TEST_SMB_DOMAIN"));
    ASSERT_TRUE(fetch::store_stamp(staged_stamp, fetch::DbStamp{bytes.size(), 1},
                                   fetch::CopyOrigin::of(library.as_smb()->location, bytes)));

    const std::string cfg = smb_cfg({{"diag", "1"}}).dump();
    StoppedSmbd frozen;
    ASSERT_TRUE(frozen.stop()) << "kill -STOP the group of $TEST_SMBD_PGID";
    // A load that is not fresh and finds a copy when it starts uses it without touching the
    // network; this copy stands for one that another load stores while this one waits.
    std::jthread planter([&] {
        std::this_thread::sleep_for(3s);
        std::error_code failed;
        fs::rename(staged, copy, failed);
        EXPECT_FALSE(failed) << failed.message();
        fs::rename(staged_stamp, stamp, failed);
        EXPECT_FALSE(failed) << failed.message();
    });
    const auto start = Clock::now();
    const json rows = take_json(tomekeep_fetch_books(cfg.c_str(), "", false, false, false));
    const auto waited = Clock::now() - start;
    frozen.resume();
    ASSERT_TRUE(rows.contains("ok")) << rows;
    EXPECT_EQ(ids_of(rows.at("ok")), (std::vector<std::int64_t>{1, 2}));
    EXPECT_GE(waited, 30s);
    EXPECT_LT(waited, 40s);
    const json d = take_json(tomekeep_last_diag()).at("ok");
    EXPECT_EQ(d.at("attempts"), 1);
    EXPECT_GE(d.at("fetch1_ms").get<std::uint64_t>(), 30000u);
    EXPECT_EQ(d.at("copy_stale"), true);
    EXPECT_EQ(d.at("copy_hit"), false);
}

TEST_F(SlowLimits, CoverThatNeverArrivesIsDroppedAfter15Seconds) {
    const std::string cfg = smb_cfg().dump();
    std::string path;
    const json rows = take_json(tomekeep_fetch_books(cfg.c_str(), "", false, false, false));
    ASSERT_TRUE(rows.contains("ok")) << rows;
    for (const json& row : rows.at("ok"))
        if (row.at("id") == 1) path = row.at("path");
    ASSERT_FALSE(path.empty()) << rows;
    const fs::path covers = core_data_dir(home_) / "covers";
    const auto nothing_stored = [&] { return !fs::exists(covers) || fs::is_empty(covers); };
    ASSERT_TRUE(nothing_stored());

    StoppedSmbd frozen;
    ASSERT_TRUE(frozen.stop()) << "kill -STOP the group of $TEST_SMBD_PGID";
    const auto start = Clock::now();
    const TomekeepBytes none = tomekeep_cover(cfg.c_str(), path.c_str(), 187, 240);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.len, 0u);
    EXPECT_GE(waited, 15s);
    EXPECT_LT(waited, 25s);
    // The server answers at last: the abandoned fetch still stores nothing.
    frozen.resume();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(nothing_stored());
    // Asked again, the cover arrives and is kept where the check above looked.
    EXPECT_FALSE(take_bytes(tomekeep_cover(cfg.c_str(), path.c_str(), 187, 240)).empty());
    EXPECT_FALSE(nothing_stored());
}

TEST_F(SlowLimits, StoppedSmbdGivesAnErrorNotAHang) {
    const std::string cfg = smb_cfg({{"fresh", "1"}}).dump();
    StoppedSmbd frozen;
    ASSERT_TRUE(frozen.stop()) << "kill -STOP the group of $TEST_SMBD_PGID";
    const json e = take_json(tomekeep_open_count(cfg.c_str()));
    frozen.resume();
    EXPECT_TRUE(e.contains("error")) << e;
}

}  // namespace
