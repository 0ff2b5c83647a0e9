// The cached fetch and the staleness check against the real smbd of tools/with-test-peers.sh.
// Each test has its own library folder on the share and its own HOME (the core data folder).
// "Server off" uses the second smbd ($TEST_SMBD2_HOST), which the test stops and restarts.

#include "fetch/fetch.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/memory_db.h"
#include "smb/chunked_read.h"
#include "smb/pool_internal.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::fetch {
namespace {

namespace fs = std::filesystem;
using models::TomekeepDbError;
using source::FileSource;

using tomekeep_testing::env;
using tomekeep_testing::read_file;
using tomekeep_testing::write_file;

DbBytes bytes_of(std::string_view text) { return DbBytes(text.begin(), text.end()); }

// A file with a given content and modification second.
void put_file(const fs::path& path, std::string_view content, std::int64_t mtime) {
    write_file(path, content);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A library folder of its own on one of the test smbd's shares, holding a metadata.db.
class ShareLibrary {
public:
    ShareLibrary(std::string share, const fs::path& share_dir, std::string_view content)
        : share_(std::move(share)), dir_("fetch-lib", share_dir) {
        dir_.let_others_read();
        put_file(dir_ / "metadata.db", content, 456);
    }
    FileSource on(const std::string& host) const {
        return FileSource::smb_with_creds(host, share_, "/" + dir_.path().filename().string(),
                                          env("TEST_SMB_USER"), env("TEST_SMB_PASS"),
                                          env("TEST_SMB_DOMAIN"));
    }

private:
    std::string share_;
    tomekeep_testing::TempDir dir_;
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class SmbFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
        home_ = home_dir_.emplace("tomekeep-fetch-home").path();
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        data_ = home_ / ".local/share/tomekeep";

        library_ = library_dir_.emplace("fetch").path();
        folder_ = library_dir_->name();
        src_ = source_for(env("TEST_SMB_HOST"), env("TEST_SMB_PASS"));
    }

    FileSource source_for(const std::string& host, const std::string& pass) const {
        return FileSource::smb_with_creds(host, env("TEST_SMB_SHARE"), "/" + folder_ + "/",
                                          env("TEST_SMB_USER"), pass, env("TEST_SMB_DOMAIN"));
    }
    std::string db_location(const std::string& host) const {
        return "smb://" + host + "/" + env("TEST_SMB_SHARE") + "/" + folder_ + "/metadata.db";
    }

    // The server's metadata.db with a given content and modification second.
    void put_db(std::string_view content, std::int64_t mtime = 456,
                const std::string& name = "metadata.db") {
        put_file(library_ / name, content, mtime);
    }

    static void smbd2(const char* what) {
        ASSERT_EQ(std::system(("bash \"$TEST_SMBD2_CTL\" " + std::string(what)).c_str()), 0)
            << what;
    }

    fs::path copy_path() const { return data_ / "smb-metadata.db"; }
    fs::path stamp_path() const { return data_ / "smb-metadata.stamp"; }
    // The stamp file's first line, the stamp itself, with its line feed.
    std::string stamp_line() const {
        const std::string text = read_file(stamp_path());
        return text.substr(0, text.find('\n') + 1);
    }

    // Anything in the data folder but the copy and its stamp: a leftover temporary file.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data_, ec)) {
            const std::string name = entry.path().filename().string();
            if (name != "smb-metadata.db" && name != "smb-metadata.stamp") found.push_back(name);
        }
        return found;
    }

    FetchOutcome load(bool fresh, const FileSource* src = nullptr, std::stop_token stop = {}) {
        return read_db_bytes_cached(src ? *src : src_, fresh, *shared_, stop);
    }

    // Made once the peers are known to be there.
    std::optional<tomekeep_testing::TempDir> home_dir_;
    std::optional<tomekeep_testing::ShareFolder> library_dir_;
    fs::path home_, data_, library_;
    std::string folder_;
    FileSource src_;
    std::unique_ptr<smb::SharedFetchDiag> shared_ = std::make_unique<smb::SharedFetchDiag>();
};

