// Argument reading, envelopes, ids, the byte cache and the diagnostics slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "byte_cache_internal.h"
#include "conventions.h"
#include "diag_slot.h"
#include "library_config.h"

namespace tomekeep_ffi {
namespace {

// Copies an answer's C string into a std::string and releases it with std::free, so each envelope
// check both reads the text and frees its buffer.
std::string take(char* text) {
    std::string out(text);
    std::free(text);
    return out;
}

// c_str refuses a null pointer with a fixed message instead of reading through it.
TEST(FfiCStr, NullIsAnError) {
    auto r = c_str(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "null string argument");
}

// A sequence cut off before its end collapses to one replacement character, while bytes whose
// continuation is refused outright give one replacement each; well-formed multibyte text passes
// through unchanged, and valid bytes after a bad sequence are kept.
TEST(FfiCStr, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98", fffd},
        {"a\xF0\x9F\x98z", "a" + fffd + "z"},
        {"\xC0\x80", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xFF", fffd},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(*c_str(c.in), c.out) << c.in;
}

// The envelope is compact JSON with sorted keys and raw non-ASCII text, with the newline escaped,
// and it writes the unsigned 64-bit maximum and a negative value exactly.
TEST(FfiEnvelope, CompactSortedRawUtf8WithEscapedNewline) {
    json v = json::object();
    v["zeta"] = 1;
    v["alpha"] = "Ünïcode\nline";
    v["big"] = std::uint64_t{18446744073709551615ull};
    v["neg"] = std::int64_t{-5};
    EXPECT_EQ(take(ok_json(v)),
              "{\"ok\":{\"alpha\":\"Ünïcode\\nline\",\"big\":18446744073709551615,"
              "\"neg\":-5,\"zeta\":1}}");
    // err_json puts the message under "error", escaping newlines and quotes the same way.
    EXPECT_EQ(take(err_json("line1\nline2 \"q\"")), "{\"error\":\"line1\\nline2 \\\"q\\\"\"}");
}

// An invalid byte inside a value becomes the replacement character in the output instead of an
// exception from the JSON library.
TEST(FfiEnvelope, InvalidUtf8InValuesIsReplacedNotThrown) {
    json v = json::array({std::string("bad\xFFtitle")});
    EXPECT_EQ(take(ok_json(v)), "{\"ok\":[\"bad\xEF\xBF\xBDtitle\"]}");
}

// ok_text writes rows straight to text, and its output must match, byte for byte, serializing the
// rows to a JSON tree and passing that to ok_json. The rows include an invalid byte, quotes, a
// backslash, an empty tag, a NaN series index and a row left almost at defaults.
TEST(FfiEnvelope, RowsWrittenAsTextMatchTheTreeEnvelope) {
    namespace models = tomekeep_core::models;
    const std::vector<models::TomekeepBook> books = {
        {.id = 7,
         .title = "bad\xFFtitle \"q\"",
         .author = "A\\B",
         .path = "/p",
         .has_cover = true,
         .series = "S",
         .series_index = 1.1f,
         .tags = {"x", ""},
         .timestamp = "ts"},
        {.id = -1, .series_index = std::numeric_limits<float>::quiet_NaN()}};
    // release hands over the char buffer that take then frees.
    EXPECT_EQ(take(ok_text(books).release()), take(ok_json(models::serialize(books))));
    // An empty row list is still an array under "ok".
    EXPECT_EQ(take(ok_text(std::vector<models::TagSummary>{}).release()), "{\"ok\":[]}");
    const models::BookDetail detail{.id = 5, .title = "T\n", .series_index = 2.0f};
    EXPECT_EQ(take(ok_text(detail).release()), take(ok_json(models::serialize(detail))));
}

// A parse error keeps the JSON library's description after the given prefix. It drops both the
// input text and the exception's name, so a cut-off configuration never echoes its password
// member.
TEST(FfiParseJson, ErrorKeepsDescriptionButNotTheInput) {
    auto r = parse_json("{\"pass\":\"hunter2", "bad config json: ");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("bad config json: parse error at line 1")) << r.error();
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();

    // Empty input is a parse error too, reported with the prefix it was given.
    auto empty = parse_json("", "bad params json: ");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("bad params json: ")) << empty.error();
}

// A non-object configuration, or a member of the wrong type, reads as false or as empty text. A
// number 1, a boolean true, the text "true" and "1 " with a trailing space all fail to set a flag,
// while the text "1" sets it.
TEST(FfiMembers, WrongShapesReadAsDefaults) {
    const json cfgs[] = {json::parse("[]"), json::parse("5"), json::parse("null"),
                         json::parse(R"({"fresh":1,"diag":true,"source":["local"]})"),
                         json::parse(R"({"fresh":"true","diag":"1 "})")};
    for (const json& cfg : cfgs) {
        EXPECT_FALSE(fresh_flag(cfg)) << cfg;
        EXPECT_FALSE(diag_flag(cfg)) << cfg;
        EXPECT_EQ(string_member(cfg, "source"), "") << cfg;
    }
    EXPECT_TRUE(fresh_flag(json::parse(R"({"fresh":"1"})")));
    EXPECT_TRUE(diag_flag(json::parse(R"({"diag":"1"})")));
}

// local_dir that is missing, empty or not text gives one refusal. "Local" with a capital falls
// through to SMB with an empty host, and a non-object configuration also yields an SMB source
// rather than an error.
TEST(FfiFileSourceFromConfig, LocalSmbAndTheMissingFolder) {
    auto local = file_source(json::parse(R"({"source":"local","local_dir":"/lib"})"));
    ASSERT_TRUE(local);
    ASSERT_TRUE(local->is_local());
    EXPECT_EQ(local->as_local()->root, "/lib");

    for (const char* text : {R"({"source":"local"})", R"({"source":"local","local_dir":""})",
                             R"({"source":"local","local_dir":7})"}) {
        auto r = file_source(json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), "not configured: no local library folder");
    }

