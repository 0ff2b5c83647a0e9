// Slow device cases: a device that accepts the connection and never answers, and a table of
// hostile names resolved and opened one by one (each launch waits a second on the device).
#include <algorithm>
#include <chrono>
#include <thread>

#include "device_fixture.h"

namespace tomekeep_core::kobo::open {
namespace {

using namespace testing;

class SlowDevice : public DeviceTest {};

TEST_F(SlowDevice, SilentDevice) {
    const std::string silent = env("TEST_SILENT_HOST");
    const auto start = std::chrono::steady_clock::now();
    const auto& f =
        as<Resolution::Failed>(resolve_on_kobo(silent, auth(), std::nullopt, 1, "Dune", author_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(f.code, -1);
    EXPECT_EQ(f.message, "Kobo is sleeping or unreachable at " + silent +
                             " \u2014 press power button to wake.\nssh connect timed out");
}

// Titles that would run something, end a quote, or change what printf or echo print. The
// canaries name places on the device (its root's home is the shell's working folder, and
// its /tmp) and beside this test.
const std::vector<std::string> kHostile = {
    "it's",
    "\"double\"",
    "$(touch pwned)",
    "`touch pwned`",
    "$(touch /tmp/pwned)",
    "$HOME ${PATH} $1 $$",
    "a\nb",
    "x\ntouch pwned\n",
    "-n",
    "-e \\c",
    "\\c",
    "back\\slash\\",
    "; touch pwned;",
    "&& touch pwned || touch pwned",
    "| touch pwned",
    "'$(touch pwned)'",
    "\"; touch pwned; echo \"",
    "' ; touch /tmp/pwned ; '",
    "* ?",
    "%s %d %n \\n",
    "\xC3\xA9t\xC3\xA9 !bang #hash ~root",
};

TEST_F(SlowDevice, HostileNamesStayLiteral) {
    // Each name both in a device file found through the listing and in a library title whose
    // predicted path exists (sanitize keeps $ ( ) ; & `: only the quoting protects). A number
    // in every title keeps the title keys apart; "/" cannot be part of a file name.
    const std::size_t n = kHostile.size();
    std::vector<std::string> book_titles, pred_titles, listed, predicted_paths;
    for (std::size_t i = 0; i < n; ++i) {
        std::string file_name = kHostile[i];
        std::replace(file_name.begin(), file_name.end(), '/', '_');
        book_titles.push_back("Book " + std::to_string(i) + " " + kHostile[i]);
        pred_titles.push_back("Pred " + std::to_string(i) + " " + kHostile[i]);
        listed.push_back(put(
            in_folder("Book " + std::to_string(i) + " " + file_name + " - " + author_ + ".epub")));
        predicted_paths.push_back(put(predicted(pred_titles.back())));
    }

    // Side by side: no answer depends on another.
    std::vector<std::optional<Resolution>> books(n), preds(n);
    std::vector<std::optional<OpenOutcome>> opens(n);
    std::vector<std::thread> threads;
    constexpr std::size_t kThreads = 4;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < n; i += kThreads) {
                preds[i].emplace(
                    resolve_on_kobo(ip_, auth(), std::nullopt, 1, pred_titles[i], author_));
                books[i].emplace(
                    resolve_on_kobo(ip_, auth(), std::nullopt, 1, book_titles[i], author_));
                opens[i].emplace(open_path_on_kobo(ip_, auth(), listed[i]));
            }
        });
    }
    for (auto& t : threads) t.join();

    std::size_t log_size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(kHostile[i]);
        EXPECT_EQ(as<Resolution::Found>(*preds[i]).auto_path, predicted_paths[i]);
        if (kHostile[i].find('\n') != std::string::npos) {
            // The listing splits such a name into fragments, which never match as that file
            // (the rest of the title may still resemble another book's).
            if (const auto* found = std::get_if<Resolution::Found>(&books[i]->value)) {
                for (const Candidate& c : found->candidates) EXPECT_NE(c.path, listed[i]);
            }
        } else {
            EXPECT_EQ(as<Resolution::Found>(*books[i]).auto_path, listed[i]);
        }
        // Opening works for every name, line breaks included.
        EXPECT_EQ(as<OpenOutcome::Opened>(*opens[i]).path, listed[i]);
        EXPECT_NE(as<OpenOutcome::Opened>(*opens[i]).output.find("launched: " + listed[i]),
                  std::string::npos);
        log_size += listed[i].size() + 3;
    }
    // Each launch logged "[path]" and a line feed: the path reached the launcher whole, as
    // its one argument (launches ran at once, so their lines may come in any order).
    std::string log;
    for (int i = 0; i < 100 && log.size() < log_size; ++i) {
        log = read_file(launches_log()).substr(launches_offset_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(log.size(), log_size);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string entry = "[" + listed[i] + "]";
        const auto at = log.find(entry);
        EXPECT_NE(at, std::string::npos) << listed[i];
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(entry, at + 1), std::string::npos) << listed[i];
        }
    }

    const fs::path peers(env("TEST_PEERS_DIR"));
    for (const fs::path& canary :
         {peers / "kobo/root/pwned", fs::path(env("TEST_KOBO_TMP")) / "pwned",
          fs::path(onboard_) / "pwned", fs::current_path() / "pwned", fs::path("/tmp/pwned")}) {
        EXPECT_FALSE(fs::exists(canary)) << canary;
    }
}

TEST_F(SlowDevice, InvalidUtf8NameIsFoundButNeverOpens) {
    // The transport shows the byte as U+FFFD, so the path it reports names no file.
    const std::string raw = in_folder("Book \xFF x - " + author_ + ".epub");
    put(raw);
    const Resolution r = resolve_on_kobo(ip_, auth(), std::nullopt, 1, "Book x", author_);
    const auto& found = as<Resolution::Found>(r);
    const std::string shown = in_folder("Book \xEF\xBF\xBD x - " + author_ + ".epub");
    EXPECT_EQ(found.auto_path, shown);
    const auto& f = as<OpenOutcome::Failed>(open_path_on_kobo(ip_, auth(), shown));
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.message, "Failed to open on Kobo: not found: " + shown);
}

}  // namespace
}  // namespace tomekeep_core::kobo::open
