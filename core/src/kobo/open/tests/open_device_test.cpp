// Resolving and opening books on the stand-in Kobo: the predicted path, the listing cache,
// the second listing, missing books, failing devices, and eight callers at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "device_fixture.h"
#include "library_generator/library_generator.h"

namespace tomekeep_core::kobo::open {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class ResolveOpen : public DeviceTest {};

TEST_F(ResolveOpen, PredictedPathHitNeedsNoListing) {
    const std::string path = put(predicted("The Hobbit"));
    EXPECT_EQ(path, in_folder("Hobbit, The - " + author_ + ".kepub.epub"));
    const Resolution r =
        resolve_on_kobo(ip_, auth(), std::nullopt, 1, "  The Hobbit ", " " + author_);
    const auto& found = as<Resolution::Found>(r);
    EXPECT_EQ(found.auto_path, path);
    EXPECT_TRUE(found.author_matched);
    EXPECT_EQ(found.candidate_count, 1u);
    ASSERT_EQ(found.candidates.size(), 1u);
    EXPECT_EQ(found.candidates[0].path, path);
    EXPECT_EQ(found.candidates[0].tier, Tier::Exact);
    EXPECT_EQ(found.candidates[0].title, "Hobbit, The");
    EXPECT_FALSE(cache_exists());  // neither read nor written
}

TEST_F(ResolveOpen, CacheServesUntilALaunchFindsTheFileGone) {
    // The cache names a KEPUB the device no longer has; the device holds the EPUB.
    const std::string gone = in_folder("Dune - " + author_ + ".kepub.epub");
    const std::string real = put(in_folder("Dune - " + author_ + ".epub"));
    save_paths({"/mnt/onboard/Other, An/Else - An Other.epub", gone});

    const Resolution cached = resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Dune", author_);
    EXPECT_EQ(as<Resolution::Found>(cached).auto_path, gone);  // from the cache: no listing ran
    EXPECT_EQ(as<Resolution::Found>(cached).candidate_count, 2u);

    const auto start = Clock::now();
    const OpenOutcome failed = open_path_on_kobo(ip_, auth(), gone);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // no wait for the 20-s deadline
    const auto& f = as<OpenOutcome::Failed>(failed);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.message, "Failed to open on Kobo: not found: " + gone);
    EXPECT_EQ(cached_paths(),
              (std::vector<std::string>{"/mnt/onboard/Other, An/Else - An Other.epub"}));

    // The stale entry gone, nothing matches in the cache: the device is listed.
    const Resolution listed = resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Dune", author_);
    EXPECT_EQ(as<Resolution::Found>(listed).auto_path, real);
    const auto cache = cached_paths();
    ASSERT_TRUE(cache.has_value());
    EXPECT_NE(std::find(cache->begin(), cache->end(), real), cache->end());
    EXPECT_EQ(std::find(cache->begin(), cache->end(), gone), cache->end());

    const OpenOutcome opened = open_path_on_kobo(ip_, auth(), real);
    EXPECT_EQ(as<OpenOutcome::Opened>(opened).path, real);
    EXPECT_NE(as<OpenOutcome::Opened>(opened).output.find("launched: " + real), std::string::npos);
    EXPECT_EQ(launches(1), "[" + real + "]\n");
}

TEST_F(ResolveOpen, StaleCacheIsListedAgainAndRewritten) {
    const std::string real = put(in_folder("Emma - " + author_ + ".epub"));
    save_paths({"/mnt/onboard/Old, Device/Something - Old Device.epub"});
    const Resolution r = resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Emma", author_);
    const auto& found = as<Resolution::Found>(r);
    EXPECT_EQ(found.auto_path, real);
    const auto cache = cached_paths();
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(found.candidate_count, cache->size());
    EXPECT_NE(std::find(cache->begin(), cache->end(), real), cache->end());
    EXPECT_EQ(std::find(cache->begin(), cache->end(),
                        "/mnt/onboard/Old, Device/Something - Old Device.epub"),
              cache->end());
}

