// The library exports against generated local libraries: arguments, routing, orders,
// errors, the byte cache, the diagnostics record, covers and the guard.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "byte_cache_internal.h"
#include "diag_slot.h"
#include "guard_internal.h"
#include "open_db_internal.h"
#include "test_support.h"
#include "tomekeep_version.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tomekeep_core::fetch::FetchOutcome;
using tomekeep_core::models::TomekeepDbError;

class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = home_dir_.str();
        lib_ = lib_dir_.str();
        make_library(lib_, sample_description());
        cfg_ = local_cfg(lib_);
    }
    // The hooks reset here are set through free functions rather than on the fixture, so they
    // outlive a test; restoring each default keeps a stalled fetch, a short attempt limit, a fake
    // clock or a fault hook from reaching the next test.
    void TearDown() override {
        tomekeep_ffi::set_cached_fetch(nullptr);
        tomekeep_ffi::set_attempt_limit(tomekeep_ffi::kAttemptLimit);
        tomekeep_ffi::set_cache_clock(nullptr);
        tomekeep_ffi::set_fault_hook(nullptr);
    }

    // Unwraps the "ok" member of an envelope; on an error envelope it records a failure and
    // returns a null value, so a later at() in the test fails instead of passing silently.
    json ok(char* envelope) {
        json j = take_json(envelope);
        EXPECT_TRUE(j.contains("ok")) << j;
        return j.value("ok", json());
    }
    // The error counterpart of ok(): an envelope without "error" is a failure and yields an empty
    // string.
    std::string error(char* envelope) {
        json j = take_json(envelope);
        EXPECT_TRUE(j.contains("error")) << j;
        return j.value("error", std::string());
    }
    // Finds an id by display name through an unsorted, unflagged browse; -1 plus a recorded
    // failure when the name is absent.
    std::int64_t id_named(const char* mode, const std::string& name) {
        for (const json& row : ok(tomekeep_browse(cfg_.c_str(), mode, false, false)))
            if (row.at("name") == name) return row.at("id").get<std::int64_t>();
        ADD_FAILURE() << "no " << name << " in " << mode;
        return -1;
    }
    // Returns an empty path for an unknown id, which tomekeep_cover answers with no bytes, as
    // CoversScaledFittingAndMissing checks.
    std::string book_path(std::int64_t id) {
        for (const json& row : ok(tomekeep_fetch_books(cfg_.c_str(), "", false, false, false)))
            if (row.at("id") == id) return row.at("path").get<std::string>();
        return {};
    }

    const PrivateHome home_dir_;
    const OpenFolder lib_dir_{"ffi-lib"};
    std::string home_, lib_, cfg_;
};

TEST_F(Exports, VersionAndEmptyDiagnostics) {
    EXPECT_EQ(take(tomekeep_version()), R"({"ok":{"version":")" TOMEKEEP_VERSION R"("}})");
    EXPECT_EQ(take(tomekeep_last_diag()), R"({"ok":{}})");
    // Null pointers and zero lengths must be accepted by both release functions without effect.
    tomekeep_string_free(nullptr);
    tomekeep_bytes_free(nullptr, 0);
    tomekeep_bytes_free(nullptr, 5);
    // A static byte was never handed out by the library, so freeing it with length 0 would crash
    // if the zero length did not stop the release.
    static const std::uint8_t byte = 1;
    tomekeep_bytes_free(&byte, 0);  // a zero length releases nothing
}

