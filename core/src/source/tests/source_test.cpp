/*
 * Table-driven checks of how a file source is built and how it spells paths, plus read_local_db
 * against real files in a temporary folder. The SMB cases show that only slashes are trimmed and
 * that host and share pass through untouched. The book-path and prefix cases show that absolute
 * and empty folders are left alone, that ".." is kept, and how climbing out depends on the
 * separator set. Each table row streams its input with <<, so a failing row names itself.
 */
#include "source/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tomekeep_core::source {
namespace {

namespace fs = std::filesystem;
using models::TomekeepDbError;

TEST(SmbWithCreds, StripsOnlySlashesAndAlwaysAppendsFileName) {
    struct Case {
        std::string remote, dir, db;
    };
    // "//a//b//" shows that only the ends are trimmed, " Calibre " that spaces are kept, and the
    // last row that the file name is appended even when already present.
    const Case cases[] = {
        {"/Calibre/Library/", "Calibre/Library", "Calibre/Library/metadata.db"},
        {"", "", "metadata.db"},
        {"/", "", "metadata.db"},
        {"//a//b//", "a//b", "a//b/metadata.db"},
        {" Calibre ", " Calibre ", " Calibre /metadata.db"},
        {"Calibre/metadata.db", "Calibre/metadata.db", "Calibre/metadata.db/metadata.db"},
    };
    for (const Case& c : cases) {
        // The spaces around "srv" and "Books" check that host and share are stored as given, in
        // both location and conn.
        const FileSource s = FileSource::smb_with_creds(" srv", "Books ", c.remote, "u", "p", "");
        const auto* smb = s.as_smb();
        ASSERT_NE(smb, nullptr);
        EXPECT_EQ(smb->location.remote_dir, c.dir) << c.remote;
        EXPECT_EQ(smb->location.db_path, c.db) << c.remote;
        EXPECT_EQ(smb->location.host, " srv");
        EXPECT_EQ(smb->location.share, "Books ");
        EXPECT_EQ(smb->conn.host, " srv");
        EXPECT_EQ(smb->conn.user, "u");
        EXPECT_EQ(smb->conn.pass, "p");
        EXPECT_EQ(smb->conn.domain, "");
    }
}

TEST(BookPath, Table) {
    const FileSource smb_dir = FileSource::smb_with_creds("srv", "books", "Calibre", "", "", "");
    const FileSource smb_top = FileSource::smb_with_creds("srv", "books", "/", "", "", "");
    const FileSource local = FileSource::local("/Users/a/Library/");
    const FileSource local_empty = FileSource::local("");
    const FileSource local_slash = FileSource::local("//");
    // "\xff" is not valid UTF-8; the expected path holds EF BF BD, the UTF-8 encoding of the
    // replacement character U+FFFD.
    const FileSource local_bad = FileSource::local("/lib\xff");
    struct Case {
        const FileSource* source;
        std::string rel, want;
    };
    const Case cases[] = {
        {&smb_dir, "Author/Title (12)", "smb://srv/books/Calibre/Author/Title (12)"},
        {&smb_top, "Author/Title (12)", "smb://srv/books/Author/Title (12)"},
        {&local, "X/Y (3)", "/Users/a/Library/X/Y (3)"},
        {&local_empty, "X/Y (3)", "X/Y (3)"},
        {&local_slash, "X/Y (3)", "X/Y (3)"},
        {&local_bad, "X", "/lib\xEF\xBF\xBD/X"},
        {&local, "", ""},
        {&smb_dir, "", ""},
        {&local, "/abs/B (1)", "/abs/B (1)"},
        {&smb_dir, "/abs/B (1)", "/abs/B (1)"},
        {&local, "smb://h/s/B", "smb://h/s/B"},
        {&smb_dir, "smb://h/s/B", "smb://h/s/B"},
        {&local, "http://x/B", "http://x/B"},
        {&local, "https://x/B", "https://x/B"},
        {&local, "SMB://h/s/B", "/Users/a/Library/SMB://h/s/B"},
        {&smb_dir, "SMB://h", "smb://srv/books/Calibre/SMB://h"},
        {&local, "A b/%20 #?", "/Users/a/Library/A b/%20 #?"},
        {&local, "../escape", "/Users/a/Library/../escape"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.source->book_path(c.rel), c.want) << c.rel;
}

TEST(LibraryPaths, PrefixAndClimbingOut) {
    const FileSource smb = FileSource::smb_with_creds("srv", "books", "Calibre", "", "", "");
    // The configured folder itself holds "..", to show that the prefix is skipped rather than
    // scanned.
    const FileSource local = FileSource::local("/lib/../Library/");
    const FileSource local_empty = FileSource::local("");
    EXPECT_EQ(smb.library_prefix(), "smb://srv/books/Calibre/");
    EXPECT_EQ(local.library_prefix(), "/lib/../Library/");
    EXPECT_EQ(local_empty.library_prefix(), "");
    struct Case {
        const FileSource* source;
        std::string book_path;
        bool climbs;
    };
    // Rows that do not start with the prefix are scanned whole. A local "\" is part of a name, and
    // "..." or "..x" are not "..".
    const Case cases[] = {
        {&local, "/lib/../Library/A/T (1)", false},  // the configured folder may hold ".."
        {&local, "/lib/../Library/A/..", true},
        {&local, "/lib/../Library/../x", true},
        {&local, "/elsewhere/../x", true},
        {&local, "/lib/../Library/A\\..\\x", false},  // "\" is a name's character here
        {&local, "/lib/../Library/.../..x", false},
        {&local_empty, "..", true},
        {&smb, "smb://srv/books/Calibre/A\\..\\x", true},
        {&smb, "smb://srv/books/Calibre/A/T", false},
        {&smb, "smb://srv/books/Calibre/A/../../x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.source->climbs_out_of_library(c.book_path), c.climbs) << c.book_path;
    }

    // These pin the separator set directly: "\" splits only when listed, and an empty path has no
    // ".." component.
    EXPECT_TRUE(has_parent_component("a\\..\\b", "/\\"));
    EXPECT_FALSE(has_parent_component("a\\..\\b", "/"));
    EXPECT_FALSE(has_parent_component("", "/"));
    EXPECT_TRUE(has_parent_component("..", "/"));
}

// Each test gets a fresh temporary folder. dir_ is declared after tmp_, so it is initialised from
// an already-made folder.
class ReadLocalDb : public ::testing::Test {
protected:
    tomekeep_testing::TempDir tmp_{"tomekeep-source-test"};
    std::string dir_ = tmp_.str();
};

TEST_F(ReadLocalDb, ReadsWholeFile) {
    // The file is read through both the bare folder and the slash-ended one, to show that
    // local_db_file joins both the same way.
    std::ofstream(dir_ + "/metadata.db", std::ios::binary) << "SQLite format 3";
    for (const std::string& dir : {dir_, dir_ + "/"}) {
        auto bytes = read_local_db(dir);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().fmt();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "SQLite format 3");
    }
}

// The three steps share one path in order: missing, then zero bytes, then a folder. The file must
// be removed before a folder can be created in its place.
TEST_F(ReadLocalDb, FailuresAreNotFoundAtTheFile) {
    const std::string location = "file://" + dir_ + "/metadata.db";
    auto missing = read_local_db(dir_);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), TomekeepDbError::not_found(location, "No such file or directory"));

    std::ofstream(dir_ + "/metadata.db").close();
    auto empty = read_local_db(dir_);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), TomekeepDbError::not_found(location, "empty file"));

    fs::remove(dir_ + "/metadata.db");
    fs::create_directory(dir_ + "/metadata.db");
    auto folder = read_local_db(dir_ + "/");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, TomekeepDbError::Kind::NotFound);
    EXPECT_EQ(folder.error().location, location);
    EXPECT_EQ(folder.error().detail, "Is a directory");
}

TEST(LocalDbFile, Joining) {
    EXPECT_EQ(local_db_file(""), "metadata.db");
    EXPECT_EQ(local_db_file("/lib"), "/lib/metadata.db");
    EXPECT_EQ(local_db_file("/lib/"), "/lib/metadata.db");
}

}  // namespace
}  // namespace tomekeep_core::source
