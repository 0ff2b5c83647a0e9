// The library exports given what a hostile or broken source hands them: arguments that break
// JSON readers, libraries whose tables never end, files that are devices or far too large,
// covers read while half written. Checks that could hang or exhaust memory on a fault run
// in a child process with an alarm, so a fault fails the test instead of stalling the run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "covers/covers_internal.h"
#include "db/memory_db_internal.h"
#include "test_support.h"
#include "testing/files.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;

using tomekeep_testing::read_file;
using tomekeep_testing::write_file;

// The answer's error text, or "ok" for a success.
std::string outcome(char* envelope) {
    const json j = take_json(envelope);
    if (j.contains("ok")) return "ok";
    return j.value("error", std::string("no envelope"));
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        home_ = home_dir_.str();
        lib_ = lib_dir_.str();
        make_library(lib_, sample_description());
        cfg_ = local_cfg(lib_);
    }
    void TearDown() override { tomekeep_core::db::set_query_limit(tomekeep_core::db::kQueryLimit); }

    // cfg_ with one more member, given as JSON text.
    std::string cfg_with(const std::string& member) const { return local_cfg(lib_, member); }

    const PrivateHome home_dir_;
    const OpenFolder lib_dir_{"ffi-hostile"};
    std::string home_, lib_, cfg_;
};

// Every export that reads a configuration, given `cfg`: its answers (the cover: "ok" when it
// gave bytes, "none" otherwise).
std::vector<std::pair<std::string, std::string>> every_export(const std::string& cfg) {
    const char* c = cfg.c_str();
    return {
        {"open_count", outcome(tomekeep_open_count(c))},
        {"fetch_books", outcome(tomekeep_fetch_books(c, "", false, false, false))},
        {"browse", outcome(tomekeep_browse(c, "authors", false, false))},
        {"search", outcome(tomekeep_search(c, "{}"))},
        {"detail", outcome(tomekeep_detail(c, 1))},
        {"metadata_stale", outcome(tomekeep_metadata_stale(c))},
        {"cover", take_bytes(tomekeep_cover(c, "/x", 10, 10)).empty() ? "none" : "ok"},
    };
}