TEST_F(SmbFetchTest, FirstLoadDownloadsAndSavesCopyAndStamp) {
    put_db("database-one");
    const FetchOutcome out = load(/*fresh=*/false);
    ASSERT_TRUE(out.result) << out.result.error().fmt();
    EXPECT_EQ(*out.result, bytes_of("database-one"));
    EXPECT_EQ(out.copy, CopyState{});
    EXPECT_EQ(out.diag.bytes, 12u);
    EXPECT_TRUE(out.diag.pooled.has_value());
    EXPECT_EQ(shared_->snapshot()->bytes, 12u) << "the download fed the caller's record";

    EXPECT_EQ(read_file(copy_path()), "database-one");
    EXPECT_EQ(read_file(stamp_path()),
              "12:456\n{\"db_path\":\"" + folder_ + "/metadata.db\",\"host\":\"" +
                  env("TEST_SMB_HOST") +
                  "\",\"sha256\":"
                  "\"800977107b787cc36cc8dea62cc93349be9db866a57448a7f441769db1145848\","
                  "\"share\":\"" +
                  env("TEST_SMB_SHARE") + "\"}\n");
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(copy_path()), 0600u);
    EXPECT_EQ(mode_of(stamp_path()), 0600u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SmbFetchTest, SavedCopyAnswersWithoutTheServer) {
    smbd2("start");
    const FileSource src = source_for(env("TEST_SMBD2_HOST"), env("TEST_SMB_PASS"));
    put_db("database-one");
    ASSERT_TRUE(load(true, &src).result);
    put_db("database-two, newer");  // the copy keeps answering until a fresh load
    smbd2("stop");

    smb::SharedFetchDiag untouched;
    int updates = 0;
    untouched.on_update = [&](const smb::SmbFetchDiag&) { ++updates; };
    const FetchOutcome out = read_db_bytes_cached(src, false, untouched);
    smbd2("start");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, bytes_of("database-one"));
    EXPECT_TRUE(out.copy.copy_hit);
    EXPECT_FALSE(out.copy.copy_stale);
    EXPECT_LE(out.copy.copy_age_secs, 60u);
    EXPECT_EQ(out.diag, smb::SmbFetchDiag{});
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(untouched.snapshot(), smb::SmbFetchDiag{});
}