TEST_F(ResolveOpen, MissingBookWithItsSize) {
    put(in_folder("Unrelated - " + author_ + ".epub"));
    tomekeep_testing::TempDir lib("tomekeep-kobo-lib");
    const nlohmann::json desc = {{"books",
                                  {{{"id", 9},
                                    {"title", "Ghost Book"},
                                    {"authors", {author_}},
                                    {"formats", {{{"format", "EPUB"}}}}}}}};
    ASSERT_TRUE(tomekeep_tools::make_library(desc, lib.path()).has_value());
    std::int64_t on_disk = -1;
    for (const auto& e : fs::recursive_directory_iterator(lib.path())) {
        if (e.path().extension() == ".epub")
            on_disk = static_cast<std::int64_t>(fs::file_size(e.path()));
    }
    const std::optional<source::FileSource> local = source::FileSource::local(lib.str());

    const Resolution r = resolve_on_kobo(ip_, auth(), local, 9, "Ghost Book", author_);
    const auto& missing = as<Resolution::Missing>(r);
    EXPECT_EQ(missing.size_bytes, on_disk);
    EXPECT_EQ(missing.predicted, predicted("Ghost Book"));
    const auto cache = cached_paths();
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(missing.candidate_count, cache->size());
    EXPECT_EQ(missing.message, "No match for \"Ghost Book\" by " + surname_ +
                                   " on the Kobo \u2014 " + std::to_string(cache->size()) +
                                   " books checked, none with this title.\n"
                                   "Expected: " +
                                   folder_ + "/Ghost Book - " + author_ +
                                   ".kepub.epub\n"
                                   "Check the Calibre Kobo template or re-sync Kobo.");

    EXPECT_EQ(as<Resolution::Missing>(
                  resolve_on_kobo(ip_, auth(), std::nullopt, 9, "Ghost Book", author_))
                  .size_bytes,
              -1);
    EXPECT_EQ(
        as<Resolution::Missing>(resolve_on_kobo(ip_, auth(), local, 10, "Ghost Book", author_))
            .size_bytes,
        -1);
    // 2,000-character hostile texts are only a book that is not there.
    std::string huge;
    while (huge.size() < 2000) huge += "$(touch pwned)'\"`\n\xC3\xA9 ";
    const Resolution odd = resolve_on_kobo(ip_, auth(), std::nullopt, 9, huge, huge);
    EXPECT_TRUE(std::holds_alternative<Resolution::Missing>(odd.value))
        << odd.to_json_text().substr(0, 300);
    EXPECT_FALSE(fs::exists(fs::path(env("TEST_PEERS_DIR")) / "kobo/root/pwned"));

    // A blank author: an empty name after "by ".
    const Resolution blank = resolve_on_kobo(ip_, auth(), std::nullopt, 9, "Ghost Book", "  ");
    EXPECT_TRUE(as<Resolution::Missing>(blank).message.starts_with(
        "No match for \"Ghost Book\" by  on the Kobo"));
}

TEST_F(ResolveOpen, DeviceThatCannotBeReached) {
    const std::string dead = env("TEST_DEAD_HOST");
    const auto& f =
        as<Resolution::Failed>(resolve_on_kobo(dead, auth(), std::nullopt, 1, "Dune", author_));
    EXPECT_EQ(f.code, -1);
    EXPECT_TRUE(f.message.starts_with("Kobo is sleeping or unreachable at " + dead +
                                      " \u2014 press power button to wake.\nssh connect failed: "))
        << f.message;

    const ssh::SshAuth wrong{ssh::SshAuth::Password{env("TEST_KOBO_PASS") + "-wrong"}};
    const auto& refused =
        as<Resolution::Failed>(resolve_on_kobo(ip_, wrong, std::nullopt, 1, "Dune", author_));
    EXPECT_EQ(refused.code, 255);
    EXPECT_TRUE(refused.message.starts_with("SSH auth failed for " + ip_ + " ("))
        << refused.message;

    const auto& named = as<Resolution::Failed>(
        resolve_on_kobo("kobo.local", auth(), std::nullopt, 1, "Dune", author_));
    EXPECT_EQ(named.code, -1);
    EXPECT_EQ(named.message,
              "Kobo is sleeping or unreachable at kobo.local \u2014 press power button to "
              "wake.\nbad kobo ip: kobo.local");

    const auto& open_dead =
        as<OpenOutcome::Failed>(open_path_on_kobo(dead, auth(), "/mnt/onboard/a.epub"));
    EXPECT_EQ(open_dead.code, -1);
    EXPECT_TRUE(open_dead.message.starts_with("Failed to open on Kobo: ssh connect failed: "))
        << open_dead.message;
    EXPECT_FALSE(cache_exists());
}

