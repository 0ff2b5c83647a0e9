// Reading device file names, ranking them against a library book, and the listing cache.
#include "kobo/matcher.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kobo/names.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace tomekeep_core::kobo {
namespace {

namespace fs = std::filesystem;

// parse_candidate cuts a lowercase ".epub", and ".kepub" before it, then splits the rest at its
// last " - " into title and author. Without a split, the folder gives the author. The author key
// is the folder's surname, or the file author's last word when the folder is blank. title_norm is
// lowercase letters and digits with the article removed, and head is the normalized part before a
// colon. Names starting with a dot, other extensions and empty titles fail.
TEST(ParseCandidate, ReadsFolderAndFileName) {
    struct Case {
        std::string path;
        bool parsed;
        std::string title, author, author_key, title_norm;
        std::optional<std::string> head;
        bool kepub;
    } cases[] = {
        {"/mnt/onboard/Tolkien, J. R. R/Hobbit, The - J. R. R. Tolkien.kepub.epub", true,
         "Hobbit, The", "J. R. R. Tolkien", "tolkien", "hobbit", std::nullopt, true},
        // No " - ": the author is the folder in natural order.
        {"/mnt/onboard/Tolkien, J. R. R/Silmarillion, The.epub", true, "Silmarillion, The",
         "J. R. R Tolkien", "tolkien", "silmarillion", std::nullopt, false},
        // The split is at the last " - ", and the folder's key wins over the file's author.
        {"/mnt/onboard/Books/Star Wars - A New Hope - George Lucas.epub", true,
         "Star Wars - A New Hope", "George Lucas", "books", "starwarsanewhope", std::nullopt,
         false},
        // A blank folder lets the file's author give the key.
        {"/ /Dune: Messiah - Frank Herbert.kepub.epub", true, "Dune: Messiah", "Frank Herbert",
         "herbert", "dunemessiah", "dune", true},
        {"/mnt/onboard/Loose.epub", true, "Loose", "onboard", "onboard", "loose", std::nullopt,
         false},
        {"Bare - Name.epub", true, "Bare", "Name", "name", "bare", std::nullopt, false},
        {"/mnt/onboard/A/  Spaced  .epub  ", true, "Spaced", "A", "a", "spaced", std::nullopt,
         false},
        {"/mnt/onboard/A/x.kepub.epub", true, "x", "A", "a", "x", std::nullopt, true},
        {"/mnt/onboard/A/.kepub.epub", false},
        {"/mnt/onboard/A/.hidden - B.epub", false},
        {"/mnt/onboard/A/Book.EPUB", false},
        {"/mnt/onboard/A/Book.pdf", false},
        {"/mnt/onboard/A/.epub", false},
        {"/mnt/onboard/A/ - B.epub", true, "- B", "A", "a", "b", std::nullopt,
         false},  // trimmed first
        {"/mnt/onboard/A/", false},
        {"", false},
        {"epub", false},
    };
    for (const Case& c : cases) {
        const auto got = parse_candidate(c.path);
        ASSERT_EQ(got.has_value(), c.parsed) << c.path;
        if (!got) continue;
        EXPECT_EQ(got->path, c.path);
        EXPECT_EQ(got->title, c.title) << c.path;
        EXPECT_EQ(got->author, c.author) << c.path;
        EXPECT_EQ(got->author_key, c.author_key) << c.path;
        EXPECT_EQ(got->title_norm, c.title_norm) << c.path;
        EXPECT_EQ(got->title_head, c.head) << c.path;
        EXPECT_EQ(got->kepub, c.kepub) << c.path;
        // Every parsed candidate starts as Exact; classify gives the other tiers.
        EXPECT_EQ(got->tier, Tier::Exact);
    }
}

// Paths in the order classify ranked them, so the checks cover order as well as membership.
std::vector<std::string> paths_of(const Match& m) {
    std::vector<std::string> out;
    for (const auto& c : m.candidates) out.push_back(c.path);
    return out;
}

std::vector<Tier> tiers_of(const Match& m) {
    std::vector<Tier> out;
    for (const auto& c : m.candidates) out.push_back(c.tier);
    return out;
}

TEST(Classify, WorkedExample) {
    const std::vector<std::string> listing = {
        "/mnt/onboard/Tolkien, J. R. R/Lord of the Rings, The - J. R. R. Tolkien.kepub.epub",
        "/mnt/onboard/Tolkien, J. R. R/Lord of the Rings, The - J. R. R. Tolkien.epub",
        "/mnt/onboard/Tolkien, J. R. R/Lord of the Ring - J. R. R. Tolkien.epub",
        "/mnt/onboard/Books/Lord of the Ring - J. R. R. Tolkien.epub",
    };
    // The library key is "lordoftherings", 14 letters. listing[1] is the same book as a plain EPUB
    // and drops because its KEPUB is listed. listing[2] is one edit away: 1 − 1/14 ≈ 0.93 ≥ 0.85,
    // so it is fuzzy. listing[3] sits under "Books", whose key is not "tolkien"; fuzzy needs the
    // author, so it drops.
    const Match m = classify(listing, "The Lord of the Rings", "J. R. R. Tolkien");
    EXPECT_EQ(paths_of(m), (std::vector<std::string>{listing[0], listing[2]}));
    EXPECT_EQ(tiers_of(m), (std::vector<Tier>{Tier::Exact, Tier::Fuzzy}));
    EXPECT_EQ(m.auto_path, listing[0]);
    EXPECT_TRUE(m.author_matched);
    // checked counts every listing entry, kept or not.
    EXPECT_EQ(m.checked, 4u);
    // The JSON keys come out alphabetically, with the tier as lowercase text.
    EXPECT_EQ(m.candidates[0].to_json().dump(),
              R"({"author":"J. R. R. Tolkien","path":")" + listing[0] +
                  R"(","tier":"exact","title":"Lord of the Rings, The"})");
    EXPECT_EQ(m.candidates[1].to_json()["tier"], "fuzzy");
}