// Null checks come before config parsing: "{" with a null mode still gives the null-argument
// envelope, not "bad config json". A missing, non-string or empty local_dir all read as
// unconfigured, and browse modes match exactly, so a capital letter or a trailing space is an
// unknown mode.
TEST_F(Exports, BadInputGetsItsEnvelope) {
    const char* cfg = cfg_.c_str();
    const std::string null_arg = R"({"error":"null string argument"})";
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {take(tomekeep_browse(nullptr, "authors", false, false)), null_arg},
        {take(tomekeep_browse(cfg, nullptr, false, false)), null_arg},
        {take(tomekeep_browse("{", nullptr, false, false)), null_arg},
        {take(tomekeep_search("{", nullptr)), null_arg},
        {take(tomekeep_search(nullptr, "{}")), null_arg},
        {take(tomekeep_fetch_books(nullptr, nullptr, false, false, false)), null_arg},
        {take(tomekeep_detail(nullptr, 1)), null_arg},
        {take(tomekeep_open_count(nullptr)), null_arg},
        {take(tomekeep_metadata_stale(nullptr)), null_arg},
        {take(tomekeep_open_count(R"({"source":"local"})")),
         R"({"error":"not configured: no local library folder"})"},
        {take(tomekeep_open_count(R"({"source":"local","local_dir":5})")),
         R"({"error":"not configured: no local library folder"})"},
        {take(tomekeep_metadata_stale(R"({"source":"local","local_dir":""})")),
         R"({"error":"not configured: no local library folder"})"},
        {take(tomekeep_browse(R"({"source":"local"})", "Authors", false, false)),
         R"({"error":"not configured: no local library folder"})"},
        {take(tomekeep_browse(cfg, "Authors", false, false)),
         R"({"error":"unknown browse mode: Authors"})"},
        {take(tomekeep_browse(cfg, "authors ", false, false)),
         R"({"error":"unknown browse mode: authors "})"},
        {take(tomekeep_browse(cfg, "tag_series:  \t", false, false)),
         R"({"error":"missing tag name"})"},
        {take(tomekeep_detail(cfg, 999)), R"({"error":"unknown book id: 999"})"},
        {take(tomekeep_detail(cfg, -7)), R"({"error":"unknown book id: -7"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

    // A malformed config yields a "bad config json: " prefix, but the message must never echo the
    // input, here a password fragment cut off mid-string.
    for (char* envelope : {tomekeep_fetch_books("{\"pass\":\"hunter2", "", false, false, false),
                           tomekeep_open_count(""), tomekeep_metadata_stale("{,}")}) {
        const std::string e = error(envelope);
        EXPECT_TRUE(e.starts_with("bad config json: ")) << e;
        EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
    }
    // Malformed params get their own prefix, distinct from a malformed config.
    EXPECT_TRUE(error(tomekeep_search(cfg, "{\"query\":")).starts_with("bad params json: "));

    // Shapes the reader does not expect fall back to defaults, never to a panic.
    for (const char* odd :
         {"[]", "null", "5", R"({"source":["local"]})", R"({"source":"Local","local_dir":"/x"})"}) {
        // An array, null, a number, a non-string source and a capitalised source each produce some
        // ordinary error rather than the panic envelope.
        const std::string e = error(tomekeep_open_count(odd));
        EXPECT_NE(e, "internal panic") << odd;
        EXPECT_FALSE(e.empty()) << odd;
    }
}

// A 0xFF byte in local_dir is replaced by U+FFFD (bytes EF BF BD) when echoed in the error, and a
// lone 0xC3 lead byte as a filter is accepted and simply matches no book.
TEST_F(Exports, TextArgumentsWithInvalidUtf8AreReadNotRejected) {
    const std::string cfg = R"({"source":"local","local_dir":")" + lib_ + "\xFF\"}";
    const std::string e = error(tomekeep_open_count(cfg.c_str()));
    EXPECT_NE(e.find(lib_ + "\xEF\xBF\xBD"), std::string::npos) << e;
    EXPECT_EQ(take_json(tomekeep_fetch_books(cfg_.c_str(), "\xC3", false, false, false)),
              json::parse(R"({"ok":[]})"));
}

