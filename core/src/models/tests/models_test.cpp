/*
 * Checks the library rows' JSON and the error texts. The golden tests pin serialize() plus
 * to_json_text() to exact strings, with keys in ascending byte order and null for unset optionals.
 * The RowText tests then hold the streaming write_json() and write_json_string() to that tree
 * dump, byte for byte, on chosen and on random inputs. TextBuffer's release() and
 * TomekeepDbError::fmt() are checked on their own.
 */
#include "models/models.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tomekeep_core::models {
namespace {

// cover_hash was never set, so it appears as null; it still keeps its place between author and
// has_cover because members are in key order. The empty tag stays as "" in the array.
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
    // 1.1f is not exactly 1.1. Widening it exactly to double gives 1.100000023841858, which is the
    // text the answer must carry.
    EXPECT_EQ(to_json_text(serialize(book)),
              R"j({"author":"Herbert, Frank","cover_hash":null,"has_cover":true,"id":7,)j"
              R"j("path":"/lib/Frank Herbert/Dune (7)","series":"Dune",)j"
              R"j("series_index":1.100000023841858,"tags":["SF",""],)j"
              R"j("timestamp":"2023-01-15 10:20:30.123456+00:00","title":"Dune"})j");
}

// Here cover_hash is a plain string rather than an optional, so an unset one is written as "" and
// not null. series is optional and comes out as null.
TEST(RowJson, SearchedBookGolden) {
    SearchedBook row{.id = 3,
                     .title = "T",
                     .author = "A",
                     .path = "p",
                     .series_index = 1.5f,
                     .author_sort = "S",
                     .timestamp = "ts"};
    EXPECT_EQ(to_json_text(serialize(row)),
              R"j({"author":"A","author_sort":"S","cover_hash":"","id":3,"path":"p",)j"
              R"j("series":null,"series_index":1.5,"tags":[],"timestamp":"ts","title":"T"})j");
}

// A whole series_index of 2.0f is written as 2.0, not 2, which follows nlohmann's float form.
TEST(RowJson, AuthorBookGolden) {
    AuthorBook row{.id = 4,
                   .title = "T",
                   .author = "A",
                   .path = "p",
                   .timestamp = "ts",
                   .root_folder = "/lib",
                   .author_sort = "S",
                   .series = "Ser",
                   .series_index = 2.0f,
                   .tags = {"x"}};
    // root_folder sorts between path and series, so it is placed there rather than in declaration
    // order.
    EXPECT_EQ(to_json_text(serialize(row)),
              R"j({"author":"A","author_sort":"S","cover_hash":"","id":4,"path":"p",)j"
              R"j("root_folder":"/lib","series":"Ser","series_index":2.0,"tags":["x"],)j"
              R"j("timestamp":"ts","title":"T"})j");
}

// The summaries are built positionally, so the braces follow the fields' declaration order.
TEST(RowJson, SummariesGolden) {
    EXPECT_EQ(to_json_text(serialize(AuthorSummary{1, "Ann", "Ann, X", 3, std::nullopt})),
              R"j({"book_count":3,"first_book_path":null,"id":1,"name":"Ann","sort":"Ann, X"})j");
    EXPECT_EQ(to_json_text(serialize(SeriesSummary{2, "S", 5, "/p", std::nullopt})),
              R"j({"author":null,"book_count":5,"first_book_path":"/p","id":2,"name":"S"})j");
    // The largest 64-bit unsigned count must print as 18446744073709551615, not wrap to a negative
    // number.
    EXPECT_EQ(to_json_text(serialize(TagSummary{9, "Tag", 18446744073709551615ull})),
              R"j({"book_count":18446744073709551615,"id":9,"name":"Tag"})j");
}

// Unset optional fields stay as null members; none is left out. tags is a single optional text
// here, so when absent it is null, not [].
TEST(RowJson, BookDetailGoldenWithoutTags) {
    BookDetail row{.id = 5,
                   .title = "T",
                   .author = "A",
                   .series_index = 0.0f,
                   .timestamp = "ts",
                   .author_sort = "S"};
    EXPECT_EQ(to_json_text(serialize(row)),
              R"j({"author":"A","author_sort":"S","comments":null,"id":5,"isbn":null,)j"
              R"j("pubdate":null,"publisher":null,"series":null,"series_index":0.0,)j"
              R"j("tags":null,"timestamp":"ts","title":"T"})j");
}