// auto_path is set only for a single exact match, or, with no exact one, a single fuzzy one.
// Title-only matches never set it. author_matched is false when nothing or only title-only matches
// remain. A blank library author makes every title match exact and turns fuzzy off.
TEST(Classify, Cases) {
    // The library head ("dune" from "Dune: Part One") matches a device title "Dune", and a device
    // head matches a plain library title, but two heads are never compared. An underscore drops
    // out of the key like a colon yet starts no head, so "Dune_ Part One" matches only the full
    // library title.
    const std::string dune_head = "/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub";
    const std::string dune_full =
        "/mnt/onboard/Herbert, Frank/Dune_ Part One - Frank Herbert.kepub.epub";
    const std::string earthsea =
        "/mnt/onboard/Le Guin, Ursula K/Wizard of Earthsea, A - Ursula K Le Guin.kepub.epub";
    const std::string twenty = "/mnt/onboard/Roe, Jo/abcdefghijklmnopqrst - Jo Roe.epub";
    // Similarity is 1 − edits / longer length, kept at 0.85 or more. 3 edits over 20 give exactly
    // 0.85 and stay; 4 give 0.80. One edit over 6 gives about 0.83 and drops; one over 7 gives
    // about 0.857 and stays.
    struct Case {
        std::string name;
        std::vector<std::string> listing;
        std::string title, author;
        std::vector<std::string> paths;
        std::vector<Tier> tiers;
        std::optional<std::string> auto_path;
        bool author_matched;
    } cases[] = {
        {"library head vs device title and the colon written as _",
         {dune_head, dune_full},
         "Dune: Part One",
         "Frank Herbert",
         {dune_head, dune_full},
         {Tier::Exact, Tier::Exact},
         std::nullopt,
         true},
        {"a device head never matches a plain library title",
         {dune_full},
         "Dune",
         "Frank Herbert",
         {},
         {},
         std::nullopt,
         false},
        {"the device file has a subtitle the library lacks",
         {"/mnt/onboard/Herbert, Frank/Dune: Deluxe - Frank Herbert.epub"},
         "Dune",
         "Frank Herbert",
         {"/mnt/onboard/Herbert, Frank/Dune: Deluxe - Frank Herbert.epub"},
         {Tier::Exact},
         "/mnt/onboard/Herbert, Frank/Dune: Deluxe - Frank Herbert.epub",
         true},
        {"two heads are never compared",
         {"/mnt/onboard/Herbert, Frank/Dune: Messiah - Frank Herbert.epub"},
         "Dune: Part One",
         "Frank Herbert",
         {},
         {},
         std::nullopt,
         false},
        {"Le Guin written two ways: title only",
         {earthsea},
         "A Wizard of Earthsea",
         "Ursula K. Le Guin",
         {earthsea},
         {Tier::TitleOnly},
         std::nullopt,
         false},
        {"blank library author: every title match is exact",
         {earthsea, dune_head},
         "A Wizard of Earthsea",
         " ",
         {earthsea},
         {Tier::Exact},
         earthsea,
         true},
        {"blank library author: nothing fuzzy",
         {twenty},
         "abcdefghijklmnopqXYZ",
         "",
         {},
         {},
         std::nullopt,
         false},
        {"similarity exactly 0.85 is kept",
         {twenty},
         "abcdefghijklmnopqXYZ",
         "Jo Roe",
         {twenty},
         {Tier::Fuzzy},
         twenty,
         true},
        {"four edits over 20 are dropped",
         {twenty},
         "abcdefghijklmnopWXYZ",
         "Jo Roe",
         {},
         {},
         std::nullopt,
         false},
        {"one edit over 6 is dropped",
         {"/mnt/onboard/Roe, Jo/abcdef - Jo Roe.epub"},
         "abcdeg",
         "Jo Roe",
         {},
         {},
         std::nullopt,
         false},
        {"one edit over 7 is kept",
         {"/mnt/onboard/Roe, Jo/abcdefg - Jo Roe.epub"},
         "abcdefh",
         "Jo Roe",
         {"/mnt/onboard/Roe, Jo/abcdefg - Jo Roe.epub"},
         {Tier::Fuzzy},
         "/mnt/onboard/Roe, Jo/abcdefg - Jo Roe.epub",
         true},
        {"distance in characters, not bytes",
         {"/mnt/onboard/Roe, Jo/\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86x - Jo Roe.epub"},
         "\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86y",
         "Jo Roe",
         {"/mnt/onboard/Roe, Jo/\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86x - Jo Roe.epub"},
         {Tier::Fuzzy},
         "/mnt/onboard/Roe, Jo/\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86\xC3\x86x - Jo Roe.epub",
         true},
        {"the same path twice: no auto",
         {dune_head, dune_head},
         "Dune",
         "Frank Herbert",
         {dune_head, dune_head},
         {Tier::Exact, Tier::Exact},
         std::nullopt,
         true},
        {"one exact beside a title-only is picked",
         {"/mnt/onboard/Other, An/Dune - An Other.epub", dune_head},
         "Dune",
         "Frank Herbert",
         {dune_head, "/mnt/onboard/Other, An/Dune - An Other.epub"},
         {Tier::Exact, Tier::TitleOnly},
         dune_head,
         true},
        {"a file under the root: title only",
         {"/mnt/onboard/Dune.epub"},
         "Dune",
         "Frank Herbert",
         {"/mnt/onboard/Dune.epub"},
         {Tier::TitleOnly},
         std::nullopt,
         false},
        {"KEPUB first, then path bytes",
         {"/mnt/onboard/Herbert, Frank/b/Dune.epub", "/mnt/onboard/Herbert, Frank/a/Dune.epub",
          "/mnt/onboard/x/Herbert, Frank/Dune.kepub.epub"},
         "Dune",
         "",
         {"/mnt/onboard/x/Herbert, Frank/Dune.kepub.epub",
          "/mnt/onboard/Herbert, Frank/a/Dune.epub", "/mnt/onboard/Herbert, Frank/b/Dune.epub"},
         {Tier::Exact, Tier::Exact, Tier::Exact},
         std::nullopt,
         true},
        {"empty listing", {}, "Dune", "Frank Herbert", {}, {}, std::nullopt, false},
        {"nothing parses or the title key is empty",
         {"/x/y.pdf", "/mnt/onboard/A/!!!.epub", ""},
         "!!!",
         "",
         {},
         {},
         std::nullopt,
         false},
    };
    // Order puts Exact before TitleOnly, then KEPUB files first, then paths by bytes; two equal
    // paths both stay and count as two exacts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Match m = classify(c.listing, c.title, c.author);
        EXPECT_EQ(paths_of(m), c.paths);
        EXPECT_EQ(tiers_of(m), c.tiers);
        EXPECT_EQ(m.auto_path, c.auto_path);
        EXPECT_EQ(m.author_matched, c.author_matched);
        // checked equals the listing size even when no entry parses.
        EXPECT_EQ(m.checked, c.listing.size());
    }
}

