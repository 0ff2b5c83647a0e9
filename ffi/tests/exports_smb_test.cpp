// The library exports against the real smbd of the test namespace (skipped without it).
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "test_support.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;

// SetUp skips before the optionals are made, so without the peers no home or share folder is
// created.
class SmbExports : public ::testing::Test {
protected:
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
        home_ = home_dir_.emplace().str();
        lib_ = lib_dir_.emplace("ffi").str();
        folder_ = lib_dir_->name();
        make_library(lib_, sample_description());
        cfg_ = cfg_with(env("TEST_SMB_PASS"));
    }
    // extra is raw JSON members spliced before the final brace: {"a":1} with "fresh":"1" becomes
    // {"a":1,"fresh":"1"}. The default host is evaluated at each call, so a test can point the
    // same library at the second smbd.
    std::string cfg_with(const std::string& pass, const std::string& extra = "",
                         const std::string& host = env("TEST_SMB_HOST")) {
        json cfg = {{"source", "smb"},
                    {"local_dir", ""},
                    {"host", host},
                    {"share", env("TEST_SMB_SHARE")},
                    {"remote_dir", "/" + folder_},
                    {"user", env("TEST_SMB_USER")},
                    {"pass", pass},
                    {"domain", env("TEST_SMB_DOMAIN")}};
        std::string text = cfg.dump();
        if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
        return text;
    }
    // A missing "ok" is recorded as a failure without stopping the test, and a null json is
    // returned.
    json ok(char* envelope) {
        json j = take_json(envelope);
        EXPECT_TRUE(j.contains("ok")) << j;
        return j.value("ok", json());
    }

    // Made once the peers are known to be there.
    std::optional<PrivateHome> home_dir_;
    std::optional<tomekeep_testing::ShareFolder> lib_dir_;
    std::string home_, lib_, folder_, cfg_;
};

TEST_F(SmbExports, LoadDiagnosticsCoverAndStaleness) {
    const std::string fresh = cfg_with(env("TEST_SMB_PASS"), R"("diag":"1","fresh":"1")");
    const json rows = ok(tomekeep_fetch_books(fresh.c_str(), "", false, false, false));
    ASSERT_EQ(ids_of(rows), (std::vector<std::int64_t>{3, 5, 4, 1, 2}));
    const std::string prefix =
        "smb://" + env("TEST_SMB_HOST") + "/" + env("TEST_SMB_SHARE") + "/" + folder_ + "/";
    EXPECT_EQ(rows.at(0).at("path"), prefix + "Cat Gamma/Apple Orchard (3)");

    const json d = ok(tomekeep_last_diag());
    // The count of diagnostic fields is pinned, so an added or dropped field shows here.
    EXPECT_EQ(d.size(), 23u);
    EXPECT_EQ(d.at("attempts"), 1);
    // A live server gives a session, so "pooled" holds a value; the frozen-server case above
    // expects "n/a".
    EXPECT_NE(d.at("pooled"), "n/a");
    // The byte count must equal the size of metadata.db in the share folder, and all chunks must
    // be done.
    EXPECT_EQ(d.at("bytes"), fs::file_size(fs::path(lib_) / "metadata.db"));
    EXPECT_EQ(d.at("copy_hit"), false);
    EXPECT_EQ(d.at("chunks_done"), d.at("chunks_total"));

    // Right after a fresh load the saved copy matches the share.
    EXPECT_EQ(ok(tomekeep_metadata_stale(cfg_.c_str())).at("stale"), 0);

    // The 1000x1500 cover comes over SMB, scaled, and lands in the core's cover cache.
    const std::string big = rows.at(3).at("path");
    TomekeepBytes cover = tomekeep_cover(cfg_.c_str(), big.c_str(), 187, 240);
    ASSERT_NE(cover.data, nullptr);
    VipsImage* image = vips_image_new_from_buffer(cover.data, cover.len, "", nullptr);
    ASSERT_NE(image, nullptr);
    // The 1000x1500 cover is fitted into 187x240: the height limits, 240/1500 = 0.16, so the width
    // is 1000 × 0.16 = 160.
    EXPECT_EQ(vips_image_get_width(image), 160);
    EXPECT_EQ(vips_image_get_height(image), 240);
    g_object_unref(image);
    // The pair is freed with the same pointer and length that the export returned.
    tomekeep_bytes_free(cover.data, cover.len);
    EXPECT_FALSE(fs::is_empty(core_data_dir(home_) / "covers"));

    // A changed metadata.db on the share makes the saved copy stale.
    json six = sample_description();
    six["books"].push_back(json{{"id", 6}, {"title", "Sixth"}});
    make_library(lib_, six);
    // The rewrite may keep the size and land in the same second: move the time for sure.
    const fs::path db = fs::path(lib_) / "metadata.db";
    fs::last_write_time(db, fs::last_write_time(db) - std::chrono::hours(1));
    const json stale = ok(tomekeep_metadata_stale(cfg_.c_str()));
    EXPECT_EQ(stale.at("stale"), 1);
    EXPECT_NE(stale.at("stamp"), stale.at("recorded"));
    // Not fresh: the saved copy answers (5 books), without the server; fresh: 6.
    const std::string other_key = cfg_with(env("TEST_SMB_PASS"), R"("diag":"1","x":"1")");
    EXPECT_EQ(ok(tomekeep_open_count(other_key.c_str())).at("books"), 5);
    EXPECT_EQ(ok(tomekeep_last_diag()).at("copy_hit"), true);
    EXPECT_EQ(ok(tomekeep_open_count(fresh.c_str())).at("books"), 6);
}

