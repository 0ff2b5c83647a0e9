// The resolve's decisions that need no device: the wake-up verdicts, the predicted-path
// reply, the missing text, the JSON forms and the EPUB size of a missing book.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kobo/open/open.h"
#include "kobo/open/open_internal.h"
#include "library_generator/library_generator.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::kobo::open {
namespace {

namespace fs = std::filesystem;

TEST(Probe, Verdicts) {
    const std::string ip = "10.0.0.7";
    const std::string wake =
        "Kobo is sleeping or unreachable at 10.0.0.7 \u2014 press power button to wake";
    // Each case feeds probe_failure one exit code and output. goes_on means no failure comes back;
    // otherwise message and failed_code are the whole failure expected.
    struct Case {
        int code;
        std::string output;
        bool goes_on;
        std::string message;
        int failed_code;
    } cases[] = {
        {0, "ok", true, "", 0},
        {0, "OK", true, "", 0},
        {0, "booking", true, "", 0},  // "ok" anywhere in the lower-cased output
        {0, "", false, wake + ", then try again.", 7},
        {0, "  \n ", false, wake + ", then try again.", 7},
        {0, "nope", false, wake + ".\nnope", 7},
        {255, "SSH auth failed for 10.0.0.7 (password) \u2014 check Settings \u2192 Kobo.", false,
         "SSH auth failed for 10.0.0.7 (password) \u2014 check Settings \u2192 Kobo.", 255},
        {255, "", false, "", 255},
        {-1, "ssh connect failed: Connection refused", false,
         wake + ".\nssh connect failed: Connection refused", -1},
        {-1, "ssh connect timed out", false, wake + ".\nssh connect timed out", -1},
        {124, "\n(timed out)", false, wake + ".\n\n(timed out)", 124},
        {1, "device is sleeping", false, "device is sleeping", 1},
        {1, "ok", false, wake + ".\nok", 1},
    };
    // Traced: exit 0 with "booking" goes on because its lower-cased text holds "ok". Exit 0 with
    // blank output gets ", then try again.". Exit 0 with other text appends it after ".\n". Exit 1
    // with "ok" still fails, so only code 0 goes on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto failed = internal::probe_failure(ip, ssh::SshResult{c.output, c.code});
        ASSERT_EQ(!failed.has_value(), c.goes_on);
        if (!failed) continue;
        EXPECT_EQ(failed->message, c.message);
        EXPECT_EQ(failed->code, c.failed_code);
    }
}

// A line must itself begin with "exists:". CRLF ends are split, but a leading space or any text
// before it on the same line is no hit, so an ssh error quoting the word does not count.
TEST(ExistsCheck, OnlyALineStartingWithExists) {
    EXPECT_TRUE(internal::has_exists_line("exists:/mnt/onboard/a.epub"));
    EXPECT_TRUE(internal::has_exists_line("noise\r\nexists:"));
    EXPECT_FALSE(internal::has_exists_line(" exists:/mnt/onboard/a.epub"));
    EXPECT_FALSE(internal::has_exists_line("missing"));
    EXPECT_FALSE(internal::has_exists_line("ssh connect failed: exists:"));
    EXPECT_FALSE(internal::has_exists_line(""));
}

TEST(Missing, MessageDropsEveryDeviceRoot) {
    EXPECT_EQ(
        internal::missing_message("Dune", "Herbert", 412,
                                  "/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub"),
        "No match for \"Dune\" by Herbert on the Kobo \u2014 412 books checked, none with this "
        "title.\n"
        "Expected: Herbert, Frank/Dune - Frank Herbert.kepub.epub\n"
        "Check the Calibre Kobo template or re-sync Kobo.");
    // Every "/mnt/onboard/" is removed, not only the leading one:
    // "/mnt/onboard/a/mnt/onboard/b.kepub.epub" becomes "ab.kepub.epub". An empty author leaves
    // two spaces around nothing after "by".
    EXPECT_EQ(internal::missing_message("X", "", 0, "/mnt/onboard/a/mnt/onboard/b.kepub.epub"),
              "No match for \"X\" by  on the Kobo \u2014 0 books checked, none with this title.\n"
              "Expected: ab.kepub.epub\nCheck the Calibre Kobo template or re-sync Kobo.");
}