// The fuzzy tier as the matcher decided it before it skipped hopeless candidates: the
// whole edit distance (here the full table of prefix distances) of every candidate by the
// same author.
bool fuzzy_by_full_distance(std::string_view candidate_key, std::string_view wanted_key) {
    // Keys are decoded to code points, so a two-byte letter counts as one character and one edit.
    const std::u32string a = text::decode_lossy(candidate_key), b = text::decode_lossy(wanted_key);
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        for (std::size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                // Turning a prefix into an empty string takes one deletion or insertion per
                // character, i + j in all.
                d[i][j] = i + j;
                continue;
            }
            // The cheapest of a substitution (free on equal characters), a deletion or an
            // insertion.
            const std::size_t substitute = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({substitute, d[i - 1][j] + 1, d[i][j - 1] + 1});
        }
    }
    const std::size_t longest = std::max(a.size(), b.size());
    // Two empty keys count as similar.
    if (longest == 0) return true;
    // For example, 3 edits over 20 characters give 1 − 3/20 = 0.85, which is kept.
    return 1.0 - static_cast<double>(d[a.size()][b.size()]) / static_cast<double>(longest) >= 0.85;
}

// Wanted titles of 1 to 40 characters (one and two bytes each) against spellings a few
// random edits away, many of them at the edge of the similarity threshold: every candidate
// gets the tier the full distance gives, and every listing the same pick.
TEST(Classify, FuzzyTiersAgreeWithTheFullDistance) {
    // Two one-byte and two two-byte letters, so byte and character lengths differ.
    const std::string letters[] = {"a", "b", "\xC3\x86", "\xD0\xB6"};
    // A fixed seed gives the same titles on every run.
    std::mt19937 gen(26);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
    };
    const std::string folder = "/mnt/onboard/Roe, Jo/";
    std::size_t fuzzy_seen = 0, dropped_seen = 0;
    for (std::size_t length = 1; length <= 40; ++length) {
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < length; ++i) wanted.push_back(letters[pick(4)]);
        std::string wanted_title;
        for (const auto& l : wanted) wanted_title += l;
        // This chain is taken as the library's key and compared with each candidate's title_norm.
        const std::string wanted_key = norm(strip_article(fold_diacritics(wanted_title)));

        std::vector<std::string> listing;
        std::size_t exact = 0, fuzzy = 0;
        std::optional<std::string> exact_path, fuzzy_path;
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<std::string> title = wanted;
            // Up to length/4 + 2 edits: a 20-letter title gets 0 to 7, enough to land on both
            // sides of 0.85.
            const std::size_t edits = pick(length / 4 + 3);
            for (std::size_t e = 0; e < edits; ++e) {
                const std::size_t at = pick(title.size() + 1);
                switch (pick(3)) {
                    case 0:
                        title.insert(title.begin() + static_cast<long>(at), letters[pick(4)]);
                        break;
                    case 1:
                        // A deletion keeps at least one letter, so the title never becomes empty,
                        // which parse_candidate would reject.
                        if (at < title.size() && title.size() > 1)
                            title.erase(title.begin() + static_cast<long>(at));
                        break;
                    default:
                        if (at < title.size()) title[at] = letters[pick(4)];
                }
            }
            std::string joined;
            for (const auto& l : title) joined += l;
            const std::string path = folder + joined + " - Jo Roe.epub";
            const auto candidate = parse_candidate(path);
            ASSERT_TRUE(candidate.has_value()) << path;
            std::vector<Tier> want;
            // The expected tier: equal keys are exact, otherwise fuzzy if the full distance
            // allows, otherwise the path is dropped.
            if (candidate->title_norm == wanted_key) {
                want = {Tier::Exact};
                ++exact;
                exact_path = path;
            } else if (fuzzy_by_full_distance(candidate->title_norm, wanted_key)) {
                want = {Tier::Fuzzy};
                ++fuzzy;
                fuzzy_path = path;
                ++fuzzy_seen;
            } else {
                ++dropped_seen;
            }
            // Each spelling alone goes through classify, so its tier is checked apart from the
            // others.
            EXPECT_EQ(tiers_of(classify({path}, wanted_title, "Jo Roe")), want)
                << wanted_title << " / " << joined;
            listing.push_back(path);
        }
        // The expected pick: the one exact path, or, with no exact, the one fuzzy path.
        std::optional<std::string> want_auto;
        if (exact == 1) want_auto = exact_path;
        if (exact == 0 && fuzzy == 1) want_auto = fuzzy_path;
        const Match all = classify(listing, wanted_title, "Jo Roe");
        // Every path shares the folder and author, so no title-only tier arises and dropped paths
        // simply vanish.
        EXPECT_EQ(all.candidates.size(), exact + fuzzy) << wanted_title;
        EXPECT_EQ(all.auto_path, want_auto) << wanted_title;
    }
    // The table reaches both sides of the threshold.
    EXPECT_GT(fuzzy_seen, 100u);
    EXPECT_GT(dropped_seen, 100u);
}

