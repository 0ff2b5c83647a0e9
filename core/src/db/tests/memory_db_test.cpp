#include "db/memory_db.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/books.h"
#include "test_library.h"

namespace tomekeep_core::db {
namespace {

namespace fs = std::filesystem;
using models::TomekeepDbError;
using testing::TempDir;

std::vector<std::string> temp_leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tomekeep-meta-")) names.push_back(name);
    }
    return names;
}

// Each test points TMPDIR at a folder of its own, so leftovers are seen and nothing is shared.
class OpenMemoryDb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.str().empty());
        ::setenv("TMPDIR", tmp_.str().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    std::vector<std::uint8_t> small_library() {
        auto made = tomekeep_tools::make_library(
            nlohmann::json::parse(R"({"books":[{"title":"One"},{"title":"Two"}]})"), lib_.str());
        EXPECT_TRUE(made.has_value());
        auto bytes = source::read_local_db(lib_.str());
        EXPECT_TRUE(bytes.has_value());
        return bytes ? *bytes : std::vector<std::uint8_t>{};
    }

    TempDir tmp_;
    TempDir lib_;
};

TEST_F(OpenMemoryDb, EmptyBufferIsNotFound) {
    auto conn = open_memory_db({});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), TomekeepDbError::not_found("", "empty file"));
    EXPECT_EQ(conn.error().fmt(),
              "Calibre database not found at .\nCheck Settings \xE2\x86\x92 SMB server and "
              "Calibre path.\nempty file");
}

// An untouched anonymous mapping costs no memory: it shows the size check comes before any
// byte is read. One byte less gets past the check and fails at the (missing) temp folder.
TEST_F(OpenMemoryDb, SizeLimitIsCheckedBeforeAnyByteIsRead) {
    void* map =
        ::mmap(nullptr, kMaxDbBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* data = static_cast<const std::uint8_t*>(map);

    auto too_big = open_memory_db(std::span(data, kMaxDbBytes));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), TomekeepDbError::unreadable("unusable size 536870912"));

    ::setenv("TMPDIR", (tmp_.str() + "/missing").c_str(), 1);
    auto just_fits = open_memory_db(std::span(data, kMaxDbBytes - 1));
    ASSERT_FALSE(just_fits.has_value());
    EXPECT_EQ(just_fits.error(),
              TomekeepDbError::unreadable("temp write: No such file or directory"));
    ::munmap(map, kMaxDbBytes);
}

TEST_F(OpenMemoryDb, GarbageIsUnreadableAndLeavesNoTempFile) {
    const std::string garbage(8192, 'x');
    const auto* data = reinterpret_cast<const std::uint8_t*>(garbage.data());
    auto conn = open_memory_db(std::span(data, garbage.size()));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().fmt(), "Calibre database unreadable: backup: file is not a database");
    EXPECT_TRUE(temp_leftovers(tmp_.str()).empty());
}

TEST_F(OpenMemoryDb, AnswersQueriesAfterTheTempFileIsGone) {
    const auto bytes = small_library();
    auto conn = open_memory_db(bytes);
    ASSERT_TRUE(conn.has_value()) << conn.error().fmt();
    EXPECT_TRUE(temp_leftovers(tmp_.str()).empty());
    auto count = fetch_count(conn->get(), "");
    ASSERT_TRUE(count.has_value()) << count.error().fmt();
    EXPECT_EQ(*count, 2);
    // A second open in the same process and instant gets a file of its own.
    auto again = open_memory_db(bytes);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(temp_leftovers(tmp_.str()).empty());
}

// A database last written in WAL mode still copies, and SQLite's -wal/-shm companions of the
// temporary file do not stay behind.
TEST_F(OpenMemoryDb, WalModeDatabaseCopies) {
    small_library();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((lib_.str() + "/metadata.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto bytes = source::read_local_db(lib_.str());
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ((*bytes)[18], 2);  // the header says WAL
    auto conn = open_memory_db(*bytes);
    ASSERT_TRUE(conn.has_value()) << conn.error().fmt();
    EXPECT_EQ(*fetch_count(conn->get(), ""), 2);
    EXPECT_TRUE(temp_leftovers(tmp_.str()).empty());
}

}  // namespace
}  // namespace tomekeep_core::db
