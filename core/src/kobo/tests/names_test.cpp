// Name keys and the predicted device path: the rules books already on e-readers follow, so
// every table row here is a fixed answer.
#include "kobo/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/unicode.h"

namespace tomekeep_core::kobo {
namespace {

struct Row {
    std::string in;
    std::string out;
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Names, FoldDiacritics) {
    const Row rows[] = {
        {"\xC3\x80\xC3\x81\xC3\x82\xC3\x83\xC3\x84\xC3\x85", "AAAAAA"},  // À-Å
        {"\xC3\x87\xC3\x88\xC3\x8B\xC3\x8C\xC3\x8F\xC3\x91", "CEEIIN"},  // Ç È Ë Ì Ï Ñ
        {"\xC3\x92\xC3\x96\xC3\x99\xC3\x9C", "OOUU"},                    // Ò Ö Ù Ü
        {"\xC3\xA0\xC3\xA5\xC3\xA7\xC3\xA8\xC3\xAB\xC3\xAC\xC3\xAF", "aaceeii"},
        {"\xC3\xB1\xC3\xB2\xC3\xB6\xC3\xB9\xC3\xBC\xC3\xBD\xC3\xBF", "noouuyy"},
        {"C\xC5\x93ur", "Ceur"},  // œ is one letter e, not "oe"
        // Kept: Æ Ð × Ø Ý Þ ß æ ð ÷ ø þ, Œ, Ā (U+0100), Ş (U+015E), ẞ, and an astral letter.
        {"\xC3\x86\xC3\x90\xC3\x97\xC3\x98\xC3\x9D\xC3\x9E\xC3\x9F",
         "\xC3\x86\xC3\x90\xC3\x97\xC3\x98\xC3\x9D\xC3\x9E\xC3\x9F"},
        {"\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBE", "\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBE"},
        {"\xC5\x92\xC4\x80\xC5\x9E\xE1\xBA\x9E\xF0\x9D\x90\x80",
         "\xC5\x92\xC4\x80\xC5\x9E\xE1\xBA\x9E\xF0\x9D\x90\x80"},
        {"plain ASCII stays", "plain ASCII stays"},
    };
    for (const Row& r : rows) EXPECT_EQ(fold_diacritics(r.in), r.out) << r.in;
}

TEST(Names, Norm) {
    const Row rows[] = {
        {"Les Mis\xC3\xA9rables", "lesmiserables"},
        {"Moby-Dick; or, The Whale", "mobydickorthewhale"},
        {"\xC3\x86sop", "\xC3\x86sop"},  // Æ is neither folded nor lower-cased
        {"?!... -- ''", ""},
        {"\xD0\x92\xD0\xBE\xD0\xB9\xD0\xBD\xD0\xB0 \xD0\xB8 \xD0\x9C\xD0\xB8\xD1\x80",  // Война и
                                                                                        // Мир
         "\xD0\x92\xD0\xBE\xD0\xB9\xD0\xBD\xD0\xB0\xD0\xB8\xD0\x9C\xD0\xB8\xD1\x80"},
        {"Catch-22 \xC2\xBD \xE2\x85\xA3", "catch22\xC2\xBD\xE2\x85\xA3"},  // No and Nl count
        {"Dune_ Part One", "dunepartone"},
    };
    for (const Row& r : rows) EXPECT_EQ(norm(r.in), r.out) << r.in;
}

TEST(Names, StripArticle) {
    const Row rows[] = {
        {"", ""},
        {"Hobbit, The", "Hobbit"},
        {"The Hobbit", "Hobbit"},
        {"The Hobbit, The", "Hobbit"},
        {"Hobbit, the  ", "Hobbit, the  "},  // the suffix must end the text
        {", the", ", the"},                  // 5 bytes: nothing precedes the article
        {"x, The", "x"},
        {"Apple, An", "Apple"},
        {"An Apple, A", "Apple"},
        {", a", ", a"},
        {"The ", "The "},  // 4 bytes
        {"the", "the"},
        {"A", "A"},
        {"a b", "b"},
        {"THE END", "END"},
        {" The Hobbit", " The Hobbit"},  // no prefix match: returned as it is, untrimmed
        {"Theory", "Theory"},
        {"\xC3\x89t\xC3\xA9, The",
         "\xC3\x89t\xC3\xA9"},  // "Été, The": the suffix test ignores the start
        {"A \xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {"\xC3\x89 the x", "\xC3\x89 the x"},  // a multi-byte start never matches a prefix
        {"a, an", "a"},
    };
    for (const Row& r : rows) EXPECT_EQ(strip_article(r.in), r.out) << r.in;
}

TEST(Names, TitleHead) {
    EXPECT_EQ(title_head("Dune: Part One"), std::optional<std::string>("dune"));
    EXPECT_EQ(title_head("The Way: of Kings"), std::optional<std::string>("way"));
    EXPECT_EQ(title_head("Les Mis\xC3\xA9rables: Tome 1"),
              std::optional<std::string>("lesmiserables"));
    EXPECT_EQ(title_head(":Leading"), std::optional<std::string>(""));
    EXPECT_EQ(title_head("Dune"), std::nullopt);
    EXPECT_EQ(title_head("Dune\xEF\xBC\x9A Full-width colon"), std::nullopt);
}

TEST(Names, AuthorKey) {
    struct Case {
        std::string name, fallback, key;
    } cases[] = {
        {"J. R. R. Tolkien", "", "tolkien"},
        {"Tolkien, J. R. R.", "", "tolkien"},
        {"Ursula K. Le Guin", "", "guin"},
        {"Le Guin, Ursula K.", "", "leguin"},
        {"  ", "Tolkien, J.", "tolkien"},
        {"", "", ""},
        {"Bront\xC3\xAB", "x", "bronte"},
        {"  Anne \xE3\x80\x80 Bront\xC3\xAB  ", "", "bronte"},  // ideographic space separates words
        {", Anon", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(author_key(c.name, c.fallback), c.key) << c.name << " | " << c.fallback;
}

TEST(Names, AuthorSortNaturalNameLastName) {
    const Row sorts[] = {
        {"J. R. R. Tolkien", "Tolkien, J. R. R."},
        {" Ursula  K.   Le Guin ", "Guin, Ursula K. Le"},
        {"Plato", "Plato"},
        {"  Plato  ", "Plato"},
        {"   ", ""},
        {"Tolkien, J. R. R.", "Tolkien, J. R. R."},
    };
    for (const Row& r : sorts) EXPECT_EQ(author_sort(r.in), r.out) << r.in;
    const Row naturals[] = {
        {"Tolkien, J. R. R.", "J. R. R. Tolkien"},
        {"Plato", "Plato"},
        {" Plato ", " Plato "},  // no comma: not even trimmed
        {"Plato,", " Plato"},
        {" Le Guin ,  Ursula K ", "Ursula K Le Guin"},
        {"A, B, C", "B, C A"},
    };
    for (const Row& r : naturals) EXPECT_EQ(natural_name(r.in), r.out) << r.in;
    const Row lasts[] = {
        {"Tolkien, J. R. R.", "Tolkien"},
        {"Ursula K. Le Guin", "Guin"},
        {"  ", ""},
        {"Frank Herbert ", "Herbert"},
    };
    for (const Row& r : lasts) EXPECT_EQ(last_name(r.in), r.out) << r.in;
}

TEST(Names, TitleSort) {
    const Row rows[] = {
        {"the hobbit", "hobbit, The"},
        {"A Wizard of Earthsea", "Wizard of Earthsea, A"},
        {"AN  Apple", "Apple, An"},
        {"  The  Hobbit  ", "Hobbit, The"},
        {"Then Again", "Then Again"},
        {"Theory", "Theory"},
        {"The", "The"},
        {"A", "A"},
        {"a ", "a"},
        {"L'\xC3\xA9t\xC3\xA9", "L'\xC3\xA9t\xC3\xA9"},
        {"A \xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9, A"},
        {" \xD0\x92\xD0\xBE\xD0\xB9\xD0\xBD\xD0\xB0 ", "\xD0\x92\xD0\xBE\xD0\xB9\xD0\xBD\xD0\xB0"},
        {"\xCE\x97 \xCE\x9F\xCE\xB4\xCF\x8D\xCF\x83\xCF\x83\xCE\xB5\xCE\xB9\xCE\xB1",  // Greek,
                                                                                       // unchanged
         "\xCE\x97 \xCE\x9F\xCE\xB4\xCF\x8D\xCF\x83\xCF\x83\xCE\xB5\xCE\xB9\xCE\xB1"},
    };
    for (const Row& r : rows) EXPECT_EQ(title_sort(r.in), r.out) << r.in;
}

TEST(Names, Sanitize) {
    const Row rows[] = {
        {".", ""},
        {"..", "_"},
        {"...", "_"},
        {"a.", "a"},
        {"a..", "a_"},
        {".hidden", "_hidden"},
        {"Hello .", "Hello_"},
        {"x...y.txt", "x_.y.txt"},
        {"a..b", "a..b"},  // split at the last ".": the stem "a." holds no ".."
        {"a/b:c", "a_b_c"},
        {"O'Brien", "O_Brien"},
        {"O\xE2\x80\x99"
         "Brien",
         "O\xE2\x80\x99"
         "Brien"},
        {"Tolkien, J. R. R.", "Tolkien, J. R. R"},
        {"  two   words  ", "two words"},
        {"two\twords", "two_words"},  // the tab is replaced before spaces collapse
        {"a\xC2\xA0\xE2\x80\x83"
         "b",
         "a b"},  // Unicode spaces become one ASCII space
        {"a\"*+?<>|\\b", "a________b"},
        {"line\nbreak\r", "line_break_"},
        {"del\x7F\xC2\x80", "del\x7F\xC2\x80"},  // DEL and C1 controls are kept
        {"L'\xC3\x89tranger", "L_Etranger"},
        {"$(touch pwned); `id` & x", "$(touch pwned); `id` & x"},
    };
    for (const Row& r : rows) EXPECT_EQ(sanitize(r.in), r.out) << r.in;
}

// Calls it the way a resolve does, from the library's author as the user sees it.
std::string predicted_for(std::string_view title, std::string_view author) {
    return predicted_path(title, author_sort(author), natural_name(author));
}

TEST(Names, PredictedPathExamples) {
    struct Case {
        std::string title, sort_name, display, path;
    } cases[] = {
        {"The Hobbit", "Tolkien, J. R. R.", "J. R. R. Tolkien",
         "/mnt/onboard/Tolkien, J. R. R/Hobbit, The - J. R. R. Tolkien.kepub.epub"},
        {"L'\xC3\x89tranger", "Camus, Albert", "Albert Camus",
         "/mnt/onboard/Camus, Albert/L_Etranger - Albert Camus.kepub.epub"},
        {"A Tale of Two Cities", "Dickens, Charles", "Charles Dickens",
         "/mnt/onboard/Dickens, Charles/Tale of Two Cities, A - Charles Dickens.kepub.epub"},
        {"Dune: Part One", "Herbert, Frank", "Frank Herbert",
         "/mnt/onboard/Herbert, Frank/Dune_ Part One - Frank Herbert.kepub.epub"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(predicted_path(c.title, c.sort_name, c.display), c.path);
        EXPECT_EQ(predicted_path(c.title, c.sort_name), c.path) << "name part from the sort name";
    }
    EXPECT_EQ(predicted_for("The Hobbit", "J. R. R. Tolkien"), cases[0].path);
    // Blank texts give an empty folder and a file name that sanitize trims at the front.
    EXPECT_EQ(predicted_for("", ""), "/mnt/onboard//- .kepub.epub");
}

TEST(Names, PredictedPathLengthCap) {
    const std::string root = "/mnt/onboard/Smith, Ann/";
    const std::string tail = " - Ann Smith.kepub.epub";
    // 215 characters: cut 77, keep 138, the first and last 69 joined.
    const std::string long_title = repeat("B", 100) + repeat("c", 115);
    const std::string cut = predicted_for(long_title, "Ann Smith");
    EXPECT_EQ(cut, root + repeat("B", 69) + repeat("c", 69) + tail);
    EXPECT_EQ(text::utf16_length(cut), 185u);

    // 172 UTF-16 units below the root stay whole; 173 lose 10 characters, 11 when keep is odd.
    const std::string t138 = repeat("d", 138);
    EXPECT_EQ(predicted_for(t138, "Ann Smith"), root + t138 + tail);
    EXPECT_EQ(predicted_for(repeat("e", 70) + repeat("f", 69), "Ann Smith"),
              root + repeat("e", 64) + repeat("f", 64) + tail);

    // Measured in UTF-16 units, cut in characters: 69 astral letters (138 units) fit; one
    // more ASCII letter makes 173 units and a cut of 10 characters from 70.
    const std::string astral = "\xF0\x9D\x90\x80";  // U+1D400
    EXPECT_EQ(predicted_for(repeat(astral, 69), "Ann Smith"), root + repeat(astral, 69) + tail);
    EXPECT_EQ(predicted_for(repeat(astral, 69) + "x", "Ann Smith"),
              root + repeat(astral, 30) + repeat(astral, 29) + "x" + tail);
    // 100 astral letters: 247 units in all, cut 62 characters, keep 38.
    EXPECT_EQ(predicted_for(repeat(astral, 100), "Ann Smith"), root + repeat(astral, 38) + tail);

    EXPECT_EQ(text::utf16_length(predicted_for(std::string(2000, 'x'), "Ann Smith")), 185u);

    // Folder and name parts are never cut; a title part of 10 characters or fewer neither.
    const std::string folder(300, 'F');
    EXPECT_EQ(predicted_path("Short Book", folder, "N"),
              "/mnt/onboard/" + folder + "/Short Book - N.kepub.epub");
    // keep 1: the title part shrinks to its first character.
    const std::string sort_name(100, 'S'), display(56, 'N');
    EXPECT_EQ(predicted_path("Q" + repeat("z", 19), sort_name, display),
              "/mnt/onboard/" + sort_name + "/Q - " + display + ".kepub.epub");
    // keep 2: first and last character.
    EXPECT_EQ(predicted_path("Q" + repeat("z", 18) + "W", sort_name, std::string(55, 'N')),
              "/mnt/onboard/" + sort_name + "/QW - " + std::string(55, 'N') + ".kepub.epub");
}

// A FAT name holds 255 UTF-16 units. Names that fit keep the path they always had; a longer
// one keeps the most characters from both ends of its title, whole characters only.
TEST(Names, PredictedFileNamesFitFat) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
    const std::string math = "\xF0\x9D\x90\x80";   // U+1D400
    const std::string cjk_b = "\xF0\xA0\x80\x80";  // U+20000
    const std::string folder(40, 'F');
    const std::string tail = " - Ann Smith.kepub.epub";  // 23 units
    struct Case {
        const char* name;
        std::string title, sort_name, display, path;
        std::size_t file_units;
    };
    const Case cases[] = {
        // Names that fit stay as the length cap left them.
        {"100 letters, cut by the length cap", repeat(math, 100), "Smith, Ann", "Ann Smith",
         "/mnt/onboard/Smith, Ann/" + repeat(math, 38) + tail, 99},
        {"135 characters, cut by the length cap", repeat(emoji, 67) + repeat(cjk_b, 68),
         "Smith, Ann", "Ann Smith", "/mnt/onboard/Smith, Ann/" + emoji + cjk_b + tail, 27},
        {"exactly 255 units, left whole", repeat(emoji, 116), folder, "Ann Smith",
         "/mnt/onboard/" + folder + "/" + repeat(emoji, 116) + tail, 255},
        // Longer names lose characters from the middle of the title until they fit.
        {"257 units", repeat(emoji, 58) + math + repeat(cjk_b, 58), folder, "Ann Smith",
         "/mnt/onboard/" + folder + "/" + repeat(emoji, 58) + repeat(cjk_b, 58) + tail, 255},
        {"140 characters", repeat(emoji, 70) + repeat(cjk_b, 70), "Smith, Ann", "Ann Smith",
         "/mnt/onboard/Smith, Ann/" + repeat(emoji, 58) + repeat(cjk_b, 58) + tail, 255},
        {"200 characters", repeat(math, 100) + repeat(cjk_b, 100), "Smith, Ann", "Ann Smith",
         "/mnt/onboard/Smith, Ann/" + repeat(math, 58) + repeat(cjk_b, 58) + tail, 255},
        // One unit is left over rather than a character split.
        {"odd unit left", "x" + repeat(math, 199), "Smith, Ann", "Ann Smith",
         "/mnt/onboard/Smith, Ann/x" + repeat(math, 115) + tail, 254},
        // The name part is never cut: the title shrinks to one character, fitting or not.
        {"long name, one character left", "Tz" + repeat(emoji, 20), "A", std::string(240, 'N'),
         "/mnt/onboard/A/T - " + std::string(240, 'N') + ".kepub.epub", 255},
        {"name too long whatever the title", "Tz" + repeat(emoji, 20), "A", std::string(241, 'N'),
         "/mnt/onboard/A/T - " + std::string(241, 'N') + ".kepub.epub", 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = predicted_path(c.title, c.sort_name, c.display);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(text::utf16_length(path.substr(path.rfind('/') + 1)), c.file_units);
    }
    // The resolve's way of calling it gives the same cut.
    EXPECT_EQ(predicted_for(repeat(emoji, 70) + repeat(cjk_b, 70), "Ann Smith"), cases[4].path);
}

TEST(Names, HostileAndHugeTextNeverFail) {
    const std::string huge = repeat("\xC3\xA9$(x)'\"`\\\n", 2000);
    const std::string invalid =
        "ab\xFF\xC3(\xED\xA0\x80"
        "cd";
    for (const std::string& s : {huge, invalid, std::string("\0\0", 2)}) {
        (void)norm(s);
        (void)strip_article(s);
        (void)title_sort(s);
        (void)author_key(s, s);
        const std::string p = predicted_for(s, s);
        EXPECT_TRUE(p.starts_with("/mnt/onboard/"));
        EXPECT_EQ(p.find('\n'), std::string::npos);
        EXPECT_EQ(p.find('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace tomekeep_core::kobo