TEST_F(SmbExports, RefusedLoginAndMissingLibraryAreErrors) {
    const std::string wrong = cfg_with("not-the-password", R"("fresh":"1")");
    const json e = take_json(tomekeep_open_count(wrong.c_str()));
    ASSERT_TRUE(e.contains("error")) << e;
    EXPECT_TRUE(e.at("error").get<std::string>().starts_with("SMB login failed for smb://")) << e;

    // With metadata.db gone from the share, a fresh load and the staleness check must both report
    // errors.
    fs::remove(fs::path(lib_) / "metadata.db");
    const json missing =
        take_json(tomekeep_open_count(cfg_with(env("TEST_SMB_PASS"), R"("fresh":"1")").c_str()));
    ASSERT_TRUE(missing.contains("error")) << missing;
    EXPECT_TRUE(missing.at("error").get<std::string>().starts_with("Calibre database not found at"))
        << missing;
    EXPECT_TRUE(take_json(tomekeep_metadata_stale(cfg_.c_str())).contains("error"));
}

TEST_F(SmbExports, MissingCoversAreEmptyPairs) {
    const std::string root =
        "smb://" + env("TEST_SMB_HOST") + "/" + env("TEST_SMB_SHARE") + "/" + folder_ + "/";
    // A book without a cover, a path that does not exist and a path on another host must each give
    // the empty pair.
    for (const std::string& path : {root + "Ann Alpha/Moonless Night (4)", root + "nowhere",
                                    "smb://elsewhere/library/" + folder_ + "/Ann Alpha"}) {
        const auto bytes = take_bytes(tomekeep_cover(cfg_.c_str(), path.c_str(), 187, 240));
        EXPECT_TRUE(bytes.empty()) << path;
    }
}

// The ways disks, crashes and people damage the saved copy.
void overwrite(const fs::path& path, std::uintmax_t at, const std::string& bytes) {
    // Opening for both input and output keeps the file from being truncated, so the bytes land in
    // place and the size stays the same unless the write runs past the end.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    out << bytes;
}

struct Damage {
    const char* name;
    bool stamp_without_origin;  // the stamp as stored before the origin was recorded
    void (*apply)(const fs::path& copy);
};

// gtest prints the parameter by this name rather than its raw bytes.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

