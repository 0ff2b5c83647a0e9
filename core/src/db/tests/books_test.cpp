/*
 * Tests the book list, count and detail queries against a nine-book library built from JSON, a
 * library whose columns hold blobs and mistyped values, and a shared sample library, and also
 * tests the HTML stripping and tag splitting helpers. The BookQueries fixture builds its library
 * in a fresh temporary directory for each test. Its helpers reduce fetch_books results to id lists
 * or to one book, so that table-driven cases can compare them. The list and count queries are
 * checked to agree on every filter, while the detail query is checked for its own fallbacks and
 * for absent books.
 */
#include "db/books_internal.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/row_reader.h"
#include "test_library.h"
#include "testing/shared_fixtures.h"

namespace tomekeep_core::db {
namespace {

using models::BookDetail;
using models::TomekeepBook;
using models::TomekeepDbError;
using nlohmann::json;
using testing::TempDir;

// Nine books chosen so that each order, the filter and the detail fallbacks show a fault.
const char* const kLibrary = R"json({"books": [
  {"id": 1, "title": "The Hound of the Baskervilles", "authors": ["Arthur Conan Doyle"],
   "timestamp": "2023-01-15 10:20:30.123456+00:00", "pubdate": "1902-01-01 00:00:00+00:00",
   "series": "Sherlock Holmes", "series_index": 3, "tags": ["mystery", "classics"],
   "publisher": "George Newnes", "isbn": "9780141034324",
   "identifiers": {"goodreads": "8921"},
   "comments": "\n<div><p>A spectral <i>hound</i> &amp; a moor&nbsp;</p></div>\n",
   "cover": {"width": 40, "height": 60}, "formats": [{"format": "EPUB"}]},
  {"id": 2, "title": "A Study in Scarlet", "authors": ["Arthur Conan Doyle"],
   "timestamp": "2023-01-10 08:00:00+00:00", "pubdate": null,
   "series": "Sherlock Holmes", "series_index": 1.1, "tags": ["mystery"]},
  {"id": 3, "title": "Emma", "authors": ["Jane Austen"],
   "timestamp": "2023-02-01 00:00:00+00:00", "pubdate": "0101-01-01 00:00:00+00:00"},
  {"id": 4, "title": "pride and prejudice", "authors": ["Jane Austen"], "author_sort": "austen, jane",
   "timestamp": "2023-01-01 00:00:00+00:00", "tags": ["classics"]},
  {"id": 5, "title": "Good Omens", "sort": "Omens, Good",
   "authors": ["Terry Pratchett", "Neil Gaiman"], "author_sort": "Pratchett, Terry & Gaiman, Neil",
   "timestamp": "2023-03-05 12:00:00.500000+00:00", "tags": ["fantasy", "humour"]},
  {"id": 6, "title": "Room 5a", "authors": ["Zed Zulu"],
   "timestamp": "2023-02-20 09:00:00+00:00"},
  {"id": 7, "title": "Anonymous Book", "authors": [], "author_sort": "",
   "timestamp": "2022-12-31 23:59:59+00:00"},
  {"id": 8, "title": "\u00c9mile", "authors": ["Jean-Jacques Rousseau"],
   "timestamp": "2023-04-01 00:00:00+00:00", "series": "\u0152uvres", "series_index": 1.5},
  {"id": 9, "title": "Case", "authors": ["Ada Lovelace"],
   "timestamp": "2023-01-20 00:00:00+00:00", "tags": ["x, y"]}
]})json";

// Each test gets its own directory and library, built in SetUp, so no test sees another's state.
class BookQueries : public ::testing::Test {
protected:
    void SetUp() override {
        conn_ = testing::make_and_open(json::parse(kLibrary), dir_.str());
        // ASSERT in SetUp ends the test before any query runs on a null connection.
        ASSERT_NE(conn_, nullptr);
    }

    // On a failed query this records a failure and returns an empty list, so the case comparison
    // fails as well instead of dereferencing an error.
    std::vector<std::int64_t> ids(std::string_view filter, bool desc, bool by_author,
                                  bool by_date) {
        auto books = fetch_books(conn_.get(), source_, filter, desc, by_author, by_date);
        EXPECT_TRUE(books.has_value()) << books.error().fmt();
        std::vector<std::int64_t> out;
        if (books) {
            for (const TomekeepBook& b : *books) out.push_back(b.id);
        }
        return out;
    }

    // Fetches the whole unfiltered list on every call and picks the id. A missing id records a
    // failure and yields a default book.
    const TomekeepBook book(std::int64_t id) {
        auto books = fetch_books(conn_.get(), source_, "", false, false, false);
        EXPECT_TRUE(books.has_value());
        for (const TomekeepBook& b : *books) {
            if (b.id == id) return b;
        }
        ADD_FAILURE() << "no book " << id;
        return {};
    }

    TempDir dir_;
    // Declared after dir_ because its initializer reads dir_.str(); members initialize in
    // declaration order.
    source::FileSource source_ = source::FileSource::local(dir_.str() + "/");
    Connection conn_;
};

TEST_F(BookQueries, ThreeOrdersTwoDirections) {
    struct Case {
        bool desc, by_author, by_date;
        std::vector<std::int64_t> want;
    };
    // The expected order puts book 1 under H and book 2 under S, which shows that the sort form
    // sets the leading article aside. Book 7's "Anonymous Book" comes first.
    const std::vector<std::int64_t> by_sort = {7, 9, 3, 1, 5, 4, 6, 2, 8};
    // Book 7's empty author sort leads. Within Doyle, book 2 "A Study in Scarlet" comes before
    // book 1 "The Hound..." because ties follow the title as stored, not its sort form. Within
    // Austen, "Emma" (3) comes before "pride" (4).
    const std::vector<std::int64_t> by_author = {7, 3, 4, 2, 1, 9, 5, 8, 6};
    // By timestamp: book 8 (2023-04-01) first and book 7 (2022-12-31) last.
    const std::vector<std::int64_t> newest_first = {8, 5, 6, 3, 9, 1, 2, 4, 7};
    // Plain reversals are enough because no two books tie on the sort key or on the timestamp.
    std::vector<std::int64_t> by_sort_desc(by_sort.rbegin(), by_sort.rend());
    std::vector<std::int64_t> oldest_first(newest_first.rbegin(), newest_first.rend());
    const Case cases[] = {
        // Title sort form, NOCASE ("pride" between "Omens" and "Room"); "É" after ASCII.
        {false, false, false, by_sort},
        {true, false, false, by_sort_desc},
        // Author sort (NOCASE: "austen, jane" with "Austen, Jane"), titles always ascending.
        {false, true, false, by_author},
        {true, true, false, {6, 8, 5, 9, 2, 1, 3, 4, 7}},
        // By date, desc=false is newest first; it also wins over by_author.
        {false, false, true, newest_first},
        {true, false, true, oldest_first},
        {false, true, true, newest_first},
        {true, true, true, oldest_first},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids("", c.desc, c.by_author, c.by_date), c.want)
            << "desc=" << c.desc << " by_author=" << c.by_author << " by_date=" << c.by_date;
    }
}

// Each filter is checked twice: against the id list, and against fetch_count, which must report
// the same number. "%" matches all nine books, including book 7, which has no author.
TEST_F(BookQueries, FilterIsALikeFragmentBoundAsText) {
    struct Case {
        std::string filter;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        {"", {7, 9, 3, 1, 5, 4, 6, 2, 8}},
        {"DOYLE", {1, 2}},      // author sort, any ASCII case
        {"PRIDE", {4}},         // title, any ASCII case
        {"5_", {6}},            // "_" stays a wildcard: "5a"
        {"\xC3\x89mile", {8}},  // exact non-ASCII matches
        {"\xC3\xA9mile", {}},   // but its case is not folded
        {"'; DROP TABLE books; --", {}},
        {"%", {7, 9, 3, 1, 5, 4, 6, 2, 8}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(c.filter, false, false, false), c.want) << c.filter;
        auto count = fetch_count(conn_.get(), c.filter);
        ASSERT_TRUE(count.has_value()) << count.error().fmt();
        EXPECT_EQ(*count, static_cast<std::int64_t>(c.want.size())) << c.filter;
    }
    // Still nine books after the DROP text was searched for, because the filter was bound as a
    // value.
    EXPECT_EQ(*fetch_count(conn_.get(), ""), 9);  // the DROP above stayed a string
}

// One character past the engine's default LIKE pattern limit of 50,000 bytes. Both the list and
// the count must return an unreadable error instead of failing some other way.
TEST_F(BookQueries, HugeFilterIsUnreadableNotACrash) {
    const std::string filter(50'001, 'a');
    auto books = fetch_books(conn_.get(), source_, filter, false, false, false);
    ASSERT_FALSE(books.has_value());
    EXPECT_EQ(books.error().fmt(), "Calibre database unreadable: LIKE or GLOB pattern too complex");
    auto count = fetch_count(conn_.get(), filter);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().kind, TomekeepDbError::Kind::Unreadable);
}

// In the list, the author is the author sort, not the name. The path is the directory, then the
// author folder, then "title (id)". has_cover is true for the book with a cover.
TEST_F(BookQueries, ListRows) {
    TomekeepBook hound = book(1);
    // Sorted first because group_concat's order is not fixed.
    std::sort(hound.tags.begin(), hound.tags.end());  // group_concat's order is the engine's
    EXPECT_EQ(hound, (TomekeepBook{.id = 1,
                                   .title = "The Hound of the Baskervilles",
                                   .author = "Doyle, Arthur Conan",
                                   .path = dir_.str() +
                                           "/Arthur Conan Doyle/The Hound of the Baskervilles (1)",
                                   .has_cover = true,
                                   .series = "Sherlock Holmes",
                                   .series_index = 3.0f,
                                   .tags = {"classics", "mystery"},
                                   .timestamp = "2023-01-15 10:20:30.123456+00:00"}));
    EXPECT_EQ(book(2).series_index, 1.1f);
    // A book with no tags gives an empty list.
    EXPECT_EQ(book(3).tags, std::vector<std::string>{});
    EXPECT_EQ(book(3).series, std::nullopt);
    EXPECT_EQ(book(3).series_index, 1.0f);  // the schema's default
    EXPECT_FALSE(book(3).has_cover);
    // Book 9's single tag "x, y" comes back as two tags, because the list splits the joined tags
    // at ", ".
    EXPECT_EQ(book(9).tags, (std::vector<std::string>{"x", "y"}));  // split at every ", "
    // Book 7 has no author link and an empty author sort, so its author is empty, not "Unknown".
    EXPECT_EQ(book(7).author, "");
}

// The detail gives the author name rather than the sort. It strips the comment's HTML and entities
// and trims the result: the Hound's markup and "&nbsp;" become "A spectral hound & a moor".
TEST_F(BookQueries, Details) {
    auto hound = book_detail(conn_.get(), 1);
    ASSERT_TRUE(hound.has_value()) << hound.error().fmt();
    ASSERT_TRUE(hound->has_value());
    BookDetail d = **hound;
    ASSERT_TRUE(d.tags.has_value());
    EXPECT_TRUE(*d.tags == "mystery, classics" || *d.tags == "classics, mystery") << *d.tags;
    // Cleared so that the struct comparison ignores the tag string, whose order was already
    // checked.
    d.tags.reset();
    EXPECT_EQ(d, (BookDetail{.id = 1,
                             .title = "The Hound of the Baskervilles",
                             .author = "Arthur Conan Doyle",
                             .series = "Sherlock Holmes",
                             .series_index = 3.0f,
                             .comments = "A spectral hound & a moor",
                             .publisher = "George Newnes",
                             .isbn = "9780141034324",
                             .pubdate = "1902-01-01 00:00:00+00:00",
                             .timestamp = "2023-01-15 10:20:30.123456+00:00",
                             .author_sort = "Doyle, Arthur Conan"}));

    auto emma = book_detail(conn_.get(), 3);
    ASSERT_TRUE(emma.has_value() && emma->has_value());
    EXPECT_EQ((*emma)->tags, std::nullopt);
    EXPECT_EQ((*emma)->series, std::nullopt);
    EXPECT_EQ((*emma)->comments, std::nullopt);
    EXPECT_EQ((*emma)->publisher, std::nullopt);
    EXPECT_EQ((*emma)->isbn, std::nullopt);
    // An early-looking pubdate such as the year 0101 is passed through as stored.
    EXPECT_EQ((*emma)->pubdate, "0101-01-01 00:00:00+00:00");

    auto study = book_detail(conn_.get(), 2);
    ASSERT_TRUE(study.has_value() && study->has_value());
    EXPECT_EQ((*study)->pubdate, std::nullopt);

    // Two authors: one of them, with that author's own sort.
    auto omens = book_detail(conn_.get(), 5);
    ASSERT_TRUE(omens.has_value() && omens->has_value());
    const std::string author = (*omens)->author, sort = (*omens)->author_sort;
    EXPECT_TRUE((author == "Terry Pratchett" && sort == "Pratchett, Terry") ||
                (author == "Neil Gaiman" && sort == "Gaiman, Neil"))
        << author << " / " << sort;

    // No author link, or no such book: absent.
    for (std::int64_t id : {7, 999, -1}) {
        auto none = book_detail(conn_.get(), id);
        ASSERT_TRUE(none.has_value()) << none.error().fmt();
        EXPECT_FALSE(none->has_value()) << id;
    }
}

// Values the NOT NULL columns cannot hold as NULL arrive as blobs or mistyped values.
TEST(BookQueriesOddValues, FallbacksAndRequiredColumns) {
    TempDir dir;
    // The "raw" entries store column values directly, bypassing normal text, so each book
    // exercises one fallback in the list reader.
    const json library = json::parse(R"json({"books": [
      {"id": 1, "title": "Blob", "raw": {"title": {"blob": "41ff"}}},
      {"id": 2, "title": "Bytes", "raw": {"title": {"text_hex": "41ff"}, "author_sort": {"blob": "35"}}},
      {"id": 3, "title": "Flags", "raw": {"has_cover": "yes", "series_index": "abc"}},
      {"id": 4, "title": "Two", "raw": {"has_cover": 2, "series_index": 2, "timestamp": 7}},
      {"id": 5, "title": "Pathless", "files": false, "raw": {"path": {"blob": "00"}}},
      {"id": 6, "title": "Bad author", "authors": [{"name": {"blob": "00"}, "sort": "S"}]}
    ]})json");
    Connection conn = testing::make_and_open(library, dir.str());
    ASSERT_NE(conn, nullptr);
    // Only book 5's path is checked, and it is empty, so the "/lib" root never shows in an
    // expected value.
    auto books =
        fetch_books(conn.get(), source::FileSource::local("/lib"), "", false, false, false);
    ASSERT_TRUE(books.has_value()) << books.error().fmt();
    std::map<std::int64_t, TomekeepBook> by_id;
    for (const TomekeepBook& b : *books) by_id[b.id] = b;
    // All six books are listed even though their values are odd, so none of these values fails the
    // list query.
    ASSERT_EQ(by_id.size(), 6u);
    // A title that is not readable text becomes "?" in the list. A blob author sort does the same
    // for the author.
    EXPECT_EQ(by_id[1].title, "?");
    EXPECT_EQ(by_id[2].title, "?");
    EXPECT_EQ(by_id[2].author, "?");
    // A text has_cover such as "yes" reads as false and a text index "abc" as 0, while the
    // integers 2 and 2 read as true and 2.0.
    EXPECT_FALSE(by_id[3].has_cover);
    EXPECT_EQ(by_id[3].series_index, 0.0f);
    EXPECT_TRUE(by_id[4].has_cover);
    EXPECT_EQ(by_id[4].series_index, 2.0f);
    // An integer timestamp and a blob path both read as empty strings.
    EXPECT_EQ(by_id[4].timestamp, "");
    EXPECT_EQ(by_id[5].path, "");

    // The detail needs the title and the author name as text, so books 1, 2 and 6 fail with
    // Unreadable even though the list read them. Book 6 lists fine because the list uses the
    // author sort "S".
    for (std::int64_t id : {1, 2, 6}) {
        auto detail = book_detail(conn.get(), id);
        ASSERT_FALSE(detail.has_value()) << id;
        EXPECT_EQ(detail.error().kind, TomekeepDbError::Kind::Unreadable) << id;
    }
}

// Only markup that forms a tag is removed: "a < b" and "<>" survive. Paragraphs join without a
// space ("onetwo"), and a tag may span newlines. Named entities outside the handled set, such as
// "&eacute;", stay as written. "&amp;lt;" ends as "<", so the "&lt;" left by decoding "&amp;" is
// decoded too. Surrounding Unicode white space is trimmed.
TEST(StripCalibreHtml, Table) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\n<div><p>Tom &amp; Jerry&nbsp;</p></div>\n", "Tom & Jerry"},
        {"<p>one</p><p>two</p>", "onetwo"},
        {"a < b", "a < b"},
        {"&eacute;t&eacute;", "&eacute;t&eacute;"},
        {"&amp;lt;", "<"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"&quot;q&quot; &#39;s&#39;", "\"q\" 's'"},
        {"<p\nclass=\"x\">multi</p\n>", "multi"},
        {"<>", "<>"},
        {"\xC2\xA0\xE3\x80\x80 text \xE2\x80\xA8", "text"},  // NBSP, ideographic space, LS
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_calibre_html(c.in), c.out) << c.in;
}

