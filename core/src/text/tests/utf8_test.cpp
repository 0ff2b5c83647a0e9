/*
 * Tests of the UTF-8 helpers: validity, lossy repair, truncation by character, the White_Space set
 * and trimming. The lossy and trim tables each run through both the byte path and the
 * decode_lossy/encode path, so the two paths must agree on where each U+FFFD goes.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tomekeep_core::text {
namespace {

// The UTF-8 bytes of U+FFFD, which each ill-formed part becomes.
constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"d\xC3\xA9j\xC3\xA0", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // lone continuation byte
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// The counts follow decode_at. 0xC0 can lead nothing, so "\xC0\xAF" is two one-byte parts. After
// 0xED only 0x80 to 0x9F may follow, so "\xED\xA0\x80" breaks after the lead and gives three.
// "\xF0\x9F\x98" before 0xC3 is one cut prefix.
TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
    const std::string r = kFffd;
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"a\xE2\x86"
         "b",
         "a" + r + "b"},  // one U+FFFD per cut sequence
        {"\xE2\x82", r},
        {"\xFF\xFE", r + r},
        {"\xC0\xAF", r + r},          // overlong form
        {"\xED\xA0\x80", r + r + r},  // surrogate
        {"\xF0\x9F\x98"
         "\xC3\xA9",
         r + "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        // decode_lossy yields U+FFFD for exactly the parts that lossy_utf8 replaces, so encoding
        // its result must give the same bytes.
        EXPECT_EQ(encode(decode_lossy(c.in)), c.out) << c.in;
    }
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(truncate_chars("ab", 300), "ab");
    // Characters are counted, not bytes: the four-byte emoji is the second of the two kept.
    EXPECT_EQ(truncate_chars("a\xF0\x9F\x98\x80"
                             "b",
                             2),
              "a\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c :
         {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
          U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    // U+200B, U+FEFF and U+180E look blank but are outside the White_Space set, and U+0000 lies
    // below the 9 to 13 control range.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\uFFFD', U'\0'}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\xE3\x80\x80"
         "a b"
         "\xE2\x80\xAF\n",
         "a b"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // U+200B is not white space
        {" \xC2\xA0 ", ""},
        {"", ""},
        {"\xC2\x85"
         "x"
         "\xE1\x9A\x80",
         "x"},
        // Ill-formed bytes are never white space, even where a naive decoder would read one.
        {" \xC2 x", "\xC2 x"},
        {"x\xE3\x80 ", "x\xE3\x80"},
        {"\xE2\x80\xE2\x80\x80", "\xE2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(std::string_view(c.in)), c.out) << c.in;
        const std::u32string chars = decode_lossy(c.in);
        // Decoding turns ill-formed bytes into U+FFFD, which is not white space, so the code-point
        // trim must match the repaired form of the byte trim's result.
        EXPECT_EQ(encode(trim(std::u32string_view(chars))), lossy_utf8(c.out)) << c.in;
    }
}

}  // namespace
}  // namespace tomekeep_core::text
