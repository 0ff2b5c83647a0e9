/*
 * Tests search_books and the statement it builds against the shared query library. A table of
 * cases checks which book ids come back and in what order, using in_order so that the rows of one
 * tie group may arrive in either order. Further tests check that user text reaches the SQL only as
 * bound values, that a result row carries every field, that an overlong LIKE pattern comes back as
 * an unreadable error, and that the work grows linearly with one book's tag count. Every
 * SearchTest test reads the one library built in SetUpTestSuite.
 */
#include "db/search_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_library.h"
#include "test_library.h"

namespace tomekeep_core::db {
namespace {

using models::SearchedBook;
using test_library::in_order;

// Adds nothing of its own: each test here reads the same 13 books plus the author and tag that no
// book carries.
class SearchTest : public test_library::QueryLibraryTest {};

// Every book-and-author row by title sort: the two rows of "Shared Work" (10) are one tie.
constexpr const char* kEveryRow = "7 12 5 1 4 13 11 2 [10 10] 3 6";
// The exact reverse of kEveryRow; the two rows of book 10 stay bracketed because their relative
// order is still up to the engine.
constexpr const char* kEveryRowDesc = "6 3 [10 10] 2 11 13 4 1 5 12 7";

// One table entry: what is only a label printed on failure, and ids is split on spaces by
// in_order.
struct SearchCase {
    const char* what;
    SearchParams params;
    const char* ids;  // expected book ids in order; [..] around a tie group
};

// Fills only the general search box, so every field filter and the sort direction keep their
// defaults.
SearchParams box(const char* query) { return {.query = query}; }

// The library is described in query_library.h. Books 8 and 9 have no author and are never
// found.
const SearchCase kCases[] = {
    {"nothing asked: every row", {}, kEveryRow},
    {"nothing asked, descending", {.sort_descending = true}, kEveryRowDesc},

    // The general box searches title, author name and sort, series, tag, publisher and
    // comments; the author columns are per row, so only Bob's row of book 10 matches.
    {"general: title and series", box("ring"), "5 1 4 2 3"},
    {"general: author per row", box("brown"), "10 6"},
    {"general: quotes are plain text", box("O'Hara"), "13"},
    {"general: backslash is plain text", box("\\"), "13"},
    {"general: injection-shaped text is a value", box("'; DROP TABLE books; --"), ""},
    {"general: % is a wildcard", box("50%"), "11"},
    {"general: blanks only are not empty", box("   "), ""},
    {"general: non-ASCII matches exactly", box("café"), "12"},
    {"general: only ASCII letters ignore case", box("CAFé"), "12"},
    {"general: É is not é", box("CAFÉ"), ""},

    {"tag:", box("tag:chosen"), "3"},
    {"tag: rest trimmed", box("tag:  chosen \t"), "3"},
    {"tag: rest trimmed of Unicode blanks", box("tag:\u00a0chosen\u3000"), "3"},
    {"title:", box("title:Path"), "7 6"},
    {"title: only the first colon splits", box("title:O'Hara: Rise"), "13"},
    {"author: name", box("author:cole"), "7 12 11"},
    {"author: sort", box("author:Archer,"), "5 1 4 2 10 3"},
    {"series: keeps the title order", box("series:a"), "7 12 11 6"},
    {"comments:", box("comments:dragons"), "[10 10]"},
    {"publisher:", box("publisher:bolt"), "13 [10 10]"},

    {"empty rest adds nothing", box("title:"), kEveryRow},
    {"empty rest adds nothing (tag)", box("tag:  "), kEveryRow},
    {"author: with empty rest matches every author", box("author:"), kEveryRow},

    {"Tag: is no prefix", box("Tag:chosen"), ""},
    {"' tag:' is no prefix", box(" tag:chosen"), ""},
    {"isbn: is no prefix", box("isbn:978"), ""},
    {"nothing before the colon", box(": Rise"), "13"},

    {"title field, _ is a wildcard", {.title = "R_ng"}, "5 1 4 2 3"},
    {"author field", {.author = "zeller"}, "13"},
    {"author field matches per row", {.author = "Bob"}, "10 6"},
    {"tag field matches contained text", {.tag = "Fantasy"}, "12 1 2 [10 10] 6"},
    // Book 10 has two matching tags and two authors: DISTINCT folds the tag rows only.
    {"tag field, several matching tags", {.tag = "a"}, "12 1 2 [10 10] 6"},
    {"publisher field", {.publisher = "Acme"}, "1 2"},
    {"field values are not trimmed", {.publisher = " Acme"}, ""},

    {"series field orders by series, then index", {.series = "Ring"}, "1 2 3 4 5"},
    {"series field, descending", {.series = "Ring", .sort_descending = true}, "5 4 3 2 1"},
    {"series field across series", {.series = "a"}, "12 11 6 7"},
    {"series field across series, descending",
     {.series = "a", .sort_descending = true},
     "7 6 11 12"},

    {"years between", {.date_from = "1990", .date_to = "1995"}, "1 2 3"},
    {"undefined date has year 0101", {.date_to = "0101"}, "11"},
    {"from a year", {.date_from = "2000"}, "12 5"},
    {"NULL date never passes", {.date_from = "0000"}, "7 12 5 1 4 13 11 2 3 6"},

    {"all conditions must hold", {.query = "ring", .tag = "fantasy"}, "1 2"},
    {"prefix and field together", {.query = "tag:fantasy", .title = "Path"}, "6"},
    {"author field and year", {.author = "ann", .date_from = "1995"}, "5 4 3"},
};

// ASSERT_TRUE stops the whole test at the first case that errors, while an order mismatch is only
// an EXPECT, so later cases still run after one.
TEST_F(SearchTest, Cases) {
    for (const SearchCase& c : kCases) {
        auto rows = search_books(db(), src(), c.params);
        ASSERT_TRUE(rows) << c.what << ": " << rows.error().fmt();
        std::vector<std::string> ids;
        for (const SearchedBook& row : *rows) ids.push_back(std::to_string(row.id));
        EXPECT_TRUE(in_order(ids, c.ids, ' ')) << c.what;
    }
    // The injection-shaped search left the library as it was.
    EXPECT_EQ(library_->scalar("SELECT count(*) FROM books"), 13);
}

// Checks the built SQL and its values without running them, so the placeholder rule is tested
// apart from what the library holds.
TEST_F(SearchTest, StatementHoldsOnlyFixedPiecesAndOneValuePerPlaceholder) {
    struct Case {
        SearchParams params;
        std::vector<std::string> values;
    };
    // The general box binds its pattern once per searched column, seven times here. "author:"
    // binds name and sort, both "%%". An empty "title:" binds nothing. "tag: a " is trimmed to
    // "%a%". The full case gives author two values (name and sort) and passes both years through
    // without % wrapping.
    const Case cases[] = {
        {{}, {}},
        {box("x'y"), std::vector<std::string>(7, "%x'y%")},
        {box("author:"), {"%%", "%%"}},
        {box("title:"), {}},
        {box("tag: a "), {"%a%"}},
        {{.query = "comments:c",
          .title = "t",
          .author = "a",
          .series = "s",
          .tag = "g",
          .publisher = "p",
          .date_from = "1990",
          .date_to = "1999"},
         {"%c%", "%t%", "%a%", "%a%", "%s%", "%g%", "%p%", "1990", "1999"}},
    };
    for (const Case& c : cases) {
        const SearchStatement statement = build_search_statement(c.params);
        EXPECT_EQ(statement.values, c.values) << statement.sql;
        // Equal counts mean each value fills exactly one placeholder, so no user text can stand in
        // the SQL itself.
        EXPECT_EQ(std::count(statement.sql.begin(), statement.sql.end(), '?'),
                  static_cast<std::ptrdiff_t>(c.values.size()))
            << statement.sql;
        // The quote in "x'y" would show up here if the text were pasted into the statement instead
        // of bound.
        EXPECT_EQ(statement.sql.find("x'y"), std::string::npos) << statement.sql;
    }

    // Two placeholders with one value: bind_text_values must report the mismatch rather than leave
    // the second one unbound.
    auto stmt = prepare(db(), "SELECT ? || ?");
    ASSERT_TRUE(stmt) << stmt.error().fmt();
    auto mismatch = bind_text_values(db(), stmt->get(), {"only one"});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().fmt().starts_with("Calibre database unreadable: "));
}

TEST_F(SearchTest, RowCarriesEveryField) {
    auto rows = search_books(db(), src(), box("tag:chosen"));
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 1u);
    const SearchedBook& row = rows->front();
    EXPECT_EQ(row.id, 3);
    EXPECT_EQ(row.title, "Third Ring");
    EXPECT_EQ(row.author, "Ann Archer");
    EXPECT_EQ(row.author_sort, "Archer, Ann");
    // The path is the library root joined with the book's folder below it, not the relative path
    // alone.
    EXPECT_EQ(row.path, library_->root() + "/Ann Archer/Third Ring (3)");
    EXPECT_EQ(row.series, "Five Rings");
    EXPECT_FLOAT_EQ(row.series_index, 3.0f);
    EXPECT_EQ(row.tags, std::vector<std::string>{"chosen"});
    EXPECT_EQ(row.cover_hash, "");
    EXPECT_FALSE(row.timestamp.empty());