// Three libraries apart, all on the second smbd so that it can be switched off: this test's
// folder, another folder of the same share, and a folder of the second share.
TEST_F(SmbFetchTest, EachLibraryIsAnsweredOnlyFromItsOwnCopy) {
    smbd2("start");
    const std::string host = env("TEST_SMBD2_HOST");
    put_db("library A");
    const ShareLibrary other_folder(env("TEST_SMB_SHARE"), env("TEST_SMB_DIR"), "library B");
    const ShareLibrary other_share(env("TEST_SMB_SHARE2"), env("TEST_SMB_DIR2"), "library C");
    const FileSource a = source_for(host, env("TEST_SMB_PASS"));
    const FileSource b = other_folder.on(host);
    const FileSource c = other_share.on(host);

    struct Step {
        const char* what;
        const FileSource* src;
        bool fresh;
        std::string answer;
        bool copy_hit;
    } const steps[] = {
        {"A fresh", &a, true, "library A", false},
        {"A from its copy", &a, false, "library A", true},
        {"B, not fresh: from the share, not A's copy", &b, false, "library B", false},
        {"B from its copy", &b, false, "library B", true},
        {"C fresh", &c, true, "library C", false},
        {"C from its copy", &c, false, "library C", true},
        {"A, not fresh: from the share, not C's copy", &a, false, "library A", false},
        {"A from its copy again", &a, false, "library A", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        smb::SharedFetchDiag record;
        const FetchOutcome out = read_db_bytes_cached(*step.src, step.fresh, record);
        ASSERT_TRUE(out.result) << out.result.error().fmt();
        EXPECT_EQ(*out.result, bytes_of(step.answer));
        EXPECT_EQ(out.copy.copy_hit, step.copy_hit);
        EXPECT_EQ(read_file(copy_path()), step.answer);
    }

    // The server off: A still has its copy, and the others fail as they would without one.
    smbd2("stop");
    smb::SharedFetchDiag record;
    const FetchOutcome from_a = read_db_bytes_cached(a, false, record);
    const FetchOutcome from_b = read_db_bytes_cached(b, false, record);
    const FetchOutcome from_c = read_db_bytes_cached(c, false, record);
    smbd2("start");
    ASSERT_TRUE(from_a.result) << from_a.result.error().fmt();
    EXPECT_EQ(*from_a.result, bytes_of("library A"));
    EXPECT_TRUE(from_a.copy.copy_hit);
    for (const FetchOutcome* out : {&from_b, &from_c}) {
        ASSERT_FALSE(out->result);
        EXPECT_EQ(out->result.error().kind, TomekeepDbError::Kind::Unreachable);
        EXPECT_EQ(out->copy, CopyState{});
    }
    EXPECT_EQ(read_file(copy_path()), "library A");
}

// The stamp file decides whom the copy answers. Only the stamp line alone, as stored before the
// origin was recorded, keeps the copy answering unchecked (any library) until the next
// download; a stamp file that vouches for nothing makes the copy count as damaged, for its own
// library and any other, even with the server off.
TEST_F(SmbFetchTest, CopyWithoutAUsableStampIsDamaged) {
    smbd2("start");
    const std::string host = env("TEST_SMBD2_HOST");
    put_db("library A");
    const ShareLibrary other_folder(env("TEST_SMB_SHARE"), env("TEST_SMB_DIR"), "library B");
    const FileSource a = source_for(host, env("TEST_SMB_PASS"));
    const FileSource b = other_folder.on(host);
    smb::SharedFetchDiag record;
    ASSERT_TRUE(read_db_bytes_cached(a, true, record).result);
    const std::string written = read_file(stamp_path());

    struct Case {
        const char* what;
        std::function<void()> damage;
        bool serves;
    } const cases[] = {
        {"its line alone", [&] { write_file(stamp_path(), stamp_line()); }, true},
        {"one byte of the copy flipped, the stamp deleted",
         [&] {
             write_file(copy_path(), "library a");
             fs::remove(stamp_path());
         },
         false},
        {"one byte of the copy flipped, a byte 0xFF appended to the stamp",
         [&] {
             write_file(copy_path(), "library a");
             write_file(stamp_path(), written + "\xFF");
         },
         false},
        {"a line alone that is no stamp", [&] { write_file(stamp_path(), "garbage\n"); }, false},
    };
    // Loads with the server off, A's then B's for each case; checked once it is on again.
    std::vector<FetchOutcome> outcomes;
    smbd2("stop");
    for (const Case& c : cases) {
        write_file(copy_path(), "library A");
        write_file(stamp_path(), written);
        c.damage();
        for (const FileSource* src : {&a, &b}) {
            outcomes.push_back(read_db_bytes_cached(*src, false, record));
        }
    }
    smbd2("start");
    auto outcome = outcomes.begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* library : {"A", "B"}) {
            SCOPED_TRACE(library);
            const FetchOutcome& out = *outcome++;
            if (c.serves) {
                ASSERT_TRUE(out.result) << out.result.error().fmt();
                EXPECT_EQ(*out.result, bytes_of("library A"));
                EXPECT_TRUE(out.copy.copy_hit);
            } else {
                ASSERT_FALSE(out.result) << std::string(out.result->begin(), out.result->end());
                EXPECT_EQ(out.result.error().kind, TomekeepDbError::Kind::Unreachable);
                EXPECT_EQ(out.copy, CopyState{.copy_damaged = true});
            }
        }
    }

    // With the server on, the library answers and its download makes the pair whole again.
    fs::remove(stamp_path());
    const FetchOutcome out = read_db_bytes_cached(a, false, record);
    ASSERT_TRUE(out.result) << out.result.error().fmt();
    EXPECT_EQ(*out.result, bytes_of("library A"));
    EXPECT_EQ(out.copy, CopyState{.copy_damaged = true});
    EXPECT_EQ(read_file(stamp_path()), written);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SmbFetchTest, ServerOffFailsFreshLoadsAndLoadsWithoutCopy) {
    smbd2("start");
    const FileSource src = source_for(env("TEST_SMBD2_HOST"), env("TEST_SMB_PASS"));
    smbd2("stop");
    // Not fresh, no copy: the download's failure.
    FetchOutcome out = load(false, &src);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, TomekeepDbError::Kind::Unreachable);
    EXPECT_EQ(out.result.error().location, db_location(env("TEST_SMBD2_HOST")));
    EXPECT_EQ(out.copy, CopyState{});
    EXPECT_FALSE(fs::exists(copy_path()));

    // Fresh with a copy: still the failure; the copy is neither used nor changed.
    write_file(data_ / "smb-metadata.db", "saved");
    out = load(true, &src);
    smbd2("start");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, TomekeepDbError::Kind::Unreachable);
    EXPECT_EQ(out.copy, CopyState{});
    EXPECT_EQ(read_file(copy_path()), "saved");
}

TEST_F(SmbFetchTest, CopyStoredDuringAFailedDownloadAnswersAsStale) {
    // No metadata.db on the server and no copy yet; while the download runs another load
    // stores a copy and its stamp (planted from the download's first progress note).
    bool planted = false;
    shared_->on_update = [&](const smb::SmbFetchDiag&) {
        if (!planted) {
            planted = store_copy_and_stamp(
                bytes_of("from another load"), DbStamp{17, 456},
                CopyOrigin::of(src_.as_smb()->location, bytes_of("from another load")));
        }
    };
    const FetchOutcome out = load(false);
    ASSERT_TRUE(planted);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, bytes_of("from another load"));
    EXPECT_FALSE(out.copy.copy_hit);
    EXPECT_TRUE(out.copy.copy_stale);
    EXPECT_LE(out.copy.copy_age_secs, 60u);
    EXPECT_TRUE(out.diag.pooled.has_value()) << "the failed download's record";
    EXPECT_EQ(out.diag.bytes, 0u);

    // The same on a fresh load: the failure, the copy ignored.
    const FetchOutcome fresh = load(true);
    ASSERT_FALSE(fresh.result);
    EXPECT_EQ(fresh.result.error().kind, TomekeepDbError::Kind::NotFound);
    EXPECT_EQ(fresh.result.error().location, db_location(env("TEST_SMB_HOST")));
    EXPECT_EQ(fresh.copy, CopyState{});
}

TEST_F(SmbFetchTest, UnusableCopiesAreDownloadedOver) {
    put_db("server-bytes");
    fs::create_directories(data_);
    write_file(copy_path(), "");  // zero bytes count as no copy
    FetchOutcome out = load(false);
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.copy.copy_hit);
    EXPECT_TRUE(out.diag.pooled.has_value()) << "downloaded";
    EXPECT_EQ(read_file(copy_path()), "server-bytes");

    // A copy dated in the future is used, with an unknown age.
    const struct timespec future[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy_path().c_str(), future, 0), 0);
    out = load(false);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.copy.copy_hit);
    EXPECT_EQ(out.copy.copy_age_secs, 18446744073709551615u);
}