TEST_F(ResolveOpen, PathWithANulIsRefusedBeforeConnecting) {
    // The dead host would answer "ssh connect failed": the refusal comes first.
    const std::string path("/mnt/onboard/a\0b.epub", 21);
    const auto& f = as<OpenOutcome::Failed>(open_path_on_kobo(env("TEST_DEAD_HOST"), auth(), path));
    EXPECT_EQ(f.code, -1);
    EXPECT_EQ(f.message, "Failed to open on Kobo: path holds a NUL character");
}

// The device's "sort" (the end of the listing pipeline, whose status the listing reports)
// replaced for one test by a script that follows a plan, one line per call: "fail", "empty",
// "timeout" (the sorted paths, then the transport's time-out note and code 124), "flood"
// (5,000,000 book paths, far more than a call keeps) or "pass".
class ListingTrouble : public ResolveOpen {
protected:
    void SetUp() override {
        ResolveOpen::SetUp();
        if (IsSkipped()) return;
        sort_ = fs::path(env("TEST_PEERS_DIR")) / "kobo/bin/sort";
        ASSERT_TRUE(fs::is_symlink(sort_));
        fs::remove(sort_);
        write_file(sort_,
                   "#!/bin/sh\n"
                   "n=$(( $(cat /tmp/tk-sort-calls 2>/dev/null || echo 0) + 1 ))\n"
                   "echo \"$n\" > /tmp/tk-sort-calls\n"
                   "case \"$(sed -n \"${n}p\" /tmp/tk-sort-plan 2>/dev/null)\" in\n"
                   "  fail) cat >/dev/null; echo 'sort: boom'; exit 3 ;;\n"
                   "  empty) cat >/dev/null; exit 0 ;;\n"
                   "  timeout) busybox sort \"$@\"; echo '(timed out)'; exit 124 ;;\n"
                   "  flood) cat >/dev/null\n"
                   "    yes '/mnt/onboard/Flood, Ann/Flood - Ann Flood.epub' | head -n 5000000 ;;\n"
                   "  *) exec busybox sort \"$@\" ;;\n"
                   "esac\n",
                   0755);
    }
    void TearDown() override {
        if (!sort_.empty()) {
            fs::remove(sort_);
            fs::create_symlink("busybox", sort_);
            fs::remove(fs::path(env("TEST_KOBO_TMP")) / "tk-sort-calls");
            fs::remove(fs::path(env("TEST_KOBO_TMP")) / "tk-sort-plan");
        }
        ResolveOpen::TearDown();
    }
    void plan(const std::string& lines) {
        fs::remove(fs::path(env("TEST_KOBO_TMP")) / "tk-sort-calls");
        write_file(fs::path(env("TEST_KOBO_TMP")) / "tk-sort-plan", lines, 0644);
    }
    fs::path sort_;
};

