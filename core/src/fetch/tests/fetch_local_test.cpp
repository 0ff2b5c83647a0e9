// The database fetch and the staleness check for a local library: no server, and nothing
// read or written in the core data folder.

#include "fetch/fetch.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tomekeep_core::fetch {
namespace {

namespace fs = std::filesystem;
using models::TomekeepDbError;

// HOME points inside a temporary folder and XDG_DATA_HOME is unset, so any core data folder would
// appear under root_/home. The tests prove that it never does.
class LocalFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        library_ = root_ / "library";
        fs::create_directories(library_);
        // Counts progress notes, so expect_shared_untouched can show that a local load publishes
        // none.
        shared_.on_update = [this](const smb::SmbFetchDiag&) { ++updates_; };
    }

    // Passes only when no note arrived and the shared record still equals a default SmbFetchDiag.
    void expect_shared_untouched() {
        EXPECT_EQ(updates_, 0);
        EXPECT_EQ(shared_.snapshot(), smb::SmbFetchDiag{});
    }

    tomekeep_testing::TempDir tmp_{"tomekeep-fetch-local"};
    // root_ is initialized from tmp_, so tmp_ must stay declared before it.
    fs::path root_ = tmp_.path(), library_;
    smb::SharedFetchDiag shared_;
    int updates_ = 0;
};

TEST_F(LocalFetchTest, ReadsTheFolderAndKeepsNothing) {
    std::ofstream(library_ / "metadata.db", std::ios::binary) << "local-db";
    const auto src = source::FileSource::local(library_.string());
    // Fresh and non-fresh loads both read the folder directly, with no copy state and no pool or
    // chunk figures.
    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh);
        const FetchOutcome out = read_db_bytes_cached(src, fresh, shared_);
        ASSERT_TRUE(out.result);
        EXPECT_EQ(*out.result, (DbBytes{'l', 'o', 'c', 'a', 'l', '-', 'd', 'b'}));
        EXPECT_EQ(out.copy, CopyState{});
        EXPECT_EQ(out.diag.connect_ms, 0u);
        // diag.bytes counts the 8 bytes of "local-db".
        EXPECT_EQ(out.diag.bytes, 8u);
        EXPECT_EQ(out.diag.chunks_done + out.diag.chunks_total + out.diag.evict_n, 0u);
        EXPECT_FALSE(out.diag.pooled.has_value());
    }
    // The plain and progress entry points give the same result as the cached one.
    EXPECT_EQ(read_db_bytes(src), read_db_bytes_with_progress(src, shared_).result);
    expect_shared_untouched();
    EXPECT_FALSE(fs::exists(root_ / "home")) << "the data folder is not even created";
}

TEST_F(LocalFetchTest, MissingDatabaseIsNotFoundAtItsFileUrl) {
    const auto src = source::FileSource::local(library_.string());
    const FetchOutcome out = read_db_bytes_cached(src, false, shared_);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, TomekeepDbError::Kind::NotFound);
    EXPECT_EQ(out.result.error().location, "file://" + (library_ / "metadata.db").string());
    EXPECT_EQ(out.diag.bytes, 0u);
    EXPECT_EQ(out.copy, CopyState{});
    EXPECT_EQ(read_db_bytes(src), out.result);
    expect_shared_untouched();

    // NOLINTNEXTLINE(bugprone-unused-raii): made and closed at once, zero bytes
    std::ofstream(library_ / "metadata.db");
    // A zero-byte metadata.db counts as not found, with "empty file" as its detail.
    const auto empty = read_db_bytes(src);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), TomekeepDbError::not_found(
                                 "file://" + (library_ / "metadata.db").string(), "empty file"));
    EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(LocalFetchTest, LocalLibraryIsNeverStaleAndTouchesNothing) {
    // Even a path that does not exist succeeds here. A local library is never checked against a
    // stamp, so the result is the default CopyCheck.
    const auto check = metadata_copy_stale(source::FileSource::local("/nonexistent"));
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, CopyCheck{});
    // In JSON, stale is the number 0 (or 1), and the empty strings are kept.
    EXPECT_EQ(models::to_json_text(serialize(*check)), R"({"recorded":"","stale":0,"stamp":""})");
    EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST(CopyCheckJson, StaleTravelsAsANumber) {
    EXPECT_EQ(models::to_json_text(serialize(CopyCheck{true, "3:456", "garbage"})),
              R"({"recorded":"garbage","stale":1,"stamp":"3:456"})");
}

// With XDG_DATA_HOME unset, the data folder is HOME/.local/share/tomekeep. The copy's name follows
// the source kind: local- or smb-metadata.db.
TEST(CopyPath, FollowsTheKindOfSource) {
    const tomekeep_testing::TempDir home("tomekeep-fetch-path");
    ::setenv("HOME", home.str().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const fs::path data = home / ".local/share/tomekeep";
    EXPECT_EQ(metadata_copy_path(source::FileSource::local("/x")), data / "local-metadata.db");
    EXPECT_EQ(metadata_copy_path(source::FileSource::smb_with_creds("h", "s", "", "", "", "")),
              data / "smb-metadata.db");
}

}  // namespace
}  // namespace tomekeep_core::fetch