// Comments embed base64 images: a tag of ~100 kB must be handled in linear time and space.
TEST(StripCalibreHtml, HugeTag) {
    // A single tag whose attribute holds 200,000 characters must vanish whole, leaving only the
    // text on either side of it.
    std::string html = "<p>before</p><img src=\"data:image/png;base64,";
    html.append(200'000, 'A');
    html += "\"/>after";
    EXPECT_EQ(strip_calibre_html(html), "beforeafter");
}

// Splits only at the exact two-character ", ". "a,b" stays one piece and the pieces are not
// trimmed. An empty input gives no pieces, while ", " alone gives two empty ones.
TEST(SplitTags, KeepsPiecesExactly) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a, b", {"a", "b"}},
        {"a,b", {"a,b"}},
        {" a ,  b", {" a ", " b"}},
        {", ", {"", ""}},
        {"a, , b", {"a", "", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_tags(c.in), c.out) << c.in;
}

// The library Calibre itself wrote: list, count and details agree with what Calibre reports.
TEST(CalibreSample, MatchesWhatCalibreReports) {
    // The expected file holds what the sample library's own application reports for each book.
    const std::string root = tomekeep_testing::shared_fixture("calibre-sample").string();
    const auto expected_file = tomekeep_testing::shared_fixture("calibre-sample.expected.json");
    TOMEKEEP_SKIP_WITHOUT_SHARED_FIXTURE(expected_file);
    std::ifstream in(expected_file);
    const json expected = json::parse(in);
    Connection conn = testing::open_library(root);
    ASSERT_NE(conn, nullptr);

    const auto source = source::FileSource::local(root);
    // The source root has no trailing slash, and the expected paths below add one.
    auto books = fetch_books(conn.get(), source, "", false, false, false);
    ASSERT_TRUE(books.has_value()) << books.error().fmt();
    auto count = fetch_count(conn.get(), "");
    ASSERT_TRUE(count.has_value());
    // The count and the list length must both equal the number of expected books.
    EXPECT_EQ(*count, static_cast<std::int64_t>(expected["books"].size()));
    ASSERT_EQ(books->size(), expected["books"].size());

    for (const json& want : expected["books"]) {
        const std::int64_t id = want["id"];
        SCOPED_TRACE("book " + std::to_string(id));
        auto it = std::find_if(books->begin(), books->end(),
                               [&](const TomekeepBook& b) { return b.id == id; });
        ASSERT_NE(it, books->end());
        EXPECT_EQ(it->title, want["title"]);
        // The list's author is compared with the expected author sort. Further down, the detail's
        // author only has to be one of the book's authors.
        EXPECT_EQ(it->author, want["author_sort"]);
        EXPECT_EQ(it->path, root + "/" + want["path"].get<std::string>());
        EXPECT_EQ(it->has_cover, want["has_cover"].get<bool>());
        if (want["series"].is_null()) {
            EXPECT_EQ(it->series, std::nullopt);
        } else {
            EXPECT_EQ(it->series, want["series"].get<std::string>());
            EXPECT_EQ(it->series_index, want["series_index"].get<float>());
        }
        // Both sides are sorted because the tag order of the list is not fixed.
        std::vector<std::string> tags = it->tags, want_tags = want["tags"];
        std::sort(tags.begin(), tags.end());
        std::sort(want_tags.begin(), want_tags.end());
        EXPECT_EQ(tags, want_tags);

        auto detail = book_detail(conn.get(), id);
        ASSERT_TRUE(detail.has_value()) << detail.error().fmt();
        ASSERT_TRUE(detail->has_value());
        const BookDetail& d = **detail;
        EXPECT_EQ(d.title, want["title"]);
        const auto& authors = want["authors"];
        EXPECT_NE(std::find(authors.begin(), authors.end(), d.author), authors.end()) << d.author;
        // Publisher and ISBN must be absent exactly when the expected value is null.
        EXPECT_EQ(d.publisher.has_value(), !want["publisher"].is_null());
        if (d.publisher) {
            EXPECT_EQ(*d.publisher, want["publisher"]);
        }
        EXPECT_EQ(d.isbn.has_value(), !want["isbn"].is_null());
        if (d.isbn) {
            EXPECT_EQ(*d.isbn, want["isbn"]);
        }
        // A book without tags has no tag string in the detail at all, not an empty one.
        if (want_tags.empty()) {
            EXPECT_EQ(d.tags, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace tomekeep_core::db
