// The runtime and the bounded wait.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "runtime_internal.h"

namespace tomekeep_ffi {
namespace {

using namespace std::chrono_literals;
using ffi_test::threads_named;

// Once a job has run, the runtime holds Runtime::kWorkers threads that /proc names "tomekeep-ffi";
// threads_named counts them.
TEST(FfiBoundedWait, AnswerInTime) {
    auto r = run_bounded<int>([](std::stop_token) { return 7; }, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(threads_named("tomekeep-ffi"), Runtime::kWorkers);
}

// std::nullopt as the limit means no deadline: run_bounded waits however long the job runs.
TEST(FfiBoundedWait, NoLimitWaitsForTheEnd) {
    auto r = run_bounded<int>(
        [](std::stop_token) {
            std::this_thread::sleep_for(50ms);
            return 1;
        },
        std::nullopt);
    ASSERT_TRUE(r);
}

TEST(FfiBoundedWait, DeadlineAbandonsTheJobAndRaisesItsStopFlag) {
    // Both flags live in shared_ptrs so the abandoned job, still running after run_bounded
    // returns, never touches freed locals.
    auto saw_stop = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto start = Clock::now();
    auto r = run_bounded<int>(
        [saw_stop, release](std::stop_token stop) {
            while (!release->load()) std::this_thread::sleep_for(1ms);
            saw_stop->store(stop.stop_requested() ? 1 : 2);
            return 1;
        },
        100ms);
    EXPECT_FALSE(r);
    EXPECT_GE(Clock::now() - start, 100ms);
    // Releasing the spin lets the abandoned job finish and report: 1 means its stop token had been
    // raised at the deadline, 2 that it had not.
    release->store(true);
    while (saw_stop->load() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(saw_stop->load(), 1);
}

TEST(FfiBoundedWait, JobExceptionReachesTheCaller) {
    EXPECT_THROW(
        run_bounded<int>([](std::stop_token) -> int { throw std::runtime_error("x"); }, 1s),
        std::runtime_error);
}

// Six callers each block a job with no deadline; the seventh job must still answer within 5 s.
TEST(FfiBoundedWait, StalledJobsDoNotStarveOthers) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> stalled;
    stalled.reserve(6);
    for (int i = 0; i < 6; ++i)
        stalled.emplace_back([release] {
            run_bounded<int>(
                [release](std::stop_token) {
                    while (!release->load()) std::this_thread::sleep_for(1ms);
                    return 0;
                },
                std::nullopt);
        });
    // Gives the six stalled jobs time to start before the seventh is submitted.
    std::this_thread::sleep_for(50ms);
    auto r = run_bounded<int>([](std::stop_token) { return 3; }, 5s);
    EXPECT_TRUE(r);
    release->store(true);
    for (auto& t : stalled) t.join();
}

TEST(FfiRuntime, FailedBuildIsRetriedByTheNextCaller) {
    // Needs a process of its own (ctest runs each test alone).
    if (runtime_built()) GTEST_SKIP() << "runtime already built in this process";
    // One forced failure makes runtime() throw and leaves no runtime and no worker threads; eight
    // racing callers must then end with exactly kWorkers threads, not one pool each.
    fail_next_runtime_builds(1);
    EXPECT_THROW(runtime(), std::runtime_error);
    EXPECT_FALSE(runtime_built());
    EXPECT_EQ(threads_named("tomekeep-ffi"), 0);
    std::vector<std::thread> racers;
    racers.reserve(8);
    for (int i = 0; i < 8; ++i) racers.emplace_back([] { runtime(); });
    for (auto& t : racers) t.join();
    EXPECT_TRUE(runtime_built());
    EXPECT_EQ(threads_named("tomekeep-ffi"), Runtime::kWorkers);
}

}  // namespace
}  // namespace tomekeep_ffi