const Damage kDamages[] = {
    {"Flipped4KiBInTheMiddle", false,
     [](const fs::path& p) {
         const std::string old = tomekeep_testing::read_file(p);
         // Up to 4096 bytes from the middle are bitwise inverted and written back in place, so the
         // size is unchanged.
         std::string flipped = old.substr(old.size() / 2, 4096);
         for (char& ch : flipped) ch = static_cast<char>(~ch);
         overwrite(p, old.size() / 2, flipped);
     }},
    {"CutToHalf", false, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
    {"RandomBytesOfTheSameSize", false,
     [](const fs::path& p) {
         overwrite(p, 0, tomekeep_testing::random_bytes<std::string>(fs::file_size(p), 7));
     }},
    {"SparseFileOf100GiB", false,
     [](const fs::path& p) { fs::resize_file(p, std::uintmax_t{100} << 30); }},
    {"RandomBytesBesideAStampWithoutOrigin", true,
     [](const fs::path& p) {
         overwrite(p, 0, tomekeep_testing::random_bytes<std::string>(fs::file_size(p), 8));
     }},
    // A stamp file that vouches for nothing: whatever the copy holds, nothing checks it.
    {"StampDeleted", false,
     [](const fs::path& p) { fs::remove(p.parent_path() / "smb-metadata.stamp"); }},
    {"FlippedByteAndAByteOfFFAfterTheStamp", false,
     [](const fs::path& p) {
         const std::string old = tomekeep_testing::read_file(p);
         // One byte in the middle is inverted and a 0xFF byte is appended to the stamp file.
         overwrite(p, old.size() / 2, std::string(1, static_cast<char>(~old[old.size() / 2])));
         std::ofstream(p.parent_path() / "smb-metadata.stamp", std::ios::binary | std::ios::app)
             << '\xFF';
     }},
};

// The saved copy damaged after a real load, with the server (the second smbd) on and off. On:
// the library shows and the copy is replaced. Off: the message says that the saved copy is
// damaged.
class DamagedCopy : public SmbExports,
                    public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

TEST_P(DamagedCopy, IsReplacedFromTheLibraryOrNamed) {
    using tomekeep_testing::read_file;
    const auto& [damage, reachable] = GetParam();
    const auto smbd2 = [](const char* what) {
        // The control script of the second smbd starts or stops it; a nonzero exit fails the
        // assertion.
        ASSERT_EQ(std::system(("bash \"$TEST_SMBD2_CTL\" " + std::string(what)).c_str()), 0);
    };
    const fs::path copy = core_data_dir(home_) / "smb-metadata.db";
    const fs::path stamp = core_data_dir(home_) / "smb-metadata.stamp";
    const std::string host = env("TEST_SMBD2_HOST");
    const std::string server_db = read_file(fs::path(lib_) / "metadata.db");
    smbd2("start");
    const std::string fresh = cfg_with(env("TEST_SMB_PASS"), R"("fresh":"1")", host);
    // A fresh load against the second smbd fills the saved copy, which must then equal the share's
    // metadata.db byte for byte.
    ASSERT_EQ(ok(tomekeep_open_count(fresh.c_str())).at("books"), 5);
    ASSERT_EQ(read_file(copy), server_db);
    if (damage.stamp_without_origin) {
        const std::string written = read_file(stamp);
        // Only the stamp's first line, newline included, is kept, which leaves the stamp without
        // its origin.
        tomekeep_testing::write_file(stamp, written.substr(0, written.find('\n') + 1));
    }
    damage.apply(copy);

    if (!reachable) smbd2("stop");
    // Another byte-cache key: the load reads the saved copy.
    const std::string load = cfg_with(env("TEST_SMB_PASS"), R"("k":"1")", host);
    const json answer = take_json(tomekeep_open_count(load.c_str()));
    // The server is started again so the next parameter finds it running.
    if (!reachable) smbd2("start");
    if (reachable) {
        ASSERT_TRUE(answer.contains("ok")) << answer;
        EXPECT_EQ(answer.at("ok").at("books"), 5);
        EXPECT_TRUE(read_file(copy) == server_db) << "the copy was not replaced";
    } else {
        ASSERT_TRUE(answer.contains("error")) << answer;
        const std::string text = answer.at("error");
        EXPECT_TRUE(text.starts_with("The saved copy of the Calibre database (" + copy.string() +
                                     ") is damaged"))
            << text;
        // The message must also carry, on a second line, the failure to reach the database at this
        // host.
        EXPECT_NE(text.find("\nCould not reach the Calibre database at smb://" + host),
                  std::string::npos)
            << text;
    }
}

// Seven damages times on/off give fourteen cases, named like "CutToHalf_ServerOff".
INSTANTIATE_TEST_SUITE_P(Ways, DamagedCopy,
                         ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ServerOn" : "_ServerOff");
                         });

}  // namespace
