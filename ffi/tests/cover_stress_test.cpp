// Covers scaled on many threads at once, as the front end asks for a screenful of them,
// through the public header and the shared library only. The work runs in a child process
// of its own, so that a crash in the image code fails this test instead of ending the run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "testing/shared_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace ffi_test;

constexpr int kThreads = 8;
constexpr auto kStressTime = std::chrono::seconds(20);
constexpr std::uint32_t kBoxW = 187;
constexpr std::uint32_t kBoxH = 240;

struct CoverCase {
    std::string cfg;
    std::string path;
};

// Twelve books whose covers are 1000x1500 JPEGs, the size Calibre stores most often.
json large_cover_library() {
    json books = json::array();
    for (int i = 1; i <= 12; ++i) {
        books.push_back({{"id", i},
                         {"title", "Large Cover " + std::to_string(i)},
                         {"authors", {"Pat Painter"}},
                         {"cover", {{"width", 1000}, {"height", 1500}, {"format", "jpeg"}}}});
    }
    return json{{"books", books}};
}

// The book paths of a library whose cover answers non-empty when asked alone.
std::vector<CoverCase> covered_books(const std::string& cfg) {
    std::vector<CoverCase> out;
    const json rows = take_json(tomekeep_fetch_books(cfg.c_str(), "", false, false, false));
    if (!rows.contains("ok")) return out;
    for (const json& row : rows["ok"]) {
        const std::string path = row.at("path").get<std::string>();
        if (!take_bytes(tomekeep_cover(cfg.c_str(), path.c_str(), kBoxW, kBoxH)).empty()) {
            out.push_back({cfg, path});
        }
    }
    return out;
}

// Exit status 0 only when every thread got every cover for the whole time.
[[noreturn]] void scale_covers_on_many_threads(const std::string& sample_dir,
                                               const std::string& large_dir) {
    const PrivateHome home;
    std::vector<CoverCase> cases = covered_books(local_cfg(sample_dir));
    const std::size_t sample_count = cases.size();
    for (CoverCase& c : covered_books(local_cfg(large_dir))) cases.push_back(std::move(c));
    if (sample_count == 0 || cases.size() == sample_count) std::exit(2);

    std::atomic<bool> missing{false};
    std::atomic<long> done{0};
    const auto until = std::chrono::steady_clock::now() + kStressTime;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t);
                 std::chrono::steady_clock::now() < until; ++i) {
                const CoverCase& c = cases[i % cases.size()];
                if (take_bytes(tomekeep_cover(c.cfg.c_str(), c.path.c_str(), kBoxW, kBoxH))
                        .empty()) {
                    missing = true;
                }
                ++done;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    fs::remove_all(home.path());  // std::exit leaves the destructor out
    std::exit(!missing && done.load() > kThreads ? 0 : 1);
}

TEST(CoverStress, EightThreadsScalingCoversForTwentySecondsEndNormally) {
    const std::string sample = tomekeep_testing::shared_fixture("calibre-sample").string();
    TOMEKEEP_SKIP_WITHOUT_SHARED_FIXTURE(sample + "/metadata.db");
    const OpenFolder large("ffi-stress");
    make_library(large.path(), large_cover_library());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(scale_covers_on_many_threads(sample, large.str()), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace
