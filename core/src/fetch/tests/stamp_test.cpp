/*
 * Pins down the text form of DbStamp, two numbers joined by a colon: which strings parse, that
 * formatting and parsing round-trip, and that stamp_is_stale treats anything but a matching
 * recorded stamp as stale.
 */
#include "fetch/stamp.h"

#include <gtest/gtest.h>

namespace tomekeep_core::fetch {
namespace {

// Only white space around the whole text is trimmed, including Unicode spaces and separators in
// UTF-8. Each side takes one optional sign and ASCII digits only, and the first part cannot be
// negative. The parts must fit uint64 and int64 respectively, so the extremes parse and one step
// past them fails.
TEST(DbStampTest, ParseAcceptsOnlyTheStrictForm) {
    struct Case {
        std::string text;
        std::optional<DbStamp> expected;
    } cases[] = {
        {"  123:456 \n", DbStamp{123, 456}},
        {"123:-5", DbStamp{123, -5}},
        {"+123:+5", DbStamp{123, 5}},
        {"0:0", DbStamp{0, 0}},
        {"007:010", DbStamp{7, 10}},
        {"123:456\r\n", DbStamp{123, 456}},
        {"\xC2\xA0"
         "123:456"
         "\xE3\x80\x80",
         DbStamp{123, 456}},                           // U+00A0 ... U+3000
        {"\xE2\x80\xA8\t1:2\xC2\x85", DbStamp{1, 2}},  // U+2028, U+0085
        {"18446744073709551615:9223372036854775807", DbStamp{UINT64_MAX, INT64_MAX}},
        {"1:-9223372036854775808", DbStamp{1, INT64_MIN}},
        {"123:", std::nullopt},
        {":456", std::nullopt},
        {"-1:5", std::nullopt},  // stoull would wrap this to the maximum
        {"1:2:3", std::nullopt},
        {"123 : 456", std::nullopt},
        {"123: 456", std::nullopt},  // stoll would skip the blank
        {"123:45x", std::nullopt},   // stoll would stop at the junk
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616:0", std::nullopt},
        {"1:9223372036854775808", std::nullopt},
        {"1:-9223372036854775809", std::nullopt},
        {"++1:2", std::nullopt},
        {"+:2", std::nullopt},
        {"1:-", std::nullopt},
        {"1:+-2", std::nullopt},
        {"\xEF\xBC\x91:2", std::nullopt},  // a full-width digit is not an ASCII digit
        {"\xC2"
         "1:2",
         std::nullopt},  // a broken lead byte is not white space
        {"1:2\x80", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DbStamp::parse(c.text), c.expected);
    }
}

TEST(DbStampTest, TextFormRoundTrips) {
    // The extremes of both fields are included so that fmt prints the full unsigned and signed
    // ranges that parse accepts back.
    for (const DbStamp stamp : {DbStamp{123, 456}, DbStamp{0, -5}, DbStamp{UINT64_MAX, INT64_MIN},
                                DbStamp{1, INT64_MAX}}) {
        SCOPED_TRACE(stamp.fmt());
        EXPECT_EQ(DbStamp::parse(stamp.fmt()), stamp);
    }
    EXPECT_EQ((DbStamp{123, -5}).fmt(), "123:-5");
    EXPECT_EQ((DbStamp{18446744073709551615u, 0}).fmt(), "18446744073709551615:0");
}

// A missing record, unparsable text or a difference in either field counts as stale. The
// comparison is on parsed values, so blanks and plus signs in the recorded text still match.
TEST(DbStampTest, StaleUnlessTheRecordedTextMatches) {
    const DbStamp current{123, 456};
    struct Case {
        std::optional<std::string_view> recorded;
        bool stale;
    } cases[] = {
        {std::nullopt, true}, {"123:456", false}, {" 123:456\r\n", false}, {"+123:+456", false},
        {"123:457", true},    {"124:456", true},  {"garbage", true},       {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded.value_or("<none>"));
        EXPECT_EQ(stamp_is_stale(c.recorded, current), c.stale);
    }
}

}  // namespace
}  // namespace tomekeep_core::fetch