// Keys come out alphabetically with no whitespace, and a missing auto path is written as null.
TEST(Json, ExactKeysSortedAndCompact) {
    Candidate c = *parse_candidate("/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub");
    c.tier = Tier::Fuzzy;
    // parse_candidate splits "Dune - Frank Herbert" into title and author; the Fuzzy tier prints
    // as "fuzzy".
    EXPECT_EQ(
        (Resolution{Resolution::Found{std::nullopt, false, 3, {c}}}.to_json_text()),
        R"({"author_matched":false,"auto":null,"candidate_count":3,"candidates":[{"author":"Frank Herbert",)"
        R"("path":"/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub","tier":"fuzzy","title":"Dune"}],)"
        R"("status":"found"})");
    EXPECT_EQ(
        (Resolution{Resolution::Found{"/p", true, 1, {}}}.to_json_text()),
        R"({"author_matched":true,"auto":"/p","candidate_count":1,"candidates":[],"status":"found"})");
    // The message's line feed is escaped in the JSON, and a size of -1 is kept as it stands.
    EXPECT_EQ(
        (Resolution{Resolution::Missing{"m\n", "/mnt/onboard/x", -1, 0}}.to_json_text()),
        R"({"candidate_count":0,"message":"m\n","predicted":"/mnt/onboard/x","size_bytes":-1,"status":"missing"})");
    EXPECT_EQ((Resolution{Resolution::Failed{"No \"books\"", 1}}.to_json_text()),
              R"({"code":1,"message":"No \"books\"","status":"failed"})");
    EXPECT_EQ((OpenOutcome{OpenOutcome::Opened{"/p", "launched: /p"}}.to_json_text()),
              R"({"output":"launched: /p","path":"/p","status":"opened"})");
    // The byte 0xFF is not valid UTF-8, so it is written into the JSON as U+FFFD.
    EXPECT_EQ((OpenOutcome{OpenOutcome::Failed{"bad \xFF", 124}}.to_json_text()),
              "{\"code\":124,\"message\":\"bad \xEF\xBF\xBD\",\"status\":\"failed\"}");
}

// A bare data table is all the pick reads.
class EpubPick : public ::testing::Test {
protected:
    // An in-memory database holding only the data table; the book's folder is passed to the pick
    // directly.
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        exec(
            "CREATE TABLE data(id INTEGER PRIMARY KEY, book INTEGER, format TEXT, "
            "uncompressed_size INTEGER, name TEXT)");
    }
    void TearDown() override { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    sqlite3* db_ = nullptr;
};

// Rows are scanned in insertion order. For book 1, KEPUB and EPUB3 do not match, but 'ePub'
// matches regardless of case and wins over the later 'EPUB', giving size 12. NULL, text and real
// sizes all read as 0, and book 7's NULL name yields no pick.
TEST_F(EpubPick, FirstEpubInAnyCaseWins) {
    exec(
        "INSERT INTO data(book, format, uncompressed_size, name) VALUES"
        "(1, 'KEPUB', 10, 'k'), (1, 'EPUB3', 11, 'e3'), (1, 'ePub', 12, 'Dune - Frank'), (1, "
        "'EPUB', 13, 'second'),"
        "(2, 'epub', NULL, 'nosize'), (3, 'EPUB', 'abc', 'textsize'), (4, 'EPUB', 2.5, 'realsize'),"
        "(5, 'PDF', 1, 'p'), (6, NULL, 1, 'n'), (6, 'EPUB', 1, 'after-null'), (7, 'EPUB', 9, "
        "NULL)");
    // The file expected is the given folder, a slash, the row's name and ".epub".
    struct Case {
        std::int64_t book;
        std::optional<std::string> file;
        std::int64_t size;
    } cases[] = {
        {1, "Herbert/Dune (1)/Dune - Frank.epub", 12},
        {2, "Herbert/Dune (1)/nosize.epub", 0},
        {3, "Herbert/Dune (1)/textsize.epub", 0},
        {4, "Herbert/Dune (1)/realsize.epub", 0},
        {5, std::nullopt, 0},
        {6, std::nullopt, 0},  // a NULL format ends the search
        {7, std::nullopt, 0},
        {99, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto got = pick_epub_format(db_, c.book, "Herbert/Dune (1)");
        ASSERT_EQ(got.has_value(), c.file.has_value()) << c.book;
        if (!got) continue;
        EXPECT_EQ(got->file, *c.file);
        EXPECT_EQ(got->size, c.size) << c.book;
    }
}

// Without a data table the pick returns nullopt.
TEST_F(EpubPick, NoDataTable) {
    exec("DROP TABLE data");
    EXPECT_EQ(pick_epub_format(db_, 1, "x"), std::nullopt);
}

// Book 3 has a PDF and an EPUB, and only the EPUB's size is expected; book 4 has only a PDF.
TEST(EpubSize, FromALocalLibrary) {
    tomekeep_testing::TempDir lib("tomekeep-kobo-size");
    const nlohmann::json desc = {
        {"books",
         {{{"id", 3},
           {"title", "Dune"},
           {"authors", {"Frank Herbert"}},
           {"formats", {{{"format", "PDF"}, {"size", 500}}, {{"format", "EPUB"}}}}},
          {{"id", 4}, {"title", "Paper"}, {"formats", {{{"format", "PDF"}, {"size", 10}}}}}}}};
    ASSERT_TRUE(tomekeep_tools::make_library(desc, lib.path()).has_value());
    // on_disk stays 0 if no .epub was written, which the next assertion catches.
    std::uintmax_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(lib.path())) {
        if (e.path().extension() == ".epub") on_disk = fs::file_size(e.path());
    }
    ASSERT_GT(on_disk, 0u);
    const auto src = source::FileSource::local(lib.str());
    EXPECT_EQ(epub_size(src, 3), static_cast<std::int64_t>(on_disk));
    EXPECT_EQ(epub_size(src, 4), -1);   // no EPUB
    EXPECT_EQ(epub_size(src, 77), -1);  // no such book
    // A library path that does not exist also gives -1.
    EXPECT_EQ(epub_size(source::FileSource::local((lib.path() / "none").string()), 3), -1);
}

}  // namespace
}  // namespace tomekeep_core::kobo::open