TEST(Classify, GroupKeepsKepubPerBookOnly) {
    // Each (title, author) pair drops its own plain EPUBs; another author's EPUB of the same
    // title stays.
    const std::vector<std::string> listing = {
        "/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.epub",
        "/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub",
        "/mnt/onboard/Other, An/Dune - An Other.epub",
    };
    // A blank author makes both authors' Dune exact. Only Herbert's plain EPUB drops, because his
    // KEPUB of the same book is listed.
    const Match m = classify(listing, "Dune", "");
    EXPECT_EQ(paths_of(m), (std::vector<std::string>{listing[1], listing[2]}));
}

class ListingCache : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_DATA_HOME", dir_.str().c_str(), 1); }
    fs::path file() const { return dir_.path() / "tomekeep" / "kobo_index.txt"; }
    std::string content() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Writes raw text straight to the cache file, so tests can plant content save_paths would
    // never produce.
    void write(const std::string& text) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    }
    tomekeep_testing::TempDir dir_{"tomekeep-kobo-cache"};
};

TEST_F(ListingCache, RoundTripsAndFileForm) {
    EXPECT_EQ(listing_cache_path(), file());
    EXPECT_EQ(cached_paths(), std::nullopt);  // no file

    const std::vector<std::string> paths = {"/mnt/onboard/A/b.epub",
                                            "/mnt/onboard/\xC3\x89/c $(x) 'q'.epub"};
    save_paths(paths);
    // One path per line, each ending in a newline, stored as written with no quoting.
    EXPECT_EQ(content(), paths[0] + "\n" + paths[1] + "\n");
    EXPECT_EQ(cached_paths(), paths);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The cache file is readable and writable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    save_paths({});
    // An empty list still writes one newline, and that file reads as no cache.
    EXPECT_EQ(content(), "\n");
    EXPECT_EQ(cached_paths(), std::nullopt);  // an empty list reads as no cache

    // No temporary sibling is left behind.
    std::size_t entries = 0;
    // Counts everything in the cache folder; only the cache file itself should be there.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Lines are trimmed of white space and blank ones skipped. A CR inside a line stays, while the CR
// of a line ending counts as white space. One invalid UTF-8 byte voids the whole file, and a file
// with no paths reads as no cache.
TEST_F(ListingCache, ReadsDamagedFiles) {
    struct Case {
        std::string file;
        std::optional<std::vector<std::string>> paths;
    } cases[] = {
        {"\n\n  /a.epub  \r\n\t\n/b.epub\r\n/c.epub",
         std::vector<std::string>{"/a.epub", "/b.epub", "/c.epub"}},
        {"/a\rb.epub\n", std::vector<std::string>{"/a\rb.epub"}},  // a CR inside a line stays
        {"/a.epub\r\r\n", std::vector<std::string>{"/a.epub"}},  // the line's own CR is white space
        {" \n\r\n", std::nullopt},
        {"", std::nullopt},
        {"/a.epub\n/b\xFF.epub\n", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) {
        write(c.file);
        EXPECT_EQ(cached_paths(), c.paths) << c.file;
    }
    fs::remove(file());
    // A folder at the cache path cannot be read as a file and also gives no cache.
    fs::create_directories(file());  // a folder in its place
    EXPECT_EQ(cached_paths(), std::nullopt);
}

TEST_F(ListingCache, AddAndForget) {
    // Adding to a missing cache creates the file with that one path.
    add_cached_path("/mnt/onboard/A/x.kepub.epub");
    EXPECT_EQ(content(), "/mnt/onboard/A/x.kepub.epub\n");
    write("/p1.epub\n\n /p2.epub\n");
    // The path matches a listed line once trimmed, so the file keeps its blank line and leading
    // space byte for byte.
    add_cached_path("/p2.epub");  // already listed: nothing written
    EXPECT_EQ(content(), "/p1.epub\n\n /p2.epub\n");
    // A new path is added after the existing ones.
    add_cached_path("/p3.epub");
    EXPECT_EQ(cached_paths(), (std::vector<std::string>{"/p1.epub", "/p2.epub", "/p3.epub"}));

    forget_cached_path("/p2");  // only the exact path goes
    EXPECT_EQ(cached_paths(), (std::vector<std::string>{"/p1.epub", "/p2.epub", "/p3.epub"}));
    // Forgetting rewrites the file in saved form, dropping the blank line and the leading space.
    forget_cached_path("/p2.epub");
    EXPECT_EQ(content(), "/p1.epub\n/p3.epub\n");
    forget_cached_path("/p1.epub");
    forget_cached_path("/p3.epub");
    // Forgetting the last path leaves a lone newline, read as no cache.
    EXPECT_EQ(content(), "\n");
    EXPECT_EQ(cached_paths(), std::nullopt);
}

}  // namespace
}  // namespace tomekeep_core::kobo