    // The two rows of a two-author book carry each author's own name and sort.
    auto shared = search_books(db(), src(), {.title = "Shared"});
    ASSERT_TRUE(shared) << shared.error().fmt();
    ASSERT_EQ(shared->size(), 2u);
    std::vector<std::pair<std::string, std::string>> authors;
    for (const SearchedBook& r : *shared) authors.emplace_back(r.author, r.author_sort);
    std::sort(authors.begin(), authors.end());
    const std::vector<std::pair<std::string, std::string>> want = {{"Ann Archer", "Archer, Ann"},
                                                                   {"Bob Brown", "Brown, Bob"}};
    EXPECT_EQ(authors, want);
    // Book 10 has no series, so the field is empty rather than an empty string.
    EXPECT_EQ(shared->front().series, std::nullopt);
}

TEST_F(SearchTest, OverlongPatternIsAnUnreadableError) {
    // 50,001 characters is one more than SQLite's default limit on LIKE pattern length, so
    // preparing or stepping the statement fails.
    const std::string huge(50'001, 'x');
    // The general box and a single field both go through LIKE, so both must surface the same error
    // text.
    for (const SearchParams& params : {box(huge.c_str()), SearchParams{.title = huge}}) {
        auto rows = search_books(db(), src(), params);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().fmt(),
                  "Calibre database unreadable: LIKE or GLOB pattern too complex");
    }
}