// Expected id orders over the five sample books: desc reverses the title order; by_date sorts
// newest first and, when set with by_author, wins (rows four and six agree); desc with by_date
// gives oldest first. A null filter behaves like an empty one.
TEST_F(Exports, BookListOrdersAndFilter) {
    struct Case {
        const char* filter;
        bool desc, by_author, by_date;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"", false, false, false, {3, 5, 4, 1, 2}},
        {"", true, false, false, {2, 1, 4, 5, 3}},
        {"", false, true, false, {4, 1, 2, 5, 3}},
        {"", false, false, true, {2, 4, 1, 5, 3}},  // newest first
        {"", true, false, true, {3, 5, 1, 4, 2}},
        {"", false, true, true, {2, 4, 1, 5, 3}},  // the date wins over the author
        {"ALPHA", false, false, false, {4, 1}},
        {nullptr, false, false, false, {3, 5, 4, 1, 2}},
    };
    for (const Case& c : cases) {
        const json rows =
            ok(tomekeep_fetch_books(cfg_.c_str(), c.filter, c.desc, c.by_author, c.by_date));
        EXPECT_EQ(ids_of(rows), c.ids)
            << (c.filter ? c.filter : "NULL") << c.desc << c.by_author << c.by_date;
    }
    const json rows = ok(tomekeep_fetch_books(cfg_.c_str(), "", false, false, false));
    // The title starting with a non-ASCII letter sorts after every ASCII title, landing at index
    // 4.
    EXPECT_EQ(rows.at(4).at("title"), "Ångström Études");
    // A book path is the library folder, then the author folder, then "Title (id)".
    EXPECT_EQ(rows.at(0).at("path"), lib_ + "/Cat Gamma/Apple Orchard (3)");
    EXPECT_EQ(take(tomekeep_open_count(cfg_.c_str())), R"({"ok":{"books":5}})");
}

