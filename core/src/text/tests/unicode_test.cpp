#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tomekeep_core::text {
namespace {

TEST(Unicode, AlphanumericAcrossScripts) {
    struct Case {
        char32_t c;
        bool alnum;
    } cases[] = {
        {U'a', true},           {U'Z', true},       {U'7', true},  {U'\u00E9', true},  // é
        {U'\u0416', true},      // Cyrillic Ж
        {U'\u4E2D', true},      // CJK
        {U'\u0663', true},      // Arabic-Indic three (Nd)
        {U'\u2163', true},      // Roman numeral four (Nl)
        {U'\u00BD', true},      // one half (No)
        {U'\u00B2', true},      // superscript two (No)
        {U'\u0345', true},      // combining ypogegrammeni: Alphabetic though a mark
        {U'\U0001D400', true},  // mathematical bold A, above U+FFFF
        {U' ', false},          {U'_', false},      {U'-', false}, {U':', false},
        {U'\'', false},         {U'\u2019', false},  // typographic apostrophe
        {U'\u00D7', false},                          // multiplication sign
        {U'\u0301', false},                          // combining acute: a mark, not Alphabetic
        {U'\U0001F600', false},                      // emoji
        {U'\uFFFD', false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << std::hex << static_cast<unsigned>(c.c);
}

TEST(Unicode, Utf16LengthCountsAstralCharactersTwice) {
    EXPECT_EQ(utf16_length(std::string_view("")), 0u);
    EXPECT_EQ(utf16_length(std::string_view("abc")), 3u);
    EXPECT_EQ(utf16_length(std::string_view("\xC3\xA9\xE4\xB8\xAD")), 2u);  // é 中
    EXPECT_EQ(utf16_length(std::string_view("a\xF0\x9F\x98\x80")), 3u);     // a 😀
    EXPECT_EQ(utf16_length(std::u32string_view(U"\U0001D400x")), 3u);
}

TEST(Unicode, AsciiLowerLeavesEverythingElse) {
    EXPECT_EQ(ascii_lower("AbC-Z \xC3\x89t\xC3\xA9 \xD0\x96"),
              "abc-z \xC3\x89t\xC3\xA9 \xD0\x96");  // É and Ж stay
    EXPECT_EQ(ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ascii_lower("\xC3\x89"
                          "CHEC Ab"),
              "\xC3\x89"
              "chec ab");
}

}  // namespace
}  // namespace tomekeep_core::text
