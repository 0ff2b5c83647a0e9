/*
 * Tests the browse views (authors, tags, series, books of an author or series, series of a tag)
 * and their handling of unreadable values. They run against the query library that
 * QueryLibraryTest sets up, an empty library and a library holding blob names. BrowseTest adds
 * helpers that turn relative paths and names into the full paths and ids the views return. keys
 * reduces any result list to names or titles, so one table can check the orders of every view and
 * flag combination. The last tests pin down which queries fail when a name is not text and which
 * fall back.
 */
#include "db/browse_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/search.h"
#include "query_library.h"

namespace tomekeep_core::db {
namespace {

using models::AuthorBook;
using models::SeriesSummary;
using test_library::in_order;
using test_library::TempLibrary;

// Every unreadable error's text starts with this, which the tests check with starts_with.
constexpr std::string_view kUnreadable = "Calibre database unreadable: ";

class BrowseTest : public test_library::QueryLibraryTest {
protected:
    // Static because library_ belongs to the shared fixture. It joins the root the same way the
    // local source builds book paths in these tests.
    static std::string path(const std::string& rel) { return library_->root() + "/" + rel; }
    // Looks ids up by exact name, so the expected values do not depend on the order in which the
    // library was built.
    static std::int64_t id_of(const std::string& table, const std::string& name) {
        return library_->scalar("SELECT id FROM " + table + " WHERE name = '" + name + "'");
    }
};

// On an error result this records the failure and returns an empty list, which then also fails the
// order check of that case.
template <typename Row, typename Key>
std::vector<std::string> keys(const models::DbResult<std::vector<Row>>& rows, Key key) {
    std::vector<std::string> out;
    if (!rows) {
        ADD_FAILURE() << rows.error().fmt();
        return out;
    }
    for (const Row& row : *rows) out.push_back(key(row));
    return out;
}

// What each browse view lists, by name or title, for every combination of its flags.
TEST_F(BrowseTest, OrdersPerFlagCombination) {
    enum class View {
        Authors,
        Tags,
        Series,
        SeriesOfFantasy,
        BooksOfAnn,
        BooksOfFiveRings,
        BooksOfTwinPaths
    };
    struct Case {
        View view;
        bool desc;
        bool alt_order;
        const char* order;  // ';' between entries, [..] around a tie group
    };
    // Tags sort without regard to ASCII case: "a, b" precedes "Epic Fantasy", although "E" comes
    // before "a" in byte order.
    const Case cases[] = {
        {View::Authors, false, false, "Ann Archer; Bob Brown; Cid Cole; Zoë Zeller"},
        {View::Authors, true, false, "Zoë Zeller; Cid Cole; Bob Brown; Ann Archer"},

        {View::Tags, false, false, "a, b; chosen; Epic Fantasy; fantasy"},
        {View::Tags, true, false, "fantasy; Epic Fantasy; chosen; a, b"},

        // alt_order: the author sort of the lowest-index authored book, always ascending
        // (Orphan Saga has no author and comes first), then the series sort in `desc`'s
        // direction (Cid Cole's two series).
        {View::Series, false, false, "Cafe Chronicles; Five Rings; Orphan Saga; Roads; Twin Paths"},
        {View::Series, true, false, "Twin Paths; Roads; Orphan Saga; Five Rings; Cafe Chronicles"},
        {View::Series, false, true, "Orphan Saga; Five Rings; Twin Paths; Cafe Chronicles; Roads"},
        {View::Series, true, true, "Orphan Saga; Five Rings; Twin Paths; Roads; Cafe Chronicles"},

        {View::SeriesOfFantasy, false, false, "Cafe Chronicles; Five Rings; Twin Paths"},
        {View::SeriesOfFantasy, true, false, "Twin Paths; Five Rings; Cafe Chronicles"},
        {View::SeriesOfFantasy, false, true, "Five Rings; Twin Paths; Cafe Chronicles"},
        {View::SeriesOfFantasy, true, true, "Five Rings; Twin Paths; Cafe Chronicles"},

        // No flags: always by title sort, ascending.
        {View::BooksOfAnn, false, false,
         "Fifth Ring; The First Ring; Fourth Ring; Second Ring; Shared Work; Third Ring"},

        {View::BooksOfFiveRings, false, false,
         "Fifth Ring; The First Ring; Fourth Ring; Second Ring; Third Ring"},
        {View::BooksOfFiveRings, true, false,
         "Third Ring; Second Ring; Fourth Ring; The First Ring; Fifth Ring"},
        {View::BooksOfFiveRings, false, true,
         "The First Ring; Second Ring; Third Ring; Fourth Ring; Fifth Ring"},
        {View::BooksOfFiveRings, true, true,
         "The First Ring; Second Ring; Third Ring; Fourth Ring; Fifth Ring"},
        {View::BooksOfTwinPaths, false, false, "Alpha Path; Beta Path; Zeta Path"},
        {View::BooksOfTwinPaths, true, true, "Beta Path; Zeta Path; Alpha Path"},
    };

    // Generic, so one lambda reads the name of author, tag and series summaries alike.
    const auto name = [](const auto& row) { return row.name; };
    const auto title = [](const AuthorBook& row) { return row.title; };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        switch (c.view) {
            case View::Authors: got = keys(all_authors(db(), src(), c.desc), name); break;
            case View::Tags: got = keys(all_tags(db(), c.desc), name); break;
            case View::Series:
                got = keys(all_series(db(), src(), c.desc, c.alt_order), name);
                break;
            case View::SeriesOfFantasy:
                got =
                    keys(series_by_tag(db(), src(), id_of("tags", "fantasy"), c.desc, c.alt_order),
                         name);
                break;
            case View::BooksOfAnn:
                got = keys(books_by_author(db(), src(), id_of("authors", "Ann Archer")), title);
                break;
            case View::BooksOfFiveRings:
                got = keys(books_by_series(db(), src(), id_of("series", "Five Rings"), c.desc,
                                           c.alt_order),
                           title);
                break;
            case View::BooksOfTwinPaths:
                got = keys(books_by_series(db(), src(), id_of("series", "Twin Paths"), c.desc,
                                           c.alt_order),
                           title);
                break;
        }
        EXPECT_TRUE(in_order(got, c.order, ';'))
            << "view " << static_cast<int>(c.view) << " desc " << c.desc << " alt " << c.alt_order;
    }
}

// Ann's count of 6 includes the book she shares with Bob Brown. Her first book by title sort is
// "Fifth Ring (5)", ahead of "The First Ring", which sorts under F.
TEST_F(BrowseTest, AuthorsCountLinksAndPointAtTheirFirstBookByTitle) {
    auto authors = all_authors(db(), src(), false);
    ASSERT_TRUE(authors) << authors.error().fmt();
    // Dora Dunn has no book and is not listed.
    ASSERT_EQ(authors->size(), 4u);
    const models::AuthorSummary& ann = authors->at(0);
    EXPECT_EQ(ann.id, id_of("authors", "Ann Archer"));
    EXPECT_EQ(ann.name, "Ann Archer");
    EXPECT_EQ(ann.sort, "Archer, Ann");
    EXPECT_EQ(ann.book_count, 6u);  // the two-author book counts for both
    EXPECT_EQ(ann.first_book_path, path("Ann Archer/Fifth Ring (5)"));
    EXPECT_EQ(authors->at(1).book_count, 2u);
    EXPECT_EQ(authors->at(2).book_count, 3u);
    EXPECT_EQ(authors->at(2).first_book_path, path("Cid Cole/Alpha Path (7)"));
}

// Counts are book links. "a, b" is one tag with a comma in its name and appears on two books, and
// the unused tag is absent. The order matches the ascending tag view.
TEST_F(BrowseTest, TagsCountLinksAndSkipUnusedTags) {
    auto tags = all_tags(db(), false);
    ASSERT_TRUE(tags) << tags.error().fmt();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& tag : *tags) {
        EXPECT_EQ(tag.id, id_of("tags", tag.name));
        got.emplace_back(tag.name, tag.book_count);
    }
    const std::vector<std::pair<std::string, std::uint64_t>> want = {
        {"a, b", 2}, {"chosen", 1}, {"Epic Fantasy", 1}, {"fantasy", 4}};
    EXPECT_EQ(got, want);
}

