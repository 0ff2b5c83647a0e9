// The front end's use of the core, through the public header and the shared library only:
// every result is copied and released at once (the empty cover pair too), and many threads
// call at the same time. Answers under load must equal the single-threaded ones.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "test_support.h"
#include "tomekeep_version.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;

// Cover answers become strings so they compare like the text answers; an empty string stands for
// the empty pair, so a missing cover equals a missing cover on every thread.
std::string cover_text(TomekeepBytes bytes) {
    const auto v = take_bytes(bytes);
    return std::string(v.begin(), v.end());
}

// One call of the mix; the answer as text so that answers can be compared.
using Call = std::function<std::string()>;

// Each lambda captures cfg (and path) by value, so the calls stay valid after this returns and can
// run on any thread. The first two fetches pass an empty string and a null pointer in the same
// slot, so both forms are exercised. Detail asks for two ids, 5 and 77, and the answer is compared
// as text whatever it holds.
std::vector<Call> calls_for(const std::string& cfg, const std::vector<std::string>& paths) {
    std::vector<Call> calls = {
        [cfg] { return take(tomekeep_fetch_books(cfg.c_str(), "", false, false, false)); },
        [cfg] { return take(tomekeep_fetch_books(cfg.c_str(), nullptr, true, false, true)); },
        [cfg] { return take(tomekeep_browse(cfg.c_str(), "authors", false, false)); },
        [cfg] { return take(tomekeep_browse(cfg.c_str(), "series", true, true)); },
        [cfg] { return take(tomekeep_browse(cfg.c_str(), "tag_series:big cats", false, false)); },
        [cfg] { return take(tomekeep_search(cfg.c_str(), R"({"query":"a"})")); },
        [cfg] { return take(tomekeep_detail(cfg.c_str(), 5)); },
        [cfg] { return take(tomekeep_detail(cfg.c_str(), 77)); },
        [cfg] { return take(tomekeep_open_count(cfg.c_str())); },
        [cfg] { return take(tomekeep_metadata_stale(cfg.c_str())); },
    };
    // One cover call per path is appended after the ten fixed calls; with five books plus the
    // repeated first path that is six, so 16 calls per config.
    for (const std::string& path : paths) {
        calls.push_back([cfg, path] {
            return cover_text(tomekeep_cover(cfg.c_str(), path.c_str(), 187, 240));
        });
    }
    return calls;
}

class Driver : public ::testing::Test {
protected:
    // The local config is always first; the SMB config is added only when the peers exist, so
    // cfgs_ holds one or two entries.
    void SetUp() override {
        make_library(local_.path(), sample_description());
        cfgs_.push_back(local_cfg(local_.str()));
        if (tomekeep_testing::have_peers()) {
            // smb_ is optional so that the share folder is made only with the peers, and it lives
            // as long as the fixture.
            const tomekeep_testing::ShareFolder& smb = smb_.emplace("ffi-driver");
            const tomekeep_testing::SmbPeer peer;
            make_library(smb.path(), sample_description());
            cfgs_.push_back(json{
                {"source", "smb"},
                {"host", peer.host},
                {"share", peer.share},
                {"remote_dir", smb.name()},
                {"user", peer.user},
                {"pass", peer.pass},
                {"domain",
                 peer.domain}}.dump());
        }
    }
    const PrivateHome home_;
    const OpenFolder local_{"ffi-driver"};
    std::optional<tomekeep_testing::ShareFolder> smb_;  // with the peers only
    std::vector<std::string> cfgs_;
};

