#include "models/models.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tomekeep_core::models {
namespace {

TEST(RowJson, BookListRowGolden) {
    TomekeepBook book{.id = 7,
                      .title = "Dune",
                      .author = "Herbert, Frank",
                      .path = "/lib/Frank Herbert/Dune (7)",
                      .has_cover = true,
                      .series = "Dune",
                      .series_index = 1.1f,
                      .tags = {"SF", ""},
                      .timestamp = "2023-01-15 10:20:30.123456+00:00"};
    EXPECT_EQ(to_json_text(serialize(book)),
              R"j({"author":"Herbert, Frank","cover_hash":null,"has_cover":true,"id":7,)j"
              R"j("path":"/lib/Frank Herbert/Dune (7)","series":"Dune",)j"
              R"j("series_index":1.100000023841858,"tags":["SF",""],)j"
              R"j("timestamp":"2023-01-15 10:20:30.123456+00:00","title":"Dune"})j");
}

TEST(RowJson, SearchedBookGolden) {
    SearchedBook row{.id = 3, .title = "T", .author = "A", .path = "p", .series_index = 1.5f,
                     .author_sort = "S", .timestamp = "ts"};
    EXPECT_EQ(to_json_text(serialize(row)),
              R"j({"author":"A","author_sort":"S","cover_hash":"","id":3,"path":"p",)j"
              R"j("series":null,"series_index":1.5,"tags":[],"timestamp":"ts","title":"T"})j");
}

TEST(RowJson, AuthorBookGolden) {
    AuthorBook row{.id = 4, .title = "T", .author = "A", .path = "p", .timestamp = "ts",
                   .root_folder = "/lib", .author_sort = "S", .series = "Ser",
                   .series_index = 2.0f, .tags = {"x"}};
    EXPECT_EQ(to_json_text(serialize(row)),
              R"j({"author":"A","author_sort":"S","cover_hash":"","id":4,"path":"p",)j"
              R"j("root_folder":"/lib","series":"Ser","series_index":2.0,"tags":["x"],)j"
              R"j("timestamp":"ts","title":"T"})j");
}

TEST(RowJson, SummariesGolden) {
    EXPECT_EQ(to_json_text(serialize(AuthorSummary{1, "Ann", "Ann, X", 3, std::nullopt})),
              R"j({"book_count":3,"first_book_path":null,"id":1,"name":"Ann","sort":"Ann, X"})j");
    EXPECT_EQ(to_json_text(serialize(SeriesSummary{2, "S", 5, "/p", std::nullopt})),
              R"j({"author":null,"book_count":5,"first_book_path":"/p","id":2,"name":"S"})j");
    EXPECT_EQ(to_json_text(serialize(TagSummary{9, "Tag", 18446744073709551615ull})),
              R"j({"book_count":18446744073709551615,"id":9,"name":"Tag"})j");
}

TEST(RowJson, BookDetailGoldenWithoutTags) {
    BookDetail row{.id = 5, .title = "T", .author = "A", .series_index = 0.0f,
                   .timestamp = "ts", .author_sort = "S"};
    EXPECT_EQ(to_json_text(serialize(row)),
              R"j({"author":"A","author_sort":"S","comments":null,"id":5,"isbn":null,)j"
              R"j("pubdate":null,"publisher":null,"series":null,"series_index":0.0,)j"
              R"j("tags":null,"timestamp":"ts","title":"T"})j");
}

TEST(RowJson, NonFiniteSeriesIndexIsNull) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(serialize(TomekeepBook{.series_index = v})["series_index"].is_null());
    }
}

TEST(RowJson, InvalidUtf8IsReplacedNotThrown) {
    TagSummary row{1, std::string("bad\xff" "byte"), 0};
    EXPECT_EQ(to_json_text(serialize(row)),
              "{\"book_count\":0,\"id\":1,\"name\":\"bad\xEF\xBF\xBD" "byte\"}");
}

TEST(DbErrorText, ExactTexts) {
    struct Case {
        TomekeepDbError error;
        std::string text;
    };
    const Case cases[] = {
        {TomekeepDbError::message("plain"), "plain"},
        {TomekeepDbError::not_found("file:///lib/metadata.db", "empty file"),
         "Calibre database not found at file:///lib/metadata.db.\n"
         "Check Settings \xE2\x86\x92 SMB server and Calibre path.\nempty file"},
        {TomekeepDbError::auth_failed("smb://h/s", "LOGON_FAILURE"),
         "SMB login failed for smb://h/s.\n"
         "Check Settings \xE2\x86\x92 SMB user and password.\nLOGON_FAILURE"},
        {TomekeepDbError::unreachable("", "timed out"),
         "Could not reach the Calibre database at .\ntimed out"},
        {TomekeepDbError::unreadable("backup: file is not a database"),
         "Calibre database unreadable: backup: file is not a database"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

TEST(DbErrorText, FromSmbError) {
    using K = smb::SmbError::Kind;
    using D = TomekeepDbError::Kind;
    struct Case {
        K in;
        D out;
        std::string detail;
    };
    const Case cases[] = {
        {K::AuthFailed, D::AuthFailed, "Msg"},
        {K::NotFound, D::NotFound, "Msg"},
        {K::Unreachable, D::Unreachable, "Msg"},
        {K::SharingViolation, D::Unreachable, "sharing violation: Msg"},
        {K::Message, D::Message, "Msg"},
        {K::Io, D::Unreadable, "io: Msg"},
    };
    for (const Case& c : cases) {
        const TomekeepDbError e = TomekeepDbError::from(smb::SmbError{c.in, "Msg"});
        EXPECT_EQ(e.kind, c.out);
        EXPECT_EQ(e.detail, c.detail);
        EXPECT_EQ(e.location, "");
    }
    TomekeepDbError e = TomekeepDbError::from({K::SharingViolation, "file in use"});
    e.location = "smb://srv/books/metadata.db";
    EXPECT_EQ(e.fmt(),
              "Could not reach the Calibre database at smb://srv/books/metadata.db.\n"
              "sharing violation: file in use");
}

}  // namespace
}  // namespace tomekeep_core::models