// The cover path and the author are chosen separately: the first title gives the path, and the
// lowest-index book that has an author gives the author, as an author sort.
TEST_F(BrowseTest, SeriesTakeCoverFromFirstTitleAndAuthorFromLowestIndex) {
    auto series = all_series(db(), src(), false, false);
    ASSERT_TRUE(series) << series.error().fmt();
    auto find = [&](const std::string& name) -> const SeriesSummary* {
        for (const auto& row : *series) {
            if (row.name == name) return &row;
        }
        ADD_FAILURE() << "no series " << name;
        return nullptr;
    };

    const SeriesSummary* five = find("Five Rings");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->id, id_of("series", "Five Rings"));
    EXPECT_EQ(five->book_count, 5u);
    EXPECT_EQ(five->first_book_path, path("Ann Archer/Fifth Ring (5)"));
    EXPECT_EQ(five->author, "Archer, Ann");

    // First by title is Alpha Path (Cid Cole); the lowest index (0.5) has no author, so the
    // author comes from Zeta Path at index 1: an author sort, not a name.
    const SeriesSummary* twin = find("Twin Paths");
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->book_count, 3u);
    EXPECT_EQ(twin->first_book_path, path("Cid Cole/Alpha Path (7)"));
    EXPECT_EQ(twin->author, "Brown, Bob");

    // A series whose only book has no author has no author at all, but its path still comes from
    // that book.
    const SeriesSummary* orphan = find("Orphan Saga");
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->book_count, 1u);
    EXPECT_EQ(orphan->author, std::nullopt);
    ASSERT_TRUE(orphan->first_book_path.has_value());
    EXPECT_TRUE(orphan->first_book_path->ends_with("/Lonely Tale (9)"));
}