TEST_F(Hostile, NestingDeeperThanTheLimitIsRefusedByEveryExport) {
    const auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    const std::string refused = "bad config json: nested deeper than 32 levels";
    // The member sits one level inside the configuration object.
    for (const std::size_t depth : {std::size_t{32}, std::size_t{75'000}}) {
        for (const auto& shape : {std::function<std::string(std::size_t)>(arrays),
                                  std::function<std::string(std::size_t)>(objects)}) {
            const std::string nested = shape(depth);
            for (const auto& [name, answer] : every_export(cfg_with(R"("x":)" + nested))) {
                EXPECT_EQ(answer, name == "cover" ? "none" : refused) << name << " " << depth;
            }
            // As the whole params argument: the limit itself is still read.
            EXPECT_EQ(outcome(tomekeep_search(cfg_.c_str(), nested.c_str())),
                      depth > 32 ? "bad params json: nested deeper than 32 levels" : "ok")
                << depth;
        }
    }
    // Up to the limit the argument is read as before; brackets inside strings do not count.
    const std::string at_limit =
        cfg_with(R"("x":)" + arrays(31) + R"(,"y":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[")");
    EXPECT_EQ(outcome(tomekeep_open_count(at_limit.c_str())), "ok");
    const std::string params = R"({"query":"zebra","x":)" + arrays(31) + "}";
    EXPECT_EQ(outcome(tomekeep_search(cfg_.c_str(), params.c_str())), "ok");
}

TEST_F(Hostile, NumbersBeyondRangeAreParseErrors) {
    for (const char* number : {"1e400", "-1e400"}) {
        const std::string cfg = cfg_with(std::string(R"("n":)") + number);
        for (const auto& [name, answer] : every_export(cfg)) {
            EXPECT_EQ(answer, name == "cover" ? "none" : "bad config json: number out of range")
                << name;
        }
        const std::string params = std::string(R"({"query":"a","n":)") + number + "}";
        EXPECT_EQ(outcome(tomekeep_search(cfg_.c_str(), params.c_str())),
                  "bad params json: number out of range");
    }
}

TEST_F(Hostile, NulInAMemberThatNamesAPlaceIsRefused) {
    const std::string nul = "\\u0000";
    // A local folder, at the start, in the middle and at the end; the last two read another
    // file today's C strings would stop at.
    const std::vector<std::string> local_dirs = {
        nul + lib_, lib_.substr(0, 5) + nul + lib_.substr(5), lib_ + "/metadata.db" + nul,
        "/etc/hostname" + nul + "x"};
    for (const std::string& dir : local_dirs) {
        const std::string cfg = R"({"source":"local","local_dir":")" + dir + R"("})";
        EXPECT_EQ(outcome(tomekeep_open_count(cfg.c_str())),
                  R"(bad config json: "local_dir" holds U+0000)")
            << dir;
    }
    // The SMB members; 192.0.2.1 is never reached (a documentation address).
    const json smb = {{"source", "smb"},      {"host", "192.0.2.1"}, {"share", "books"},
                      {"remote_dir", "lib"},  {"user", "reader"},    {"pass", "secret"},
                      {"domain", "WORKGROUP"}};
    for (const char* member : {"host", "share", "remote_dir", "user", "pass", "domain"}) {
        for (const int at : {0, 1, -1}) {
            std::string value = smb[member];
            const std::size_t pos = at < 0 ? value.size() : static_cast<std::size_t>(at);
            value.insert(pos, std::string(1, '\0'));
            json cfg = smb;
            cfg[member] = value;
            const std::string answer = outcome(tomekeep_open_count(cfg.dump().c_str()));
            EXPECT_EQ(answer, "bad config json: \"" + std::string(member) + "\" holds U+0000")
                << member << " at " << at;
            EXPECT_EQ(answer.find("secret"), std::string::npos);
        }
    }
    // The cover of a real book through a folder cut at U+0000 is no cover.
    const std::string cfg = R"({"source":"local","local_dir":")" + lib_ + nul + R"(x"})";
    const std::string book = lib_ + "/Ann Alpha/Zebra Tale (1)";
    EXPECT_FALSE(take_bytes(tomekeep_cover(cfg_.c_str(), book.c_str(), 0, 0)).empty());
    fs::remove_all(fs::path(home_) / ".local/share/tomekeep/covers");
    EXPECT_TRUE(take_bytes(tomekeep_cover(cfg.c_str(), book.c_str(), 0, 0)).empty());
}

// A 4 KiB library whose books never end: every call that reads them stops at the query
// limit with SQLite's own text instead of running for good.
TEST_F(Hostile, EndlessBooksViewEndsAtTheQueryLimit) {
    const OpenFolder endless("ffi-endless");
    const std::string& dir = endless.str();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/metadata.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "PRAGMA page_size = 512; CREATE TABLE series(id, name); CREATE TABLE "
                     "books_series_link(book, "
                     "series); CREATE TABLE tags(id, name); CREATE TABLE "
                     "books_tags_link(book, tag); CREATE VIEW books AS WITH RECURSIVE "
                     "r(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM r) SELECT id, 'T' || "
                     "id AS title, 'A' || id AS author_sort, 'p' AS path, 0 AS has_cover, 1.0 AS "
                     "series_index, '' AS timestamp, 'T' AS sort FROM r;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    ASSERT_LE(fs::file_size(dir + "/metadata.db"), 4096u);
    tomekeep_core::db::set_query_limit(std::chrono::seconds(1));
    const std::string cfg = local_cfg(dir);
    EXPECT_ENDS_HOLDING(60, [&] {
        const std::string interrupted = "Calibre database unreadable: interrupted";
        bool ok = outcome(tomekeep_open_count(cfg.c_str())) == interrupted;
        // A filter no row passes: the scan runs on without ever sorting a row.
        ok = outcome(tomekeep_fetch_books(cfg.c_str(), "no such title", false, false, false)) ==
                 interrupted &&
             ok;
        return ok;
    });
}

// Only regular files are read as the database or a cover, and never past their limits.
TEST_F(Hostile, DevicesAndHugeFilesAreNotReadWhole) {
    const fs::path db = fs::path(lib_) / "metadata.db";
    const fs::path cover = fs::path(lib_) / "Ann Alpha/Zebra Tale (1)/cover.jpg";
    const std::string book = lib_ + "/Ann Alpha/Zebra Tale (1)";
    const std::string good_cover = read_file(cover);

    // A cover that is a link to a real image is followed.
    fs::rename(cover, fs::path(lib_) / "real.jpg");
    fs::create_symlink(fs::path(lib_) / "real.jpg", cover);
    EXPECT_EQ(take_bytes(tomekeep_cover(cfg_.c_str(), book.c_str(), 0, 0)).size(),
              good_cover.size());
    fs::remove_all(fs::path(home_) / ".local/share/tomekeep/covers");
    fs::remove(cover);

    const std::string not_regular = "\n" + std::string(tomekeep_core::source::kNotRegularFile);
    const auto ends_with = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // /dev/zero as the database and as the cover; a FIFO as the database.
    fs::rename(db, fs::path(lib_) / "real.db");
    fs::create_symlink("/dev/zero", db);
    fs::create_symlink("/dev/zero", cover);
    EXPECT_ENDS_HOLDING(60, [&] {
        return ends_with(outcome(tomekeep_open_count(cfg_.c_str())), not_regular) &&
               take_bytes(tomekeep_cover(cfg_.c_str(), book.c_str(), 187, 240)).empty();
    });
    fs::remove(db);
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    EXPECT_ENDS_HOLDING(
        60, [&] { return ends_with(outcome(tomekeep_open_count(cfg_.c_str())), not_regular); });
    fs::remove(db);

    // A sparse 2 GiB database is refused by its size without being read.
    {
        const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    EXPECT_ENDS_HOLDING(60, [&] {
        const long before = peak_rss_kib();
        const bool refused = outcome(tomekeep_open_count(cfg_.c_str())) ==
                             "Calibre database unreadable: unusable size 2147483648";
        return refused && peak_rss_kib() - before < long{256} * 1024;
    });
}

// A cover read while half written is not kept; a cached file that does not decode is
// dropped and the cover read again.
TEST_F(Hostile, CoversThatDoNotDecodeAreNotKept) {
    const fs::path cover = fs::path(lib_) / "Ann Alpha/Zebra Tale (1)/cover.jpg";
    const std::string book = lib_ + "/Ann Alpha/Zebra Tale (1)";
    const std::string whole = read_file(cover);
    ASSERT_GT(whole.size(), 5000u);

    write_file(cover, whole.substr(0, 5000));
    for (const std::uint32_t box : {0u, 187u}) {
        EXPECT_TRUE(take_bytes(tomekeep_cover(cfg_.c_str(), book.c_str(), box, box)).empty());
    }
    write_file(cover, whole);
    EXPECT_FALSE(take_bytes(tomekeep_cover(cfg_.c_str(), book.c_str(), 187, 240)).empty());
    const fs::path cached = fs::path(home_) / ".local/share/tomekeep/covers" /
                            (tomekeep_core::covers::hex_digest(book) + ".jpg");
    EXPECT_EQ(read_file(cached), whole);

    // A cache file that does not decode (left by an older version, damaged on disk).
    for (const std::uint32_t box : {0u, 187u}) {
        write_file(cached, whole.substr(0, 5000));
        EXPECT_FALSE(take_bytes(tomekeep_cover(cfg_.c_str(), book.c_str(), box, box)).empty());
        EXPECT_EQ(read_file(cached), whole) << box;
    }
}

}  // namespace