    // The remote_dir "/Lib/" loses its leading slash in db_path, and the database name is appended
    // after it.
    auto smb = file_source(json::parse(
        R"({"source":"smb","host":"h","share":"s","remote_dir":"/Lib/","user":"u","pass":"p","domain":"d"})"));
    ASSERT_TRUE(smb);
    ASSERT_NE(smb->as_smb(), nullptr);
    EXPECT_EQ(smb->as_smb()->location.db_path, "Lib/metadata.db");
    EXPECT_EQ(smb->as_smb()->conn.pass, "p");

    auto capital = file_source(json::parse(R"({"source":"Local","local_dir":"/lib"})"));
    ASSERT_TRUE(capital);
    ASSERT_NE(capital->as_smb(), nullptr);
    EXPECT_EQ(capital->as_smb()->location.host, "");
    EXPECT_TRUE(file_source(json::parse("[]")).has_value());
}

// Because cache_key drops fresh and diag and rewrites the rest as compact sorted JSON, member
// order and blanks between tokens do not change the key, but a different password does.
TEST(FfiCacheKey, IgnoresFlagsOrderAndBlanksButNotThePassword) {
    const std::string base = cache_key(json::parse(R"({"host":"h","pass":"a"})"));
    EXPECT_EQ(cache_key(json::parse(R"({ "pass" : "a", "fresh":"1", "host":"h","diag":"1"})")),
              base);
    EXPECT_NE(cache_key(json::parse(R"({"host":"h","pass":"b"})")), base);
    EXPECT_EQ(base, R"({"host":"h","pass":"a"})");
}

// parse_id takes one optional sign and ASCII digits across the whole int64 range. It refuses
// overflow, empty text, a lone or doubled sign, surrounding spaces, trailing letters and a hex
// prefix.
TEST(FfiParseId, Table) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    } cases[] = {
        {"5", 5},
        {"+5", 5},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5a", std::nullopt},
        {"+-5", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA5", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const Case& c : cases) EXPECT_EQ(parse_id(c.text), c.id) << "'" << c.text << "'";
}

// trim_white strips ASCII whitespace and the multibyte blanks at both ends, keeps an ordinary
// multibyte letter, and turns all-blank text into empty text.
TEST(FfiTrimWhite, AsciiAndUnicodeBlanks) {
    EXPECT_EQ(trim_white("  a b \t\n"), "a b");
    EXPECT_EQ(trim_white("\xC2\xA0x\xE3\x80\x80"), "x");
    EXPECT_EQ(trim_white("   "), "");
    EXPECT_EQ(trim_white("\xC3\xA9"), "\xC3\xA9");
}

// With the clock replaced, an entry answers up to 59,999 ms after it is stored and misses at
// exactly 60,000 ms. A later store under the same key starts a new entry with its new bytes;
// passing nullptr at the end undoes the replacement.
TEST(FfiByteCache, HitUpTo59SecondsThenMissAndStoreRenews) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    set_cache_clock([&] { return now; });
    auto bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    cache_store("k", bytes);
    now += std::chrono::milliseconds(59'999);
    ASSERT_NE(cache_lookup("k"), nullptr);
    EXPECT_EQ(*cache_lookup("k"), *bytes);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(cache_lookup("k"), nullptr);
    EXPECT_EQ(cache_lookup("other"), nullptr);

    cache_store("k", std::make_shared<const Bytes>(Bytes{9}));
    ASSERT_NE(cache_lookup("k"), nullptr);
    EXPECT_EQ(*cache_lookup("k"), Bytes{9});
    set_cache_clock(nullptr);
}

// The slot reads as an empty object until stash_diag, and patch_query_ms before that changes
// nothing. Afterwards patch_query_ms sets query_ms even from another thread, but it leaves a
// stashed record that is not an object untouched.
TEST(FfiDiagSlot, EmptyUntilStashedThenPatchedByAnyThread) {
    EXPECT_EQ(last_diag_value(), json::object());
    patch_query_ms(5);
    EXPECT_EQ(last_diag_value(), json::object());

    stash_diag(json{{"cached", false}, {"query_ms", 0}});
    std::thread([] { patch_query_ms(42); }).join();
    EXPECT_EQ(last_diag_value(), (json{{"cached", false}, {"query_ms", 42}}));

    stash_diag(json::array());
    patch_query_ms(7);
    EXPECT_EQ(last_diag_value(), json::array());
}

}  // namespace
}  // namespace tomekeep_ffi