TEST_F(Driver, EightThreadsGetTheSingleThreadedAnswers) {
    std::vector<Call> calls;
    for (const std::string& cfg : cfgs_) {
        std::vector<std::string> paths;
        // The paths come from a real fetch rather than being spelled out, so the cover calls use
        // whatever paths the core reports for each source.
        const json rows =
            json::parse(take(tomekeep_fetch_books(cfg.c_str(), "", false, false, false)));
        ASSERT_TRUE(rows.contains("ok")) << rows;
        for (const json& row : rows.at("ok")) paths.push_back(row.at("path"));
        paths.push_back(paths.front());  // six covers, one of them twice
        auto more = calls_for(cfg, paths);
        calls.insert(calls.end(), more.begin(), more.end());
        // One diagnosed load, so that the diagnostics slot has something to be patched.
        json diag = json::parse(cfg);
        diag["diag"] = "1";
        take(tomekeep_open_count(diag.dump().c_str()));
    }
    std::vector<std::string> expected;
    expected.reserve(calls.size());
    // The expected answers are taken one by one on this thread before any worker starts, so they
    // are the single-threaded ones the workers must match.
    for (const Call& call : calls) expected.push_back(call());
    // Without this, equality alone would pass if every call gave the same internal error under
    // both runs.
    for (const std::string& answer : expected)
        EXPECT_FALSE(answer.starts_with(R"({"error":"internal)"));

    constexpr int kThreads = 8;
    constexpr int kRounds = 1;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    // Thread t starts 3t calls further on and wraps, so neighbouring threads hit
                    // different calls at the same moment while each still runs every call once per
                    // round. With 16 calls, thread 7 starts at 21 % 16 = 5.
                    const std::size_t k = (i + static_cast<std::size_t>(t) * 3) % calls.size();
                    if (calls[k]() != expected[k]) ++mismatches;
                    // Every fifth call (i = 0, 5, 10, ...) a worker reads the diagnostics; only
                    // "ok" is checked, since another thread's load may have written them.
                    if (i % 5 == 0) {
                        const json d = json::parse(take(tomekeep_last_diag()));
                        if (!d.contains("ok")) ++mismatches;
                    }
                }
            }
        });
    }
    // The main thread keeps calling the version export 200 times while the workers run, checking
    // it against the compiled-in version each time.
    int versions = 0;
    while (versions < 200) {
        if (take(tomekeep_version()) != R"({"ok":{"version":")" TOMEKEEP_VERSION R"("}})")
            ++mismatches;
        ++versions;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Eight callers must not grow the pool: exactly four threads carry the name.
    EXPECT_EQ(threads_named("tomekeep-ffi"), 4);
}

// The window's device traffic: a sync, resolves and opens on pool threads at once, and the
// progress polled from this thread all along, as the window's timer does.
TEST_F(Driver, DeviceCallsOnThreadsProgressOnTheMainThread) {
    TOMEKEEP_SKIP_WITHOUT_PEERS();
    const std::string onboard = env("TEST_KOBO_ONBOARD");
    // The process id in the author name keeps the files of different runs apart in the shared
    // device folder.
    const std::string author = "Driver" + std::to_string(::getpid());
    const OpenFolder lib_dir("ffi-driver-kobo");
    const std::string& lib = lib_dir.str();
    make_library(
        lib,
        json{{"books",
              {{{"id", 1},
                {"title", "Threaded"},
                {"authors", {"Tk " + author}},
                {"formats", {{{"format", "EPUB"}, {"content", std::string(2'500'000, 'e')}}}}}}}});
    const std::string device_file = "/mnt/onboard/" + author + "-open.epub";
    // The small file is written straight into the device folder, so the two open calls have a file
    // at device_file whatever the sync does.
    std::ofstream(onboard + "/" + author + "-open.epub") << "book";
    json req = {{"ip", env("TEST_KOBO_HOST")}, {"password", env("TEST_KOBO_PASS")}};

    json sync = req;
    // The sync request is the device credentials merged with the local library's config, asking
    // for book 1.
    sync.update(json::parse(local_cfg(lib)));
    sync["book_id"] = 1;
    json resolve = req;
    resolve.update(json{{"title", "Threaded"}, {"author", "Tk " + author}});
    json open = req;
    open["path"] = device_file;

    std::atomic<bool> synced{false};
    // Each thread writes only its own slot, and the slots are read only after the joins.
    json sync_answer, resolve_answers[2], open_answers[2];
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        sync_answer = json::parse(take(tomekeep_kobo_sync(sync.dump().c_str())));
        synced = true;
    });
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            resolve_answers[i] = json::parse(take(tomekeep_kobo_resolve(resolve.dump().c_str())));
        });
        threads.emplace_back([&, i] {
            open_answers[i] = json::parse(take(tomekeep_kobo_open_path(open.dump().c_str())));
        });
    }
    int polls = 0;
    // Polling stops when the sync thread finishes; resolves and opens may still be running and are
    // waited for by the joins.
    while (!synced) {
        const json p = json::parse(take(tomekeep_kobo_progress()));
        EXPECT_LE(p.at("ok").at("done").get<std::uint64_t>(), 2'500'000u);
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(polls, 0);
    ASSERT_EQ(sync_answer.at("ok").at("status"), "opened") << sync_answer;
    for (const json& a : resolve_answers) {
        const std::string status = a.at("ok").at("status");
        // A resolve may run before or after the sync has put the book on the device, so both
        // answers are accepted.
        EXPECT_TRUE(status == "found" || status == "missing") << a;
    }
    for (const json& a : open_answers) EXPECT_EQ(a.at("ok").at("status"), "opened") << a;
    // Once everything has finished, the progress reports the whole book.
    EXPECT_EQ(json::parse(take(tomekeep_kobo_progress())).at("ok").at("done"), 2'500'000u);
    // Both the planted file and the folder the sync leaves under the author's name are removed, so
    // the device folder is left as it was.
    fs::remove_all(onboard + "/" + author + "-open.epub");
    fs::remove_all(fs::path(onboard) / (author + ", Tk"));
}