// With the desc flag the first author is the one that was last in ascending order, and tags honour
// the same flag.
TEST_F(Exports, BrowseModesAndFlags) {
    const json authors = ok(tomekeep_browse(cfg_.c_str(), "authors", false, false));
    ASSERT_EQ(authors.size(), 4u);
    EXPECT_EQ(authors.at(0).at("name"), "Ann Alpha");
    EXPECT_EQ(ok(tomekeep_browse(cfg_.c_str(), "authors", true, false)).at(0).at("name"),
              "Cat Gamma");
    EXPECT_EQ(ok(tomekeep_browse(cfg_.c_str(), "tags", true, false)).at(0).at("name"), "physics");

    const std::int64_t ann = id_named("authors", "Ann Alpha");
    const std::int64_t saga = id_named("series", "Saga");
    const std::string a = std::to_string(ann), s = std::to_string(saga);
    struct Case {
        std::string what;
        bool desc, alt;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"author_books:" + a, false, false, {4, 1}},
        {"author_books:+" + a, true, true, {4, 1}},
        {"author_books:-" + a, false, false, {}},
        {"series_books:" + s, false, false, {1, 2}},
        {"series_books:" + s, true, false, {2, 1}},
        {"series_books:" + s, true, true, {2, 1}},  // by series index, desc ignored
        {"series_books:" + s, false, true, {2, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids_of(ok(tomekeep_browse(cfg_.c_str(), c.what.c_str(), c.desc, c.alt))), c.ids)
            << c.what << c.desc << c.alt;

    // The tag name is trimmed before matching, and an unknown tag gives an empty array, not an
    // error.
    const json tagged = ok(tomekeep_browse(cfg_.c_str(), "tag_series: BIG CATS ", false, false));
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(tagged.at(0).at("name"), "Saga");
    EXPECT_EQ(ok(tomekeep_browse(cfg_.c_str(), "tag_series:nope", false, false)), json::array());
}

// An id must be optional sign plus decimal digits only: no blanks, trailing letters or hex prefix.
// 9223372036854775808 is one past the int64 maximum and is rejected, while -9223372036854775808
// fits, parses and just matches no series.
TEST_F(Exports, IdTexts) {
    struct Case {
        const char* what;
        const char* error;
    } cases[] = {
        {"author_books:", "bad author id"},
        {"author_books:-", "bad author id"},
        {"author_books: 1", "bad author id"},
        {"author_books:1a", "bad author id"},
        {"author_books:1 ", "bad author id"},
        {"series_books:+", "bad series id"},
        {"series_books:9223372036854775808", "bad series id"},
        {"series_books:0x1", "bad series id"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error(tomekeep_browse(cfg_.c_str(), c.what, false, false)), c.error) << c.what;
    EXPECT_EQ(ok(tomekeep_browse(cfg_.c_str(), "series_books:-9223372036854775808", false, false)),
              json::array());
}

// Params read leniently: an array counts as an empty object, and a non-boolean sort_descending is
// ignored, so the result equals the unsorted call.
TEST_F(Exports, SearchParamsReadLeniently) {
    EXPECT_EQ(ok(tomekeep_search(cfg_.c_str(), "[]")), ok(tomekeep_search(cfg_.c_str(), "{}")));
    EXPECT_EQ(ids_of(ok(tomekeep_search(cfg_.c_str(), R"({"title":"a","sort_descending":"yes"})"))),
              ids_of(ok(tomekeep_search(cfg_.c_str(), R"({"title":"a"})"))));
    // A boolean true reverses the order, putting book 2 first.
    const json desc = ok(tomekeep_search(cfg_.c_str(), R"({"sort_descending":true})"));
    EXPECT_EQ(desc.at(0).at("id"), 2);
    EXPECT_EQ(
        ids_of(ok(tomekeep_search(cfg_.c_str(), R"({"query":"publisher:pub","expand_tag":true})"))),
        std::vector<std::int64_t>{5});
}

// Publisher and comments come back as plain text containing '&'.
TEST_F(Exports, DetailAndItsQueryTime) {
    const json d = ok(tomekeep_detail(cfg_.c_str(), 5));
    EXPECT_EQ(d.at("title"), "Daybreak");
    EXPECT_EQ(d.at("publisher"), "Pub & Co");
    EXPECT_EQ(d.at("comments"), "Line one & two");

    const std::string diag = local_cfg(lib_, R"("diag":"1")");
    ok(tomekeep_open_count(diag.c_str()));
    json record = ok(tomekeep_last_diag());
    // The planted record stands in as the previous diagnostics; the next query must replace
    // query_ms even though its config has no "diag" and the query fails.
    record["query_ms"] = 123456;  // a marker the next query must overwrite
    tomekeep_ffi::stash_diag(record);
    EXPECT_EQ(error(tomekeep_detail(cfg_.c_str(), 4242)), "unknown book id: 4242");
    EXPECT_NE(ok(tomekeep_last_diag()).at("query_ms"), 123456);
}

// On a cache miss, the record has 23 keys, one attempt, the size of metadata.db in bytes and
// fetch2_ms 0 because no second attempt ran.
TEST_F(Exports, DiagnosticsOfMissAndHit) {
    const std::string diag = local_cfg(lib_, R"("diag":"1")");
    ok(tomekeep_open_count(diag.c_str()));
    const json miss = ok(tomekeep_last_diag());
    EXPECT_EQ(miss.size(), 23u) << miss;
    EXPECT_EQ(miss.at("attempts"), 1);
    EXPECT_EQ(miss.at("cached"), false);
    EXPECT_EQ(miss.at("pooled"), "n/a");
    EXPECT_EQ(miss.at("bytes"), fs::file_size(fs::path(lib_) / "metadata.db"));
    EXPECT_EQ(miss.at("fetch2_ms"), 0);

    // The identical config now hits the byte cache: zero attempts, cached true and the same byte
    // count.
    ok(tomekeep_open_count(diag.c_str()));
    const json hit = ok(tomekeep_last_diag());
    EXPECT_EQ(hit.size(), 23u);
    EXPECT_EQ(hit.at("attempts"), 0);
    EXPECT_EQ(hit.at("cached"), true);
    EXPECT_EQ(hit.at("fetch1_pooled"), "n/a");
    EXPECT_EQ(hit.at("bytes"), miss.at("bytes"));
    // Keys come out sorted: "attempts" before "bytes" before "cached".
    const std::string text = take(tomekeep_last_diag());
    EXPECT_LT(text.find("\"attempts\""), text.find("\"bytes\""));
    EXPECT_LT(text.find("\"bytes\""), text.find("\"cached\""));
}

// The cache key ignores member order, "diag" and a non-string "fresh", so after the library grows
// to six books those configs still see the cached five. A different "pass" is a different key and
// loads six. Only the string "1" forces a reload ("true" does not), and that reload also renews
// the entry the plain config uses.
TEST_F(Exports, ByteCacheKeysFreshnessAndRenewal) {
    auto count = [&](const std::string& cfg) {
        return ok(tomekeep_open_count(cfg.c_str())).at("books").get<int>();
    };
    EXPECT_EQ(count(cfg_), 5);
    json six = sample_description();
    six["books"].push_back(json{{"id", 6}, {"title", "Sixth"}});
    make_library(lib_, six);

    EXPECT_EQ(count(cfg_), 5);
    const std::string reordered =
        json{{"local_dir", lib_}, {"source", "local"}, {"diag", "1"}, {"fresh", 1}}.dump();
    EXPECT_EQ(count(reordered), 5);  // member order, "diag" and a non-string "fresh" share it
    EXPECT_EQ(ok(tomekeep_last_diag()).at("cached"), true);
    EXPECT_EQ(count(local_cfg(lib_, R"("pass":"new")")), 6);
    EXPECT_EQ(count(local_cfg(lib_, R"("fresh":"true")")), 5);
    EXPECT_EQ(count(local_cfg(lib_, R"("fresh":"1")")), 6);
    EXPECT_EQ(count(cfg_), 6);  // the fresh load renewed the entry
}

TEST_F(Exports, ByteCacheExpiresAfter59WholeSeconds) {
    // The fake clock starts at 1,000,000 ms. It sits in a shared atomic because the hook lambda
    // holds a copy until TearDown clears it.
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    tomekeep_ffi::set_cache_clock([now] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    });
    auto count = [&] { return ok(tomekeep_open_count(cfg_.c_str())).at("books").get<int>(); };
    // Worked timing: the entry loaded at 1,000,000 still answers 5 at 1,059,999 (59,999 ms old).
    // One millisecond later, at 60,000 ms, it is dropped and the new library's 6 is read.
    EXPECT_EQ(count(), 5);
    json six = sample_description();
    six["books"].push_back(json{{"id", 6}, {"title", "Sixth"}});
    make_library(lib_, six);
    *now += 59'999;
    EXPECT_EQ(count(), 5);
    *now += 1;
    EXPECT_EQ(count(), 6);
}

// The cache stores bytes, not open results: after junk bytes fail to open once, restoring a valid
// database still replays the same error from the cached junk.
TEST_F(Exports, BytesThatFailToOpenAreCachedToo) {
    std::ofstream(fs::path(lib_) / "metadata.db", std::ios::trunc) << "not a database at all";
    const std::string first = error(tomekeep_open_count(cfg_.c_str()));
    EXPECT_TRUE(first.starts_with("Calibre database unreadable: ")) << first;
    make_library(lib_, sample_description());
    EXPECT_EQ(error(tomekeep_open_count(cfg_.c_str())), first);
}

// A cached fetch that never answers until it is abandoned.
FetchOutcome stall(const tomekeep_ffi::FileSource&, bool, tomekeep_ffi::SharedFetchDiag&,
                   std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    // This result is never what callers see; once the attempt limit abandons the fetch, they
    // report the time-out text instead.
    return {std::unexpected(TomekeepDbError::message("late")), {}, {}};
}

// Each attempt is cut off at 150 ms; after two time-outs the error is the fixed "Could not reach"
// text. With "diag" a bracketed summary is appended, and both fetch times are at least the limit.
TEST_F(Exports, TwoTimeOutsGiveTheTimeOutMessage) {
    tomekeep_ffi::set_attempt_limit(150ms);
    tomekeep_ffi::set_cached_fetch(stall);
    EXPECT_EQ(error(tomekeep_open_count(local_cfg(lib_, R"("fresh":"1")").c_str())),
              "Could not reach the Calibre library (timed out reading metadata.db - check "
              "host/share/path)");
    const std::string e =
        error(tomekeep_open_count(local_cfg(lib_, R"("fresh":"1","diag":"1")").c_str()));
    EXPECT_TRUE(
        e.starts_with("Could not reach the Calibre library (timed out reading "
                      "metadata.db - check host/share/path) [diag attempts=2 fetch1_ms="))
        << e;
    EXPECT_NE(e.find(" pooled=n/a connect_ms=0 read_ms=0]"), std::string::npos) << e;
    const json d = ok(tomekeep_last_diag());
    EXPECT_EQ(d.at("attempts"), 2);
    EXPECT_GE(d.at("fetch1_ms").get<std::uint64_t>(), 150u);
    EXPECT_GE(d.at("fetch2_ms").get<std::uint64_t>(), 150u);
    // Without "fresh" and without a saved copy the answer is the same.
    EXPECT_TRUE(error(tomekeep_open_count(cfg_.c_str())).starts_with("Could not reach"));
}

// With a saved local copy in the data folder, a time-out falls back to it after one attempt, not
// two; the copy is reported stale, with zero copy time and zero age.
TEST_F(Exports, TimeOutFallsBackToAPlantedLocalCopy) {
    const fs::path copy = core_data_dir(home_) / "local-metadata.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fs::path(lib_) / "metadata.db", copy);
    tomekeep_ffi::set_attempt_limit(150ms);
    tomekeep_ffi::set_cached_fetch(stall);
    const std::string diag = local_cfg(lib_, R"("diag":"1")");
    EXPECT_EQ(ok(tomekeep_fetch_books(diag.c_str(), "", false, false, false)).size(), 5u);
    const json d = ok(tomekeep_last_diag());
    EXPECT_EQ(d.at("attempts"), 1);
    EXPECT_EQ(d.at("copy_stale"), true);
    EXPECT_EQ(d.at("copy_hit"), false);
    EXPECT_EQ(d.at("copy_ms"), 0);
    EXPECT_EQ(d.at("copy_age_secs"), 0);
    // The copy's bytes were cached like any success.
    tomekeep_ffi::set_cached_fetch(nullptr);
    EXPECT_EQ(ok(tomekeep_open_count(diag.c_str())).at("books"), 5);
    EXPECT_EQ(ok(tomekeep_last_diag()).at("cached"), true);
}

// When time runs out on an SMB library, the saved copy answers only for the library it was
// read from, and only when it is what was stored.
TEST_F(Exports, TimeOutFallsBackOnlyToTheLibrarysOwnSoundCopy) {
    namespace fetch = tomekeep_core::fetch;
    // Each call below passes a distinct "key", so no two configs are the same text.
    const auto smb_cfg = [](const std::string& share, const std::string& dir,
                            const std::string& key) {
        return json{{"source", "smb"}, {"local_dir", ""},   {"host", "nas"},
                    {"share", share},  {"remote_dir", dir}, {"user", "u"},
                    {"pass", "p"},     {"domain", ""},      {"key", key}}
            .dump();
    };
    const std::string db = tomekeep_testing::read_file(fs::path(lib_) / "metadata.db");
    const fetch::DbBytes bytes(db.begin(), db.end());
    const auto library =
        tomekeep_ffi::FileSource::smb_with_creds("nas", "books", "Calibre", "u", "p", "");
    const fs::path copy = fetch::metadata_copy_path(library);
    // Stores the database bytes as the copy for share "books", folder "Calibre", along with a
    // stamp holding their size and their origin (that location plus the bytes).
    ASSERT_TRUE(fetch::store_copy(copy, bytes));
    ASSERT_TRUE(fetch::store_stamp(fetch::metadata_stamp_path(), fetch::DbStamp{bytes.size(), 1},
                                   fetch::CopyOrigin::of(library.as_smb()->location, bytes)));
    tomekeep_ffi::set_attempt_limit(150ms);
    tomekeep_ffi::set_cached_fetch(stall);

    const std::string timed_out =
        "Could not reach the Calibre library (timed out reading metadata.db - check "
        "host/share/path)";
    // Only the matching share and folder are answered from the copy; a different folder or share
    // gets the plain time-out text.
    EXPECT_EQ(ok(tomekeep_open_count(smb_cfg("books", "Calibre", "1").c_str())).at("books"), 5);
    EXPECT_EQ(error(tomekeep_open_count(smb_cfg("books", "Other", "2").c_str())), timed_out);
    EXPECT_EQ(error(tomekeep_open_count(smb_cfg("media", "Calibre", "3").c_str())), timed_out);

    // One byte changed in the middle: the copy may still open, but it is not what was stored.
    std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(static_cast<std::streamoff>(db.size() / 2))
        << static_cast<char>(~db[db.size() / 2]);
    // Once the copy's bytes differ from what the stamp recorded, the error names the copy's path
    // and still ends with the time-out text.
    const std::string damaged = "The saved copy of the Calibre database (" + copy.string() +
                                ") is damaged, and the library could not be read to replace it.\n" +
                                timed_out;
    EXPECT_EQ(error(tomekeep_open_count(smb_cfg("books", "Calibre", "4").c_str())), damaged);

    // Without its stamp file nothing tells whose copy it is, nor checks it, for any library.
    fs::remove(fetch::metadata_stamp_path());
    EXPECT_EQ(error(tomekeep_open_count(smb_cfg("books", "Calibre", "5").c_str())), damaged);
    EXPECT_EQ(error(tomekeep_open_count(smb_cfg("books", "Other", "6").c_str())), damaged);
}

// A second attempt follows only when the error contains lower-case "timed out". That case is
// rewritten to the fixed message; other texts, including "Timed Out", pass through after one call.
// Statics let the captureless lambda reach the counter and the text.
TEST_F(Exports, SecondAttemptOnlyAfterATimedOutText) {
    static std::atomic<int> calls{0};
    static std::string text;
    tomekeep_ffi::set_cached_fetch(
        [](const tomekeep_ffi::FileSource&, bool, tomekeep_ffi::SharedFetchDiag&, std::stop_token) {
            ++calls;
            return FetchOutcome{std::unexpected(TomekeepDbError::message(text)), {}, {}};
        });
    struct Case {
        std::string error;
        int calls;
        std::string answer;
    } cases[] = {
        {"Calibre database not found at x.\nCheck", 1, "Calibre database not found at x.\nCheck"},
        {"read chunk 3: timed out", 2,
         "Could not reach the Calibre library (timed out reading metadata.db - check "
         "host/share/path)"},
        {"Timed Out", 1, "Timed Out"}};
    for (const Case& c : cases) {
        calls = 0;
        text = c.error;
        EXPECT_EQ(error(tomekeep_open_count(cfg_.c_str())), c.answer);
        EXPECT_EQ(calls.load(), c.calls) << c.error;
    }
    // Failures were not cached: the next load fetches again.
    calls = 0;
    // A failed load left no cache entry, so this call reaches the fetch again: exactly one call.
    error(tomekeep_open_count(cfg_.c_str()));
    EXPECT_EQ(calls.load(), 1);
}

// Decodes with libvips just to read the dimensions; bytes it cannot decode give {0, 0}, and the
// image reference is released after reading.
std::pair<int, int> image_size(const std::vector<std::uint8_t>& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (image == nullptr) return {0, 0};
    std::pair<int, int> size{vips_image_get_width(image), vips_image_get_height(image)};
    g_object_unref(image);
    return size;
}

TEST_F(Exports, CoversScaledFittingAndMissing) {
    const std::string big = book_path(1), png = book_path(2), epub = book_path(3),
                      none = book_path(4);
    const auto stored_png = [&] {
        std::ifstream in(png + "/cover.jpg", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();

    // The stored 1000x1500 cover is fitted into 187x240, keeping its aspect: the factor is
    // min(187/1000, 240/1500) = min(0.187, 0.16) = 0.16, giving 160x240, re-encoded as JPEG
    // (leading bytes FF D8).
    const auto scaled = take_bytes(tomekeep_cover(cfg_.c_str(), big.c_str(), 187, 240));
    ASSERT_GT(scaled.size(), 3u);
    EXPECT_EQ(scaled[0], 0xFF);
    EXPECT_EQ(scaled[1], 0xD8);  // JPEG
    EXPECT_EQ(image_size(scaled), std::make_pair(160, 240));

    // This cover comes back byte for byte as stored, not re-encoded. A width of 0 disables scaling
    // and returns the full 1000x1500.
    EXPECT_EQ(take_bytes(tomekeep_cover(cfg_.c_str(), png.c_str(), 187, 240)), stored_png);
    EXPECT_EQ(image_size(take_bytes(tomekeep_cover(cfg_.c_str(), big.c_str(), 0, 240))),
              std::make_pair(1000, 1500));
    EXPECT_EQ(image_size(take_bytes(tomekeep_cover(cfg_.c_str(), epub.c_str(), 187, 240))),
              std::make_pair(160, 240));

    // A book without a cover, an empty or null path, a null, malformed or unconfigured config each
    // return null data with zero length.
    for (TomekeepBytes b : {tomekeep_cover(cfg_.c_str(), none.c_str(), 187, 240),
                            tomekeep_cover(cfg_.c_str(), "", 187, 240),
                            tomekeep_cover(nullptr, big.c_str(), 187, 240),
                            tomekeep_cover(cfg_.c_str(), nullptr, 187, 240),
                            tomekeep_cover("{", big.c_str(), 187, 240),
                            tomekeep_cover(R"({"source":"local"})", big.c_str(), 187, 240)}) {
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.len, 0u);
    }
}

// A local library reports zero staleness with empty stamps, even for a folder that does not exist,
// and creates no saved copy file for a network library.
TEST_F(Exports, LocalLibraryIsNeverStale) {
    EXPECT_EQ(take(tomekeep_metadata_stale(cfg_.c_str())),
              R"({"ok":{"recorded":"","stale":0,"stamp":""}})");
    EXPECT_EQ(take(tomekeep_metadata_stale(R"({"source":"local","local_dir":"/no/such"})")),
              R"({"ok":{"recorded":"","stale":0,"stamp":""}})");
    EXPECT_FALSE(fs::exists(core_data_dir(home_) / "smb-metadata.db"));
}

void explode(const char*) { throw std::runtime_error("injected"); }

// While the fault hook throws, the guarded exports return the panic envelope or empty bytes;
// tomekeep_version still answers. Once the hook is cleared, the same calls succeed, so the fault
// leaves no broken state behind.
TEST_F(Exports, InternalFaultIsAPanicAndTheNextCallWorks) {
    const std::string path = book_path(1);
    tomekeep_ffi::set_fault_hook(explode);
    EXPECT_EQ(take(tomekeep_detail(cfg_.c_str(), 5)), R"({"error":"internal panic"})");
    EXPECT_EQ(take(tomekeep_last_diag()), R"({"error":"internal panic"})");
    const TomekeepBytes none = tomekeep_cover(cfg_.c_str(), path.c_str(), 187, 240);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.len, 0u);
    EXPECT_EQ(take(tomekeep_version()), R"({"ok":{"version":")" TOMEKEEP_VERSION R"("}})");
    tomekeep_ffi::set_fault_hook(nullptr);
    EXPECT_EQ(ok(tomekeep_detail(cfg_.c_str(), 5)).at("id"), 5);
    EXPECT_FALSE(take_bytes(tomekeep_cover(cfg_.c_str(), path.c_str(), 187, 240)).empty());
}

// A library with no books opens normally and counts zero rather than failing.
TEST_F(Exports, EmptyLibraryCountsZero) {
    const OpenFolder empty("ffi-empty");
    make_library(empty.path(), json{{"books", json::array()}});
    EXPECT_EQ(take(tomekeep_open_count(local_cfg(empty.str()).c_str())), R"({"ok":{"books":0}})");
}

}  // namespace