TEST_F(SmbFetchTest, FailuresNameTheServerLocation) {
    // Wrong password: refused login, nothing reached.
    const FileSource wrong = source_for(env("TEST_SMB_HOST"), "not-the-password");
    FetchOutcome out = load(true, &wrong);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, TomekeepDbError::Kind::AuthFailed);
    EXPECT_TRUE(out.result.error().fmt().starts_with("SMB login failed for " +
                                                     db_location(env("TEST_SMB_HOST")) + ".\n"))
        << out.result.error().fmt();
    EXPECT_EQ(out.diag, smb::SmbFetchDiag{});
    EXPECT_EQ(read_db_bytes(wrong), out.result);

    // An empty metadata.db is not found, with its own detail.
    put_db("");
    out = load(true);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(),
              TomekeepDbError::not_found(db_location(env("TEST_SMB_HOST")), "empty file"));
    EXPECT_EQ(read_db_bytes(src_), out.result);
    EXPECT_FALSE(fs::exists(copy_path()));
}

TEST_F(SmbFetchTest, ReadDbBytesGivesTheSameBytes) {
    put_db("same bytes");
    smb::SharedFetchDiag record;
    EXPECT_EQ(read_db_bytes(src_), read_db_bytes_with_progress(src_, record).result);
    EXPECT_EQ(read_db_bytes(src_), DbBytes(bytes_of("same bytes")));
}

TEST_F(SmbFetchTest, UpperCaseListingNameGivesTheStamp) {
    put_db("upper", 789, "METADATA.DB");
    const auto stamp = metadata_stamp(*src_.as_smb());
    ASSERT_TRUE(stamp) << stamp.error().fmt();
    EXPECT_EQ(*stamp, (DbStamp{5, 789}));
    // Samba finds the file by either case, so the whole load records that stamp too.
    const FetchOutcome out = load(true);
    ASSERT_TRUE(out.result) << out.result.error().fmt();
    EXPECT_EQ(stamp_line(), "5:789\n");
}