// tag_id_by_name finds "chosen" from "CHOSEN", so the lookup ignores ASCII case. The series of a
// tag then report the whole series, not only the tagged books.
TEST_F(BrowseTest, SeriesOfATagStillCoverEveryBookOfTheSeries) {
    // Only Third Ring carries "chosen"; the series still counts all five books.
    auto tag_id = tag_id_by_name(db(), "CHOSEN");
    ASSERT_TRUE(tag_id) << tag_id.error().fmt();
    ASSERT_EQ(*tag_id, id_of("tags", "chosen"));
    auto series = series_by_tag(db(), src(), **tag_id, false, false);
    ASSERT_TRUE(series) << series.error().fmt();
    const std::vector<SeriesSummary> want = {{id_of("series", "Five Rings"), "Five Rings", 5,
                                              path("Ann Archer/Fifth Ring (5)"), "Archer, Ann"}};
    EXPECT_EQ(*series, want);

    // A name that is not a tag yields an empty optional, and the tags table still answers
    // afterwards.
    auto none = tag_id_by_name(db(), "'; DROP TABLE tags; --");
    ASSERT_TRUE(none) << none.error().fmt();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(id_of("tags", "chosen"), *tag_id);
}

TEST_F(BrowseTest, BookRowsFallBackForMissingAuthorAndIndex) {
    // With alt_order the books run by index, so the 0.5 book without an author comes first, with
    // author "Unknown" and an empty author sort.
    auto twin = books_by_series(db(), src(), id_of("series", "Twin Paths"), false, true);
    ASSERT_TRUE(twin) << twin.error().fmt();
    ASSERT_EQ(twin->size(), 3u);

    const AuthorBook& beta = twin->at(0);
    EXPECT_EQ(beta.id, 8);
    EXPECT_EQ(beta.author, "Unknown");
    EXPECT_EQ(beta.author_sort, "");
    EXPECT_FLOAT_EQ(beta.series_index, 0.5f);

    const AuthorBook& alpha = twin->at(2);
    EXPECT_EQ(alpha.id, 7);
    EXPECT_EQ(alpha.title, "Alpha Path");
    EXPECT_EQ(alpha.author, "Cid Cole");
    EXPECT_EQ(alpha.author_sort, "Cole, Cid");
    EXPECT_EQ(alpha.path, path("Cid Cole/Alpha Path (7)"));
    EXPECT_EQ(alpha.series, "Twin Paths");
    EXPECT_FLOAT_EQ(alpha.series_index, 2.0f);
    EXPECT_EQ(alpha.tags, std::vector<std::string>{});
    // For a local source and a book without a cover these two fields are empty.
    EXPECT_EQ(alpha.cover_hash, "");
    EXPECT_EQ(alpha.root_folder, "");
    EXPECT_FALSE(alpha.timestamp.empty());

    auto ann = books_by_author(db(), src(), id_of("authors", "Ann Archer"));
    ASSERT_TRUE(ann) << ann.error().fmt();
    for (const AuthorBook& book : *ann) {
        if (book.id == 3) {
            EXPECT_FLOAT_EQ(book.series_index, 3.0f);  // stored as an integer
            EXPECT_EQ(book.tags, std::vector<std::string>{"chosen"});
        }
        if (book.id == 10) {
            // One of its two authors, whichever the engine yields first; the tag "a, b"
            // splits in two.
            EXPECT_TRUE(book.author == "Ann Archer" || book.author == "Bob Brown") << book.author;
            EXPECT_EQ(book.series, std::nullopt);
            std::vector<std::string> tags = book.tags;
            std::sort(tags.begin(), tags.end());
            EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "fantasy"}));
        }
    }

    // Cid Cole's third book in the list has the text index "abc", which reads as 0.
    auto cid = books_by_author(db(), src(), id_of("authors", "Cid Cole"));
    ASSERT_TRUE(cid) << cid.error().fmt();
    ASSERT_EQ(cid->size(), 3u);
    EXPECT_EQ(cid->at(2).id, 11);
    EXPECT_FLOAT_EQ(cid->at(2).series_index, 0.0f);  // the text 'abc'
}