TEST_F(ListingTrouble, FailuresAndTheSecondListing) {
    const std::string other = put(in_folder("Unrelated - " + author_ + ".epub"));
    const std::string book = put(in_folder("Found Later - " + author_ + ".epub"));

    plan("fail\n");
    const auto& f = as<Resolution::Failed>(
        resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Found Later", author_));
    EXPECT_EQ(f.message, "Failed to list books on Kobo: sort: boom");
    EXPECT_EQ(f.code, 3);
    EXPECT_FALSE(cache_exists());

    // A cache without the book, then a failing listing: failed, not missing.
    save_paths({other});
    plan("fail\n");
    const auto& again = as<Resolution::Failed>(
        resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Found Later", author_));
    EXPECT_EQ(again.code, 3);
    EXPECT_EQ(cached_paths(), std::vector<std::string>{other});

    // A listing cut off by the time limit still counts; the note is no path.
    fs::remove(listing_cache_path());
    plan("timeout\n");
    EXPECT_EQ(
        as<Resolution::Found>(resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Found Later", author_))
            .auto_path,
        book);
    const auto cache = cached_paths();
    ASSERT_TRUE(cache.has_value());
    for (const auto& line : *cache) EXPECT_TRUE(line.starts_with("/mnt/onboard/")) << line;

    // No match in a fresh listing, and the second listing comes back empty: the first
    // listing's count stands in the missing answer, and its cache stays.
    fs::remove(listing_cache_path());
    plan("pass\nempty\n");
    const auto& missing =
        as<Resolution::Missing>(resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Absent", author_));
    ASSERT_TRUE(cached_paths().has_value());
    EXPECT_EQ(missing.candidate_count, cached_paths()->size());
    EXPECT_GE(missing.candidate_count, 2u);
    EXPECT_EQ(read_file(fs::path(env("TEST_KOBO_TMP")) / "tk-sort-calls"), "2\n");

    // Nothing on the device at all (as an unmounted /mnt/onboard lists): failed with code 1.
    fs::remove(listing_cache_path());
    plan("empty\n");
    const auto& empty =
        as<Resolution::Failed>(resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Absent", author_));
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.message,
              "No books found on Kobo (find returned empty) \u2014 is /mnt/onboard mounted?");
}

// A listing far past what one call keeps fails as a failed listing, at once; nothing of it
// reaches the cache.
TEST_F(ListingTrouble, ListingPastTheOutputBoundFails) {
    plan("flood\n");
    const auto& f =
        as<Resolution::Failed>(resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Flood", author_));
    EXPECT_EQ(f.code, -1);
    EXPECT_EQ(f.message, "Failed to list books on Kobo: " + std::string(ssh::kOutputTooLarge));
    EXPECT_FALSE(cache_exists());
    EXPECT_EQ(read_file(fs::path(env("TEST_KOBO_TMP")) / "tk-sort-calls"), "1\n");
}

TEST_F(ResolveOpen, EightThreadsAnswerAsOne) {
    constexpr int kThreads = 8;
    std::vector<std::string> titles, paths;
    std::set<std::string> on_device;
    for (int i = 0; i < kThreads; ++i) {
        titles.push_back("Parallel " + std::string(1, static_cast<char>('A' + i)));
        // Half at the predicted path, half found through the listing.
        paths.push_back(put(i % 2 ? predicted(titles.back())
                                  : in_folder(titles.back() + " - " + author_ + ".epub")));
    }

    // Single-threaded answers first, each from a fresh listing.
    std::vector<std::string> expected;
    for (int i = 0; i < kThreads; ++i) {
        fs::remove(listing_cache_path());
        const Resolution alone = resolve_on_kobo(ip_, auth(), std::nullopt, 1, titles[i], author_);
        EXPECT_EQ(as<Resolution::Found>(alone).auto_path, paths[i]);
        expected.push_back(alone.to_json_text());
    }
    fs::remove(listing_cache_path());
    resolve_on_kobo(ip_, auth(), std::nullopt, 1, titles[0], author_);  // lists and saves
    const auto listing = cached_paths();
    ASSERT_TRUE(listing.has_value());
    std::string whole;
    for (const auto& p : *listing) whole += p + "\n";
    fs::remove(listing_cache_path());

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, seen{0};
    std::thread watcher([&] {
        // Once written, the file must never be seen empty or partly written.
        while (!done) {
            const std::string text = read_file(listing_cache_path());
            if (!text.empty() || seen > 0) {
                ++seen;
                if (text != whole) ++torn;
            }
        }
    });
    std::vector<std::string> answers(kThreads), opened(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            answers[i] =
                resolve_on_kobo(ip_, auth(), std::nullopt, 1, titles[i], author_).to_json_text();
            opened[i] = open_path_on_kobo(ip_, auth(), paths[i]).to_json_text();
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    watcher.join();

    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(answers[i], expected[i]) << i;
        EXPECT_TRUE(opened[i].starts_with("{\"output\":")) << opened[i];
    }
    EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " reads";
    EXPECT_EQ(read_file(listing_cache_path()), whole);
    // The stand-in launcher writes a line's argument and its line feed in two appends, so
    // launches at the same moment may interleave them: count the lines, and take each
    // bracketed argument on its own.
    std::multiset<std::string> launched, wanted;
    const std::string log = launches(kThreads);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kThreads) << log;
    for (std::size_t open = log.find('['); open != std::string::npos;
         open = log.find('[', open + 1)) {
        const std::size_t close = log.find(']', open);
        ASSERT_NE(close, std::string::npos) << log;
        launched.insert(log.substr(open, close + 1 - open));
        open = close;
    }
    for (const auto& p : paths) wanted.insert("[" + p + "]");
    EXPECT_EQ(launched, wanted) << log;
}

}  // namespace
}  // namespace tomekeep_core::kobo::open