TEST_F(SmbFetchTest, ListingWithoutDatabaseKeepsTheOldCopyAndStamp) {
    put_db("first");
    ASSERT_TRUE(load(true).result);
    ASSERT_EQ(stamp_line(), "5:456\n");
    put_db("second!", 999);
    // The file disappears between the download and the listing: what was read can no longer
    // be matched to a stamp, and bytes that are no database do not answer the load.
    shared_ = std::make_unique<smb::SharedFetchDiag>();  // a new load's own record
    shared_->on_update = [&](const smb::SmbFetchDiag& d) {
        std::error_code ec;
        if (d.bytes > 0) fs::rename(library_ / "metadata.db", library_ / "moved.db", ec);
    };
    const FetchOutcome out = load(true);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().fmt(),
              "Calibre database unreadable: " + std::string(kChangedWhileRead));
    EXPECT_EQ(read_file(copy_path()), "first");
    EXPECT_EQ(stamp_line(), "5:456\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SmbFetchTest, AbandonedFetchStoresNothing) {
    put_db("old");
    ASSERT_TRUE(load(true).result);
    put_db("newer", 999);
    std::stop_source stop;
    shared_ = std::make_unique<smb::SharedFetchDiag>();  // a new load's own record
    shared_->on_update = [&](const smb::SmbFetchDiag& d) {
        if (d.bytes > 0) stop.request_stop();  // the caller's time limit passes
    };
    const FetchOutcome out = load(true, nullptr, stop.get_token());
    ASSERT_TRUE(out.result);
    EXPECT_EQ(read_file(copy_path()), "old");
    EXPECT_EQ(stamp_line(), "3:456\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SmbFetchTest, AnAbandonedFetchKeepsNoSession) {
    put_db("old");
    ASSERT_TRUE(load(true).result);
    const smb::PoolKey key = smb::PoolKey::of(src_.as_smb()->conn, src_.as_smb()->location.share);
    const std::size_t idle = smb::pool().idle_sessions(key).size();
    ASSERT_GE(idle, 1u);
    std::stop_source stop;
    shared_ = std::make_unique<smb::SharedFetchDiag>();
    shared_->on_update = [&](const smb::SmbFetchDiag& d) {
        if (d.chunks_done > 0) stop.request_stop();  // the time limit passes during the read
    };
    const FetchOutcome out = load(true, nullptr, stop.get_token());
    EXPECT_EQ(out.diag.pooled, std::optional<bool>(true));
    // The idle session it took is not given back.
    EXPECT_EQ(smb::pool().idle_sessions(key).size(), idle - 1);
    EXPECT_EQ(stamp_line(), "3:456\n");
}

TEST_F(SmbFetchTest, StalenessFollowsTheServerFile) {
    put_db("abc");
    // Never downloaded: stale, nothing recorded.
    auto check = metadata_copy_stale(src_);
    ASSERT_TRUE(check) << check.error().fmt();
    EXPECT_EQ(*check, (CopyCheck{true, "3:456", ""}));

    ASSERT_TRUE(load(true).result);
    check = metadata_copy_stale(src_);
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, (CopyCheck{false, "3:456", "3:456"}));

    struct Case {
        const char* what;
        std::optional<std::string> stamp_file;  // nothing: keep what the download wrote
        std::string server;                     // content of metadata.db, mtime 456
        CopyCheck expected;
    } cases[] = {
        {"CR LF", "3:456\r\n", "abc", {false, "3:456", "3:456"}},
        {"same size, same second", std::nullopt, "xyz", {false, "3:456", "3:456"}},
        {"one byte longer", std::nullopt, "abcd", {true, "4:456", "3:456"}},
        {"garbage", "garbage", "abc", {true, "3:456", "garbage"}},
        {"not UTF-8", "3:456\xFF", "abc", {true, "3:456", ""}},
        {"empty", "", "abc", {true, "3:456", ""}},
        {"being replaced", "replacing\n", "abc", {true, "3:456", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(stamp_path(), c.stamp_file.value_or("3:456\n"));
        put_db(c.server);
        check = metadata_copy_stale(src_);
        ASSERT_TRUE(check) << check.error().fmt();
        EXPECT_EQ(*check, c.expected);
    }
    EXPECT_EQ(read_file(copy_path()), "abc") << "the check writes nothing";
}

TEST_F(SmbFetchTest, StalenessOfAnotherLibraryIsStale) {
    // metadata.db of the same size and second everywhere: only the origin tells them apart.
    put_db("abc");
    const std::string host = env("TEST_SMB_HOST");
    const ShareLibrary folder_b(env("TEST_SMB_SHARE"), env("TEST_SMB_DIR"), "xyz");
    const ShareLibrary share_c(env("TEST_SMB_SHARE2"), env("TEST_SMB_DIR2"), "abc");
    const FileSource b = folder_b.on(host);
    const FileSource c = share_c.on(host);
    std::string share_in_capitals = env("TEST_SMB_SHARE");
    for (char& ch : share_in_capitals) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    const FileSource a_in_capitals = FileSource::smb_with_creds(
        host, share_in_capitals, folder_, env("TEST_SMB_USER"), env("TEST_SMB_PASS"), "");
    ASSERT_TRUE(load(true).result);
    const std::string written = read_file(stamp_path());

    struct Case {
        const char* what;
        std::optional<std::string> stamp_file;  // nothing: what the download wrote
        const FileSource* src;
        bool stale;
    } const cases[] = {
        {"its own library", std::nullopt, &src_, false},
        {"its own library, the share in capitals", std::nullopt, &a_in_capitals, false},
        {"another folder", std::nullopt, &b, true},
        {"another share", std::nullopt, &c, true},
        {"a stamp without origin, another folder", "3:456\n", &b, false},
        {"an unreadable origin, its own library", "3:456\n{\"host\":1}\n", &src_, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(stamp_path(), k.stamp_file.value_or(written));
        const auto check = metadata_copy_stale(*k.src);
        ASSERT_TRUE(check) << check.error().fmt();
        EXPECT_EQ(*check, (CopyCheck{k.stale, "3:456", "3:456"}));
    }
}

TEST_F(SmbFetchTest, StalenessFailuresPassUnchanged) {
    auto check = metadata_copy_stale(src_);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), TomekeepDbError::not_found(
                                 "metadata.db", "metadata.db not listed in the library folder"));

    smbd2("start");
    const FileSource off = source_for(env("TEST_SMBD2_HOST"), env("TEST_SMB_PASS"));
    smbd2("stop");
    check = metadata_copy_stale(off);
    smbd2("start");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().kind, TomekeepDbError::Kind::Unreachable);
    EXPECT_EQ(check.error().location, "");
    EXPECT_FALSE(fs::exists(stamp_path()));
}