// The path is built from server, share, base folder and relative path; the user and password
// arguments do not appear in it.
TEST_F(BrowseTest, PathsFollowTheSource) {
    const auto smb = source::FileSource::smb_with_creds("srv", "books", "/Calibre/", "u", "p", "");
    auto authors = all_authors(db(), smb, false);
    ASSERT_TRUE(authors) << authors.error().fmt();
    EXPECT_EQ(authors->at(0).first_book_path, "smb://srv/books/Calibre/Ann Archer/Fifth Ring (5)");
}

TEST_F(BrowseTest, UnknownOrNegativeIdsGiveEmptyLists) {
    // Unknown, zero and negative ids succeed with empty lists rather than errors.
    for (std::int64_t id : {999, 0, -1}) {
        auto by_author = books_by_author(db(), src(), id);
        ASSERT_TRUE(by_author) << by_author.error().fmt();
        EXPECT_TRUE(by_author->empty()) << id;
        auto by_series = books_by_series(db(), src(), id, true, false);
        ASSERT_TRUE(by_series) << by_series.error().fmt();
        EXPECT_TRUE(by_series->empty()) << id;
        auto by_tag = series_by_tag(db(), src(), id, false, true);
        ASSERT_TRUE(by_tag) << by_tag.error().fmt();
        EXPECT_TRUE(by_tag->empty()) << id;
    }
    // An author and a tag that exist but carry no book.
    auto dora = books_by_author(db(), src(), id_of("authors", "Dora Dunn"));
    ASSERT_TRUE(dora) << dora.error().fmt();
    EXPECT_TRUE(dora->empty());
    auto unused = series_by_tag(db(), src(), id_of("tags", "unused"), false, false);
    ASSERT_TRUE(unused) << unused.error().fmt();
    EXPECT_TRUE(unused->empty());
}

