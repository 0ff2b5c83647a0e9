#include "library_generator/library_generator.h"

#include <sqlite3.h>
#include <zip.h>
#include <vips/vips8>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/shared_fixtures.h"
#include "testing/temp_dir.h"

namespace tomekeep_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tomekeep_testing::read_file;
using tomekeep_testing::TempDir;

// Rows of one query as text, "|"-joined per row.
std::vector<std::string> query(const std::string& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    if (i) row += "|";
                    const auto* text = sqlite3_column_text(stmt, i);
                    row += text ? reinterpret_cast<const char*>(text) : "NULL";
                }
                rows.push_back(row);
            }
        } else {
            ADD_FAILURE() << sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

TEST(LibraryGenerator, SchemaIsCalibresOwn) {
    const std::string empty =
        tomekeep_testing::shared_fixture("calibre-empty/metadata.db").string();
    TOMEKEEP_SKIP_WITHOUT_SHARED_FIXTURE(empty);
    TempDir dir;
    ASSERT_TRUE(make_library(json::parse(R"({"books": []})"), dir.str()).has_value());
    const std::string made = dir.str() + "/metadata.db";
    const std::string objects =
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name <> 'sqlite_sequence' "
        "ORDER BY type, name";
    EXPECT_EQ(query(made, objects), query(empty, objects));
    EXPECT_EQ(query(made, "PRAGMA user_version"), std::vector<std::string>{"25"});
}

TEST(LibraryGenerator, RowsFilesAndTriggers) {
    TempDir dir;
    const json description = json::parse(R"json({"books": [
      {"title": "The Hound", "sort": "Custom", "authors": ["Arthur Conan Doyle"],
       "series": "The Holmes", "series_index": 2.5, "pubdate": null,
       "cover": {"width": 100, "height": 150},
       "formats": [{"format": "EPUB", "epub_cover": {"width": 30, "height": 40, "format": "png"}},
                   {"format": "PDF", "content": "pdf"}]},
      {"title": "A Tale", "authors": [], "pubdate": "0101-01-01 00:00:00+00:00",
       "timestamp": "2023-01-15 10:20:30.123456+00:00", "has_cover": true,
       "cover": {"width": 20, "height": 30, "format": "png"}}
    ]})json");
    auto made = make_library(description, dir.str());
    ASSERT_TRUE(made.has_value()) << made.error();
    const std::string db = dir.str() + "/metadata.db";
    EXPECT_EQ(query(db,
                    "SELECT id, title, sort, author_sort, path, has_cover, series_index, "
                    "pubdate, uuid FROM books ORDER BY id"),
              (std::vector<std::string>{
                  "1|The Hound|Custom|Doyle, Arthur Conan|Arthur Conan Doyle/The Hound (1)|1|2.5|"
                  "NULL|00000000-0000-4000-8000-000000000001",
                  "2|A Tale|Tale, A||Unknown/A Tale (2)|1|1.0|0101-01-01 00:00:00+00:00|"
                  "00000000-0000-4000-8000-000000000002"}));
    EXPECT_EQ(query(db, "SELECT name, sort FROM series"),
              std::vector<std::string>{"The Holmes|Holmes, The"});
    EXPECT_EQ(query(db, "SELECT book, format, name FROM data ORDER BY format"),
              (std::vector<std::string>{"1|EPUB|The Hound - Arthur Conan Doyle",
                                        "1|PDF|The Hound - Arthur Conan Doyle"}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM books_authors_link WHERE book = 2"),
              std::vector<std::string>{"0"});

    const fs::path hound = dir / "Arthur Conan Doyle/The Hound (1)";
    const std::string jpeg = read_file(hound / "cover.jpg");
    vips::VImage image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    EXPECT_EQ(image.width(), 100);
    EXPECT_EQ(image.height(), 150);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(read_file(dir / "Unknown/A Tale (2)/cover.jpg").substr(1, 3), "PNG");
    EXPECT_EQ(read_file(hound / "The Hound - Arthur Conan Doyle.pdf"), "pdf");

    int error = 0;
    zip_t* zip =
        zip_open((hound / "The Hound - Arthur Conan Doyle.epub").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    EXPECT_STREQ(zip_get_name(zip, 0, 0), "mimetype");
    zip_stat_t st;
    ASSERT_EQ(zip_stat(zip, "OEBPS/images/cover.png", 0, &st), 0);
    EXPECT_GT(st.size, 0u);
    zip_close(zip);
}

TEST(LibraryGenerator, SameDescriptionSameBytes) {
    TempDir a, b;
    const json description = json::parse(R"({"books": [{"title": "X", "tags": ["t"]}]})");
    ASSERT_TRUE(make_library(description, a.str()).has_value());
    ASSERT_TRUE(make_library(description, b.str()).has_value());
    EXPECT_EQ(read_file(a.str() + "/metadata.db"), read_file(b.str() + "/metadata.db"));
}

TEST(LibraryGenerator, SyntheticSize) {
    TempDir dir;
    ASSERT_TRUE(make_synthetic_library({.books = 250}, dir.str()).has_value());
    const std::string db = dir.str() + "/metadata.db";
    EXPECT_EQ(query(db, "SELECT count(*), count(DISTINCT author_sort) FROM books"),
              std::vector<std::string>{"250|50"});
    EXPECT_EQ(query(db, "SELECT count(*) FROM books_series_link"), std::vector<std::string>{"83"});
}

TEST(LibraryGenerator, BadDescriptionIsAnError) {
    TempDir dir;
    EXPECT_FALSE(make_library(json::parse(R"({"nothing": 1})"), dir.str()).has_value());
    EXPECT_FALSE(make_library(json::parse(R"({"books": [{"raw": {"uuid; DROP": 1}}]})"), dir.str())
                     .has_value());
}

}  // namespace
}  // namespace tomekeep_tools
