/*
 * Table-driven tests of parse_integer for a signed and an unsigned target. Each row pairs an input
 * text with the optional value it must yield, and a mismatch prints the text that caused it. The
 * boundary rows sit just inside and just outside each type's range.
 */
#include "text/numbers.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace tomekeep_core::text {
namespace {

// One row of a table; want is nullopt where the text must be refused.
template <typename T>
struct Case {
    const char* text;
    std::optional<T> want;
};

TEST(ParseInteger, SignedTakesEitherSignAndTheWholeRange) {
    const Case<std::int32_t> cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-0", 0},
        {"-12", -12},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"1-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1x", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) EXPECT_EQ(parse_integer<std::int32_t>(c.text), c.want) << c.text;
    // The 64-bit minimum exercises the negative-side accumulation, because its magnitude is one
    // more than the maximum and could not be built on the positive side.
    EXPECT_EQ(parse_integer<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_integer<std::int64_t>("9223372036854775808"), std::nullopt);
}

TEST(ParseInteger, UnsignedTakesPlusButNoMinus) {
    const Case<std::uint64_t> cases[] = {
        {"0", 0u},
        {"+42", 42u},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_integer<std::uint64_t>(c.text), c.want) << c.text;
    // A small type makes the overflow check easy to trace: for "256", value is 25 before the last
    // digit and (255 - 6) / 10 is 24, so 25 > 24 refuses it, while "255" gives (255 - 5) / 10 = 25
    // and passes.
    EXPECT_EQ(parse_integer<std::uint8_t>("255"), 255u);
    EXPECT_EQ(parse_integer<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace tomekeep_core::text