// NaN and both infinities have no JSON number form, so each must become null.
TEST(RowJson, NonFiniteSeriesIndexIsNull) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(serialize(TomekeepBook{.series_index = v})["series_index"].is_null());
    }
}

// The lone 0xFF byte would make nlohmann's default dump throw. to_json_text() must write the
// replacement character's three bytes in its place and keep the rest of the text.
TEST(RowJson, InvalidUtf8IsReplacedNotThrown) {
    TagSummary row{1,
                   std::string("bad\xff"
                               "byte"),
                   0};
    EXPECT_EQ(to_json_text(serialize(row)),
              "{\"book_count\":0,\"id\":1,\"name\":\"bad\xEF\xBF\xBD"
              "byte\"}");
}

// The text writer and the tree dump must agree byte for byte; the tree is the reference.
const std::vector<std::string>& tricky_texts() {
    // Covers the escape cases (quote, backslash, control bytes, an embedded NUL kept by the
    // explicit length 10) and valid multi-byte text. It also covers stray continuation bytes,
    // overlong forms, surrogates, values above the last code point, and sequences cut short in the
    // middle or at the end.
    static const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        "\b\f\n\r\t",
        std::string("nul\0inside", 10),
        "\x01\x02\x1f\x7f",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",  // 2-, 3- and 4-byte forms
        "lone \xff and \x80 bytes",
        "overlong \xC0\xAF \xE0\x80\x80 \xF0\x80\x80\x80",
        "surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80 \xF5\x80",
        "cut \xE2\x82 short",
        "cut at the end \xF0\x9F\x98",
        "\xC2",
        "a\xC3(b\xE2\x28\xA1",
        "\xEF\xBF\xBD already a replacement, \xF4\x8F\xBF\xBF the last code point",
    };
    return texts;
}

// Non-finite values must become null. -0.0f and the extremes (max, lowest, the smallest denormal)
// test the number formatting at its edges.
const std::vector<float>& tricky_indexes() {
    static const std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity(),
                                              0.0f,
                                              -0.0f,
                                              1.1f,
                                              1.5f,
                                              2.0f,
                                              0.1f,
                                              -3.25f,
                                              1e-7f,
                                              1e16f,
                                              123456789.0f,
                                              std::numeric_limits<float>::max(),
                                              std::numeric_limits<float>::denorm_min(),
                                              std::numeric_limits<float>::lowest()};
    return values;
}

// The view is copied into a std::string before the buffer is destroyed at return, because view()
// points into the buffer's own block.
template <typename Row>
std::string written(const Row& row) {
    TextBuffer out;
    write_json(out, row);
    return std::string(out.view());
}