TEST_F(BrowseTest, SharedBodyRefusesAStatementWithoutItsParameter) {
    // The statement has no placeholder for the id 1 it is given, so the shared body returns an
    // unreadable error instead of running it.
    auto rows = author_books_query(db(), src(), "SELECT 1, 'x'", 1);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().fmt().starts_with(kUnreadable)) << rows.error().fmt();
}

TEST(BrowseTestEmpty, EmptyLibraryGivesEmptyLists) {
    // No books at all. The loop covers both values of each flag, and all_series takes the two
    // mixed combinations.
    TempLibrary library(nlohmann::json{{"books", nlohmann::json::array()}});
    const auto src = library.source();
    for (bool flag : {false, true}) {
        EXPECT_EQ(all_authors(library.db(), src, flag)->size(), 0u);
        EXPECT_EQ(all_series(library.db(), src, flag, !flag)->size(), 0u);
        EXPECT_EQ(all_tags(library.db(), flag)->size(), 0u);
    }
}

// A library whose names and titles are not text: a blob title, and a blob author, series and
// tag name. Whatever must read one of them fails as a whole; a query that never reads it is
// unaffected.
TEST(BrowseTestUnreadable, BlobNamesAndTitlesFailTheWholeQuery) {
    // Book 1 has a blob title. Book 2 has a blob author name, series name and tag.
    TempLibrary library(nlohmann::json::parse(R"json({"books": [
      {"id": 1, "title": "Blob", "authors": ["Ann Archer"], "series": "Saga",
       "raw": {"title": {"blob": "00ff"}}},
      {"id": 2, "title": "Plain", "authors": [{"name": {"blob": "01fe"}, "sort": "Blob, A"}],
       "series": {"blob": "02fd"}, "tags": [{"blob": "03fc"}]}
    ]})json"));
    sqlite3* db = library.db();
    const auto src = library.source();
    const std::int64_t ann = library.scalar("SELECT id FROM authors WHERE name = 'Ann Archer'");
    const std::int64_t saga = library.scalar("SELECT id FROM series WHERE name = 'Saga'");
    // The blob author is found through the link table, because its name cannot be matched as text.
    const std::int64_t blob_author = library.scalar(
        "SELECT author FROM books_authors_link "
        "WHERE book = 2");

    struct Case {
        const char* what;
        models::DbResult<std::size_t> rows;
    };
    // Reduces any result to its size or its error, so results of different row types fit one
    // table.
    auto count = [](const auto& result) -> models::DbResult<std::size_t> {
        if (!result) return std::unexpected(result.error());
        return result->size();
    };
    // Each of these reads one of the blob values and fails as a whole. The search with default
    // parameters has no condition, so it reads book 1's blob title.
    const Case failing[] = {
        {"authors", count(all_authors(db, src, false))},
        {"series", count(all_series(db, src, false, false))},
        {"tags", count(all_tags(db, true))},
        {"books of author", count(books_by_author(db, src, ann))},
        {"books of series", count(books_by_series(db, src, saga, false, true))},
        {"search", count(search_books(db, src, {}))},
    };
    for (const Case& c : failing) {
        ASSERT_FALSE(c.rows) << c.what;
        EXPECT_TRUE(c.rows.error().fmt().starts_with(kUnreadable)) << c.rows.error().fmt();
    }

    // The author whose name is not text reads as "Unknown" where the author is optional.
    auto plain = books_by_author(db, src, blob_author);
    ASSERT_TRUE(plain) << plain.error().fmt();
    ASSERT_EQ(plain->size(), 1u);
    EXPECT_EQ(plain->at(0).author, "Unknown");
    EXPECT_EQ(plain->at(0).author_sort, "Blob, A");
    EXPECT_EQ(plain->at(0).series, std::nullopt);
    EXPECT_EQ(plain->at(0).tags, std::vector<std::string>{});

    SearchParams params;
    // The title condition excludes book 1, so its blob title is never read and the search succeeds
    // with one row.
    params.title = "Plain";
    auto found = search_books(db, src, params);
    ASSERT_TRUE(found) << found.error().fmt();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).author, "Unknown");
}

}  // namespace
}  // namespace tomekeep_core::db