TEST_F(SmbFetchTest, DeletedCopyWithMatchingStampIsNotStaleButDownloadsAgain) {
    put_db("abc");
    ASSERT_TRUE(load(true).result);
    fs::remove(copy_path());
    const auto check = metadata_copy_stale(src_);
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->stale);
    const FetchOutcome out = load(false);
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.copy.copy_hit);
    EXPECT_TRUE(out.diag.pooled.has_value()) << "downloaded";
    EXPECT_EQ(read_file(copy_path()), "abc");
}

TEST_F(SmbFetchTest, UnwritableDataFolderNeverFailsALoad) {
    put_db("abc");
    fs::create_directories(data_.parent_path());
    write_file(data_, "a plain file where the data folder belongs");
    for (bool fresh : {false, true, false}) {
        const FetchOutcome out = load(fresh);
        ASSERT_TRUE(out.result) << out.result.error().fmt();
        EXPECT_EQ(*out.result, bytes_of("abc"));
        EXPECT_FALSE(out.copy.copy_hit);
    }
    const auto check = metadata_copy_stale(src_);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->stale);
    EXPECT_EQ(read_file(data_), "a plain file where the data folder belongs");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"tomekeep"});
}

TEST_F(SmbFetchTest, NoStampWithoutTheCopyItDescribes) {
    put_db("abc");
    ASSERT_TRUE(load(true).result);
    // The copy cannot be replaced (a folder took its place) while the stamp could be: a new
    // stamp would describe bytes that were never saved, so the old one stays.
    fs::remove(copy_path());
    fs::create_directories(copy_path() / "blocker");
    put_db("abcd", 999);
    const FetchOutcome out = load(true);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, bytes_of("abcd"));
    EXPECT_EQ(stamp_line(), "3:456\n");
    const auto check = metadata_copy_stale(src_);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->stale);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SmbFetchTest, ReadOnlyDataFolderKeepsOldCopyAndStamp) {
    put_db("abc");
    ASSERT_TRUE(load(true).result);
    put_db("abcd", 999);
    // A read-only bind mount over the data folder, private to this thread's mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(data_.c_str(), data_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    const FetchOutcome out = load(true);
    const auto check = metadata_copy_stale(src_);
    const auto names = leftovers();
    ::umount(data_.c_str());
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, bytes_of("abcd"));
    EXPECT_EQ(read_file(copy_path()), "abc");
    EXPECT_EQ(stamp_line(), "3:456\n");
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->stale) << "the old stamp no longer matches";
    EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(SmbFetchTest, ConcurrentLoadsAndChecksSeeWholeFiles) {
    std::string db(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < db.size(); ++i) db[i] = static_cast<char>('a' + i % 23);
    put_db(db);
    const std::string stamp = std::to_string(db.size()) + ":456";
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                if (t % 2 == 0) {
                    smb::SharedFetchDiag record;
                    const FetchOutcome out = read_db_bytes_cached(src_, true, record);
                    if (!out.result || out.result->size() != db.size()) ++bad;
                } else {
                    const auto check = metadata_copy_stale(src_);
                    if (!check || check->stamp != stamp ||
                        !(check->recorded.empty() || check->recorded == stamp)) {
                        ++bad;
                    }
                    if (const auto copy = read_copy_file(copy_path())) {
                        if (std::string(copy->bytes.begin(), copy->bytes.end()) != db) ++bad;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(read_file(copy_path()), db);
    EXPECT_EQ(stamp_line(), stamp + "\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A real database of about `rows` KiB (several download chunks), its content told apart by
// `seed`.
std::string sqlite_database(const fs::path& scratch, int rows, int seed) {
    const fs::path file = scratch / ("db-" + std::to_string(seed) + ".sqlite");
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(rows) + ") INSERT INTO t SELECT printf('%d-%d-%.*c', " +
        std::to_string(seed) + ", i, 1000, 'x') FROM n;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return read_file(file);
}

// The server's file changes after the first chunk of a fresh download, the four ways a
// writer changes a file. The old copy and stamp stay byte for byte; the load answers the
// bytes read only when they form a sound database; the next load stores what the server
// then holds.
TEST_F(SmbFetchTest, FileChangedDuringTheDownloadKeepsTheOldCopyAndStamp) {
    tomekeep_testing::TempDir scratch("tomekeep-torn");
    const std::string first = sqlite_database(scratch.path(), 500, 1);
    const std::string second = sqlite_database(scratch.path(), 3000, 2);
    const std::string third = sqlite_database(scratch.path(), 3500, 3);
    ASSERT_GT(second.size(), 2 * smb::kChunkSize);

    const fs::path server = library_ / "metadata.db";
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"truncated", [&] { fs::resize_file(server, second.size() / 2); }},
        {"overwritten in the middle",
         [&] {
             std::fstream out(server, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(static_cast<std::streamoff>(second.size() / 2));
             out << std::string(std::size_t{256} * 1024, '\xFF');
         }},
        {"appended to",
         [&] {
             std::ofstream(server, std::ios::binary | std::ios::app) << std::string(4096, 'z');
         }},
        {"replaced by a rename",
         [&] {
             write_file(library_ / "metadata.db.new", third);
             fs::rename(library_ / "metadata.db.new", server);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        put_db(first);
        ASSERT_TRUE(load(true).result);
        const std::string old_copy = read_file(copy_path());
        const std::string old_stamp = read_file(stamp_path());
        ASSERT_EQ(old_copy, first);

        put_db(second, 999);
        bool changed = false;
        shared_ = std::make_unique<smb::SharedFetchDiag>();  // a new load's own record
        shared_->on_update = [&](const smb::SmbFetchDiag& d) {
            if (d.chunks_done >= 1 && !changed) {
                changed = true;
                change.apply();
            }
        };
        const FetchOutcome out = load(true);
        ASSERT_TRUE(changed);
        EXPECT_EQ(read_file(copy_path()), old_copy);
        EXPECT_EQ(read_file(stamp_path()), old_stamp);
        if (out.result) {
            EXPECT_TRUE(db::opens_intact(*out.result)) << "torn bytes answered the load";
        } else {
            EXPECT_NE(out.result.error().fmt(), "") << "a failure names itself";
        }

        shared_ = std::make_unique<smb::SharedFetchDiag>();
        const FetchOutcome next = load(true);
        ASSERT_TRUE(next.result) << next.result.error().fmt();
        const std::string now = read_file(server);
        EXPECT_EQ(read_file(copy_path()), now);
        EXPECT_EQ(std::string(next.result->begin(), next.result->end()), now);
        struct stat st {};
        ASSERT_EQ(::stat(server.c_str(), &st), 0);
        EXPECT_EQ(stamp_line(),
                  std::to_string(now.size()) + ":" + std::to_string(st.st_mtim.tv_sec) + "\n");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tomekeep_core::fetch