// Rows are built from rotating offsets into the text and index tables so that every field meets
// every tricky value somewhere. n = max(15 texts, 16 indexes) = 16 rows per type.
TEST(RowText, WriterMatchesTreeDumpOnTrickyRows) {
    const auto& t = tricky_texts();
    const auto& f = tricky_indexes();
    const std::int64_t ids[] = {0, -1, 7, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()};
    const std::uint64_t counts[] = {0, 1, std::numeric_limits<std::uint64_t>::max()};
    std::vector<TomekeepBook> books;
    std::vector<SearchedBook> searched;
    std::vector<AuthorBook> author_books;
    std::vector<AuthorSummary> authors;
    std::vector<SeriesSummary> series;
    std::vector<TagSummary> tags;
    std::vector<BookDetail> details;
    const std::size_t n = std::max(t.size(), f.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Offset k shifts each field to a different text. For example, at i = 2, text(0) is the
        // third entry and text(1) the fourth.
        auto text = [&](std::size_t k) { return t[(i + k) % t.size()]; };
        auto maybe = [&](std::size_t k) -> std::optional<std::string> {
            // Roughly one optional in three is null. At i = 0, maybe(3) gives (0+3) % 3 == 0 and
            // so nullopt, while maybe(4) has a value.
            if ((i + k) % 3 == 0) return std::nullopt;
            return text(k);
        };
        auto list = [&](std::size_t k) {
            std::vector<std::string> out;
            // A list gets (i+k) % 4 entries, from 0 to 3, so the empty array and multi-element
            // arrays both appear. At i = 0, list(5) holds one text.
            for (std::size_t j = 0; j < (i + k) % 4; ++j) out.push_back(text(k + j));
            return out;
        };
        // The 5 ids and 3 counts cycle on their own, which brings in negative ids and the 64-bit
        // extremes.
        const std::int64_t id = ids[i % std::size(ids)];
        const std::uint64_t count = counts[i % std::size(counts)];
        const float index = f[i % f.size()];
        // The aggregate is filled in field order, with has_cover alternating and cover_hash and
        // series from maybe().
        books.push_back({id, text(0), text(1), text(2), i % 2 == 0, maybe(3), maybe(4), index,
                         list(5), text(6)});
        searched.push_back(
            {id, text(1), text(2), text(3), maybe(4), index, list(6), text(7), text(8), text(9)});
        author_books.push_back({id, text(2), text(3), text(4), text(5), text(6), text(7), text(8),
                                maybe(9), index, list(10)});
        authors.push_back({id, text(3), text(4), count, maybe(5)});
        series.push_back({id, text(4), count, maybe(5), maybe(6)});
        tags.push_back({id, text(5), count});
        // BookDetail's tags take maybe(10) here, a single optional text, because in this row tags
        // is one joined string.
        details.push_back({id, text(6), text(7), maybe(8), index, maybe(9), maybe(10), maybe(11),
                           maybe(12), maybe(13), text(14), text(15)});
    }
    // SCOPED_TRACE(i) shows which row failed, since a single row mixes many tricky values.
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written(books[i]), to_json_text(serialize(books[i])));
        EXPECT_EQ(written(searched[i]), to_json_text(serialize(searched[i])));
        EXPECT_EQ(written(author_books[i]), to_json_text(serialize(author_books[i])));
        EXPECT_EQ(written(authors[i]), to_json_text(serialize(authors[i])));
        EXPECT_EQ(written(series[i]), to_json_text(serialize(series[i])));
        EXPECT_EQ(written(tags[i]), to_json_text(serialize(tags[i])));
        EXPECT_EQ(written(details[i]), to_json_text(serialize(details[i])));
    }
    // This checks the vector overloads: commas only between elements, and list order kept. An
    // empty list must give exactly [].
    EXPECT_EQ(written(books), to_json_text(serialize(books)));
    EXPECT_EQ(written(authors), to_json_text(serialize(authors)));
    EXPECT_EQ(written(std::vector<TagSummary>{}), "[]");
}

TEST(RowText, StringsMatchTreeDumpOnRandomBytes) {
    // Mostly bytes that matter to UTF-8 and escaping, so that short strings hit the cases.
    const unsigned char interesting[] = {'a',  '"',  '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90,
                                         0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                         0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> length(0, 10);
    // pick has 36 outcomes (27 listed bytes + 9). Values 0 to 26 pick a listed byte, so about
    // three in four bytes are chosen ones and the rest are any byte.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(interesting)) + 8);
    std::uniform_int_distribution<int> any_byte(0, 255);
    // ASSERT stops at the first mismatch and prints the offending bytes. A fixed seed makes every
    // run test the same 50000 strings.
    for (int round = 0; round < 50000; ++round) {
        std::string s;
        for (int k = length(rng); k > 0; --k) {
            const int p = pick(rng);
            s.push_back(static_cast<char>(
                p < static_cast<int>(std::size(interesting)) ? interesting[p] : any_byte(rng)));
        }
        TextBuffer out;
        write_json_string(out, s);
        ASSERT_EQ(out.view(), to_json_text(nlohmann::json(s))) << ::testing::PrintToString(s);
    }
}

// 1000 appends of 10 bytes make a text that needs repeated growth.
TEST(RowText, ReleasedTextIsTerminatedAndTheBufferEmpty) {
    TextBuffer out;
    for (int i = 0; i < 1000; ++i) out.append("0123456789");
    char* text = out.release();
    // std::string(text) stops at the first NUL. A length of exactly 10000 therefore proves the
    // terminator sits right after the text.
    EXPECT_EQ(std::string(text).size(), 10000u);
    EXPECT_EQ(out.size(), 0u);
    std::free(text);
}

// The texts are compared whole, because they reach the user unchanged.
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
    // An empty location stays in the sentence as "at .", and fmt() adds no line feed at the end.
    for (const Case& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

}  // namespace
}  // namespace tomekeep_core::models