// The work of a search must grow with a book's tag count, not with its square: SQLite's
// instruction count is the measure, so the check does not depend on the machine's speed.
TEST(SearchWork, GrowsLinearlyWithOneBooksTags) {
    // Builds a fresh one-book library with the given number of tags and returns how many times the
    // progress handler fired during the search, or -1 if the library did not open.
    const auto instructions = [](int tags) -> long {
        testing::TempDir dir;
        nlohmann::json names = nlohmann::json::array();
        for (int i = 0; i < tags; ++i) names.push_back("tag " + std::to_string(i));
        const nlohmann::json description = {
            {"books",
             {{{"id", 1}, {"title", "Many Tags"}, {"authors", {"Ann Alpha"}}, {"tags", names}}}}};
        Connection db = testing::make_and_open(description, dir.path().string());
        if (!db) return -1;
        long count = 0;
        // SQLite calls the handler about every 100 virtual machine instructions; returning 0 lets
        // the query go on, so count only measures the work.
        sqlite3_progress_handler(
            db.get(), 100,
            [](void* counter) {
                ++*static_cast<long*>(counter);
                return 0;
            },
            &count);
        const auto source = source::FileSource::local(dir.path().string());
        auto rows = search_books(db.get(), source, {.query = "many"});
        // One book with one author gives exactly one row, whatever its tag count.
        EXPECT_TRUE(rows && rows->size() == 1u);
        if (rows && rows->size() == 1u) {
            EXPECT_EQ(rows->front().tags.size(), std::size_t(tags));
        }
        return count;
    };
    // 1000 and 4000 tags: a linear search gives a ratio near 4 and a quadratic one near 16, so a
    // bound of 8 tells them apart with room for fixed costs.
    const long small = instructions(1000);
    const long large = instructions(4000);
    ASSERT_GT(small, 0);
    // Four times the tags: about four times the work when linear, sixteen when quadratic.
    EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 8.0)
        << small << " vs " << large << " progress calls";
}

}  // namespace
}  // namespace tomekeep_core::db