// Each check below runs in a fresh process of its own (gtest re-runs this binary for it).
class OwnProcess : public ::testing::Test {
protected:
    // The "threadsafe" style makes gtest re-execute the binary for each death test, so the child
    // starts with no runtime built by earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Only exports that must not build the runtime are called, including the two frees with null; the
// exit code reports whether any pool thread exists.
[[noreturn]] void version_only() {
    take(tomekeep_version());
    take(tomekeep_last_diag());
    tomekeep_string_free(nullptr);
    tomekeep_bytes_free(nullptr, 0);
    std::exit(threads_named("tomekeep-ffi") == 0 ? 0 : 1);
}

TEST_F(OwnProcess, VersionAloneStartsNoRuntime) {
    EXPECT_EXIT(version_only(), ::testing::ExitedWithCode(0), "");
}

// Two threads ask for their first cover at the same moment; the process then holds exactly
// one runtime. Nothing before the race may call an export that builds it.
[[noreturn]] void race_to_first_cover() {
    const PrivateHome home_dir;
    const OpenFolder lib_dir("ffi-race");
    const std::string& home = home_dir.str();
    const std::string& lib = lib_dir.str();
    make_library(lib, sample_description());
    const std::string cfg = local_cfg(lib);
    const std::string path = lib + "/Ann Alpha/Zebra Tale (1)";
    std::atomic<int> ready{0};
    std::atomic<int> covers{0};
    auto first_cover = [&] {
        ++ready;
        // Each thread counts itself in and spins until both have arrived, so the two first cover
        // calls start as nearly together as possible.
        while (ready.load() < 2) {
        }
        if (!cover_text(tomekeep_cover(cfg.c_str(), path.c_str(), 187, 240)).empty()) ++covers;
    };
    std::thread a(first_cover), b(first_cover);
    a.join();
    b.join();
    // Both covers must arrive and the pool must hold four threads, one runtime's worth, not eight.
    const bool ok = covers == 2 && threads_named("tomekeep-ffi") == 4;
    // std::exit leaves the folders' destructors out.
    fs::remove_all(lib);
    fs::remove_all(home);
    std::exit(ok ? 0 : 1);
}

TEST_F(OwnProcess, TwoThreadsRacingToAFirstCoverBuildOneRuntime) {
    EXPECT_EXIT(race_to_first_cover(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
