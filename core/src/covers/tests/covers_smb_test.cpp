// Covers of an SMB library, against the real smbd of tools/with-test-peers.sh.

#include "covers/covers_internal.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "epub/tests/epub_fixture.h"
#include "source/source.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace covers = tomekeep_core::covers;
namespace fs = std::filesystem;
using tomekeep_core::source::FileSource;
using tomekeep_test::write_file;
using tomekeep_testing::TempDir;

namespace {

// Turns fetched bytes into text so the expectations read as strings; none stays none.
std::optional<std::string> as_string(const std::optional<covers::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// ASCII upper case; the cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each test gets its own data folder, so the cover cache starts empty, and its own folder on the
// test share, reached locally through lib_ for writing files and remotely through remote_dir_ by
// the library source.
class SmbCovers : public ::testing::Test {
protected:
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
        // The cover cache is looked for under this folder, as cache_entries reads
        // data_/tomekeep/covers.
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        const tomekeep_testing::ShareFolder& folder = folder_.emplace("covers");
        remote_dir_ = folder.name() + "/Lib";
        lib_ = folder / "Lib";
        source_ = make_source(peer_.host, peer_.share, peer_.pass);
    }

    // The library root is "/<remote_dir_>/" on the given host and share; user and domain always
    // come from the peer, so only the password can be made wrong.
    FileSource make_source(const std::string& host, const std::string& share,
                           const std::string& pass) const {
        return FileSource::smb_with_creds(host, share, "/" + remote_dir_ + "/", peer_.user, pass,
                                          peer_.domain);
    }
    void put(const std::string& rel, const std::string& data) {
        fs::create_directories((lib_ / rel).parent_path());
        write_file(lib_ / rel, data);
    }
    // With an error code, a covers folder that was never made lists as empty instead of throwing,
    // so "nothing stored" reads as no entries.
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data_ / "tomekeep" / "covers", ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    const tomekeep_testing::SmbPeer peer_{};
    TempDir data_;
    std::optional<tomekeep_testing::ShareFolder> folder_;  // made once the peers are known
    std::string remote_dir_;
    fs::path lib_;
    FileSource source_ = FileSource::local("");
};

// The first fetch downloads the sibling cover.jpg and stores exactly one cache file named by the
// book path's digest; once the remote file is removed, the second fetch can only get its bytes
// from that cache.
TEST_F(SmbCovers, DownloadsTheSiblingOnceThenServesTheCache) {
    put("A/T (1)/cover.jpg", "SMBCOVER");
    const std::string book = source_.book_path("A/T (1)");
    ASSERT_EQ(book, "smb://" + peer_.host + "/" + peer_.share + "/" + remote_dir_ + "/A/T (1)");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "SMBCOVER");
    EXPECT_EQ(cache_entries(), (std::vector<std::string>{covers::hex_digest(book) + ".jpg"}));

    fs::remove(lib_ / "A/T (1)/cover.jpg");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "SMBCOVER");
}

// A path ending in ".EPUB", upper case, still counts as a book file, so cover.jpg is looked for in
// its folder and the book's own bytes are never opened.
TEST_F(SmbCovers, BookFilePathUsesItsFolder) {
    put("A/B/cover.jpg", "BESIDE");
    put("A/B/book.EPUB", "not read");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, source_.book_path("A/B/book.EPUB"))),
              "BESIDE");
}

// A folder without cover.jpg, an empty cover.jpg and a rejected login each give none, and none of
// them leaves a file in the cache.
TEST_F(SmbCovers, FailuresGiveNoneAndStoreNothing) {
    put("A/Empty/cover.jpg", "");
    fs::create_directories(lib_ / "A/None");
    put("A/Locked/cover.jpg", "LOCKED");
    EXPECT_EQ(covers::fetch_cover_cached(source_, source_.book_path("A/None")), std::nullopt);
    EXPECT_EQ(covers::fetch_cover_cached(source_, source_.book_path("A/Empty")), std::nullopt);
    FileSource wrong_pass = make_source(peer_.host, peer_.share, "wrong");
    EXPECT_EQ(covers::fetch_cover_cached(wrong_pass, wrong_pass.book_path("A/Locked")),
              std::nullopt);
    EXPECT_TRUE(cache_entries().empty());
}

// Each path names another host or share, holds a "..", uses an upper-case scheme or is not an SMB
// URL; with the server stopped, refusing them must involve no network wait.
TEST_F(SmbCovers, OtherHostShareOrClimbingPathNeverTouchesTheNetwork) {
    put("A/T/cover.jpg", "X");
    const std::string host = peer_.host;
    const std::string share = peer_.share;
    const std::string rest = "/" + remote_dir_ + "/A/T";
    const std::string books[] = {
        "smb://127.0.0.2/" + share + rest,  // another host
        "smb://localhost/" + share + rest,  // the same machine, another name
        "smb://" + host + "/other" + rest,  // another share
        "smb://" + host + "/" + share + "X" + rest,
        "smb://" + host + "/" + upper(share) + rest,        // compared byte for byte
        "smb://" + host + "/" + share + rest + "/../T",     // any "..", even one that stays inside
        "smb://" + host + "/" + share + rest + "\\..\\..",  // the server's own separator
        "SMB://" + host + "/" + share + rest,
        "/local" + rest,
    };
    tomekeep_testing::StoppedSmbd stopped;
    ASSERT_TRUE(stopped.stop()) << "TEST_SMBD_PGID is not set";
    for (const auto& book : books) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(covers::fetch_cover_cached(source_, book), std::nullopt) << book;
        // A network attempt would wait for the frozen server for many seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << book;
    }
    EXPECT_TRUE(cache_entries().empty());
}

}  // namespace
