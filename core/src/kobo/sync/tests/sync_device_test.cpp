// The copy against the stand-in Kobo: where a kept partial file lets it resume and where it
// starts again, a full device, hostile names, two copies of one book, and the book's data
// from local and SMB libraries.
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kobo/sync/sync_internal.h"
#include "library_generator/library_generator.h"
#include "testing/files.h"
#include "testing/kobo_peer.h"
#include "text/unicode.h"

namespace tomekeep_core::kobo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tomekeep_testing::env;
using tomekeep_testing::random_bytes;
using tomekeep_testing::read_file;

// Copies the bytes one for one into a string, so a file read back from the device can be compared
// with the whole book in one `==`.
std::string as_text(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Makes any missing parent folders first. Truncates, so a seed replaces whatever an earlier case
// left at that path instead of growing it.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Each test writes only inside its own folder under /mnt/onboard, and dest_ is the device path of
// the book a bare push_bytes call copies. on_host reaches the same file from the test's side.
class SyncDevice : public tomekeep_testing::OnboardTest {
protected:
    void SetUp() override {
        OnboardTest::SetUp();
        if (IsSkipped()) return;
        folder_ = own_folder("tk-sync-");
        dest_ = "/mnt/onboard/" + folder_ + "/Book - Writer.kepub.epub";
    }
    ssh::SshAuth auth() const { return {ssh::SshAuth::Password{kobo_.pass}}; }
    // Reduces push_bytes to "ok" or the user's text, so one EXPECT_EQ checks success and the exact
    // failure message alike.
    std::string pushed(const Bytes& book) {
        auto error = push_bytes(ip_, auth(), dest_, book);
        return error ? error->message() : std::string("ok");
    }

    std::string folder_, dest_;
};

// A kept partial file is resumed only when its length is a whole number of 1,048,576-byte pieces,
// no longer than the book, and its bytes match the book. For example, 2,097,152 kept bytes are two
// pieces and the copy starts there. 1,500,000 bytes are not whole pieces, and 2,500,000 is the
// book's size but not whole pieces, so both start at 0. Another edition of the same length fails
// the byte check and also starts at 0.
TEST_F(SyncDevice, ResumesOnlyFromItsOwnWholePieces) {
    struct Case {
        const char* name;
        std::size_t book;
        std::size_t kept;       // bytes of the seeded partial file
        bool other_edition;     // seeded from different bytes
        std::size_t sent_from;  // where the copy starts
    };
    const Case cases[] = {
        {"complete and whole", 3'145'728, 3'145'728, false, 3'145'728},
        {"two pieces kept", 2'500'000, 2'097'152, false, 2'097'152},
        {"not whole pieces", 2'500'000, 1'500'000, false, 0},
        {"longer than the book", 2'500'000, 3'145'728, false, 0},
        {"all of an odd size", 2'500'000, 2'500'000, false, 0},
        {"another edition", 2'500'000, 2'097'152, true, 0},
        {"none", 1'000, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes book = random_bytes(c.book, 21);
        const fs::path part = on_host(dest_ + ".part");
        // Clears the folder so each case starts without the previous case's finished book; an
        // existing destination would make the copy stop as appeared_meanwhile.
        fs::remove_all(fs::path(onboard_) / folder_);
        if (c.kept > 0) {
            const Bytes source = c.other_edition ? random_bytes(c.book, 22) : book;
            Bytes seed = source;
            // Truncates the source to `kept` bytes, or pads it with 0x5a. In "longer than the
            // book", 2,500,000 bytes grow to 3,145,728, which is three whole pieces of foreign
            // bytes.
            seed.resize(c.kept, 0x5a);
            write_bytes(part, seed);
        }
        // The progress shows where the copy started as soon as it decided.
        set_progress(0, 0);
        // The first sample with a nonzero total is taken as the point where the copy decided to
        // start. The earlier reset to (0, 0) keeps a previous copy's total from counting.
        std::atomic<bool> done{false};
        // All ones means "no sample yet". If the total never turns nonzero, this value stays and
        // the check below fails.
        std::uint64_t first_total_done = ~0ull;
        std::thread watch([&] {
            while (!done) {
                const auto [d, t] = progress();
                if (t != 0 && first_total_done == ~0ull) first_total_done = d;
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_EQ(pushed(book), "ok");
        done = true;
        watch.join();
        // In "complete and whole", the start equals the book's 3,145,728 bytes: nothing is sent,
        // and only the rename remains.
        EXPECT_EQ(first_total_done, c.sent_from);
        EXPECT_EQ(progress(), (std::pair<std::uint64_t, std::uint64_t>{c.book, c.book}));
        EXPECT_TRUE(read_file(on_host(dest_)) == as_text(book));
        // A successful copy renames the partial file away; a leftover would be resumed by the next
        // copy of this path.
        EXPECT_FALSE(fs::exists(part));
    }
}

// The destination already exists, so the copy stops before using the piece-aligned partial file.
// Neither file is changed: the 3-byte book is not replaced, and the kept piece is not removed.
TEST_F(SyncDevice, ABookThatAppearedIsLeftAlone) {
    const Bytes book = random_bytes(2'000'000, 5);
    write_bytes(on_host(dest_), Bytes{1, 2, 3});
    write_bytes(on_host(dest_ + ".part"), std::span(book).first(1'048'576));
    EXPECT_EQ(pushed(book), SyncError::appeared_meanwhile().message());
    EXPECT_EQ(fs::file_size(on_host(dest_)), 3u);
    EXPECT_EQ(fs::file_size(on_host(dest_ + ".part")), 1'048'576u);
}

// A name of 251 to 255 units fits FAT, but "{name}.part" would not: the partial file takes
// ".part" in place of ".epub" there. The stand-in holds 255 bytes, so ASCII names show it.
TEST_F(SyncDevice, NamesUpToTheLimitGoThroughAPartialFileThatFits) {
    // Each name is `units - 11` letters plus the 11 characters of ".kepub.epub". At 250,
    // "{name}.part" is 255 long and fits. At 251 and 255 it would not, so ".part" takes the place
    // of ".epub" and keeps the same length.
    const Bytes book = random_bytes(1'500'000, 12);
    for (const std::size_t units : {250u, 251u, 255u}) {
        SCOPED_TRACE(units);
        const std::string name = std::string(units - 11, 'n') + ".kepub.epub";
        dest_ = "/mnt/onboard/" + folder_ + "/" + name;
        EXPECT_EQ(pushed(book), "ok");
        EXPECT_TRUE(read_file(on_host(dest_)) == as_text(book));
        // Exactly one entry means the book arrived and no partial file, of either name form, was
        // left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(onboard_) / folder_),
                                fs::directory_iterator()),
                  1);
        // Removed so the next size's directory count sees only its own book.
        fs::remove(on_host(dest_));
    }
}

// The message names the refused path component, cut so the detail stays within 300 characters. The
// 53 characters before the name leave room for 247 of it. Neither attempt may create anything
// under the test's folder.
TEST_F(SyncDevice, ARefusedNameIsNamedNeverCountedNorResumed) {
    const Bytes book = random_bytes(3'000, 13);
    const std::string refused =
        "Sync failed: the Kobo refused the file name (File name too long): ";
    // A folder name longer than the device holds.
    const std::string folder(260, 'F');
    dest_ = "/mnt/onboard/" + folder_ + "/" + folder + "/Book - W.kepub.epub";
    // The 260-character folder itself is the component named, not the file name.
    EXPECT_EQ(pushed(book), refused + std::string(247, 'F'));
    // A file name longer than the device holds (300 bytes).
    const std::string name = std::string(289, 'n') + ".kepub.epub";
    dest_ = "/mnt/onboard/" + folder_ + "/" + name;
    EXPECT_EQ(pushed(book), refused + std::string(247, 'n'));
    EXPECT_TRUE(fs::is_empty(fs::path(onboard_) / folder_));
}

// The device's storage is its own tmpfs: shrinking it makes the device full without
// writing a filler.
class FullDevice : public SyncDevice {
protected:
    void TearDown() override {
        resize("2g");
        SyncDevice::TearDown();
    }
    // Remounting the tmpfs with a new size changes only its limit; files already stored stay.
    void resize(const std::string& size) {
        const std::string cmd = "mount -o remount,size=" + size + " '" + onboard_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::uint64_t used_bytes() {
        struct statvfs st {};
        ::statvfs(onboard_.c_str(), &st);
        return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    }
};

TEST_F(FullDevice, StorageMessageThenKeptBytesThenResumeWhenFreed) {
    const Bytes book = random_bytes(3'000'000, 8);
    // Too little room for the book and its margin: nothing is made on the device.
    resize(std::to_string((used_bytes() + 3'000'000) / 4096 * 4096 + 4096));
    EXPECT_EQ(pushed(book), SyncError::storage_full().message());
    // The room check runs before anything is made, so not even the book's folder exists.
    EXPECT_FALSE(fs::exists(fs::path(onboard_) / folder_));

    // Room enough at the start; the device fills up once the first piece is there.
    resize("2g");
    std::atomic<bool> stop{false};
    // Waits until the first whole piece is counted, then shrinks the storage to about 200,000
    // bytes of free space. The second piece, which ends at 2,097,152, then cannot be kept in full.
    std::thread filler([&] {
        while (!stop && progress().first < 1'048'576) std::this_thread::sleep_for(1ms);
        if (!stop) resize(std::to_string((used_bytes() + 200'000) / 4096 * 4096));
    });
    set_progress(0, 0);
    const std::string failed = pushed(book);
    // Setting stop ends the filler's wait even when the copy failed before its first piece was
    // counted.
    stop = true;
    filler.join();
    EXPECT_TRUE(failed.starts_with("Sync failed: Kobo kept ")) << failed;
    EXPECT_TRUE(failed.ends_with("of 2097152 bytes \u2014 retry resumes (1048576/3000000 done)"))
        << failed;

    // Once there is room again, the copy resumes after the one kept piece and still ends
    // byte-identical.
    resize("2g");
    EXPECT_EQ(pushed(book), "ok");
    EXPECT_TRUE(read_file(on_host(dest_)) == as_text(book));
}

// ---- whole syncs from a library ----

class SyncLibrary : public SyncDevice {
protected:
    void SetUp() override {
        SyncDevice::SetUp();
        if (IsSkipped()) return;
        lib_ = root_ / "library";
    }
    // Books of `desc`, every EPUB file then replaced by `epub` (when given).
    source::FileSource library(json books, const std::optional<Bytes>& epub, const fs::path& dir) {
        auto made = tomekeep_tools::make_library(json{{"books", books}}, dir);
        EXPECT_TRUE(made) << made.error();
        if (epub) {
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                if (e.path().extension() == ".epub") write_bytes(e.path(), *epub);
            }
        }
        return source::FileSource::local(dir.string());
    }
    // The author's sort value is the test's folder. The device destination is then
    // "/mnt/onboard/<folder_>/<title> - <author>.kepub.epub", as the check after book 1 shows.
    json book(std::int64_t id, const std::string& title, const std::string& author) const {
        return json{{"id", id},
                    {"title", title},
                    {"authors", {{{"name", author}, {"sort", folder_}}}},
                    {"formats", {{{"format", "EPUB"}, {"content", "x"}}}}};
    }
    std::string launches() const {
        return read_file(fs::path(onboard_) / ".adds/koreader/launches.log");
    }

    fs::path lib_;
};

// The lowercase "epub" format is the one read, over KEPUB and EPUB3. A book without authors, a
// folder that climbs out of the library or is absolute, and a missing or negative id each give
// no_epub. An empty EPUB gives its own error.
TEST_F(SyncLibrary, BookDataFailuresAndFormats) {
    json books = json::array();
    books.push_back(book(1, "Plain", "A"));
    json pdf = book(2, "Pdf Only", "A");
    pdf["formats"] = {{{"format", "PDF"}, {"content", "pdf"}}};
    books.push_back(pdf);
    json lonely = book(3, "No Author", "A");
    lonely["authors"] = json::array();
    books.push_back(lonely);
    json climbing = book(4, "Climbing", "A");
    climbing["path"] = "A/../../outside";
    books.push_back(climbing);
    json absolute = book(5, "Absolute", "A");
    absolute["path"] = "/etc";
    books.push_back(absolute);
    json both = book(6, "Both", "A");
    both["formats"] = {{{"format", "KEPUB"}, {"content", "kepub"}},
                       {{"format", "epub"}, {"content", "epub!"}},
                       {{"format", "EPUB3"}, {"content", "epub3"}}};
    books.push_back(both);
    json empty = book(7, "Empty", "A");
    empty["formats"] = {{{"format", "EPUB"}, {"content", ""}, {"size", 0}}};
    books.push_back(empty);
    const auto source = library(books, std::nullopt, lib_);

    // Reduces either alternative to one string: the error's message, or "bytes:" followed by the
    // content.
    auto kind = [&](std::int64_t id) {
        auto got = epub_for_book(source, id);
        if (auto* e = std::get_if<SyncError>(&got)) return e->message();
        return "bytes:" + as_text(std::get<BookFile>(got).bytes);
    };
    EXPECT_EQ(kind(1), "bytes:x");
    EXPECT_EQ(kind(2), SyncError::no_epub().message());
    EXPECT_EQ(kind(3), SyncError::no_epub().message());
    EXPECT_EQ(kind(4), SyncError::no_epub().message());
    EXPECT_EQ(kind(5), SyncError::no_epub().message());
    EXPECT_EQ(kind(6), "bytes:epub!");
    EXPECT_EQ(kind(7), SyncError::empty_epub().message());
    EXPECT_EQ(kind(99), SyncError::no_epub().message());
    EXPECT_EQ(kind(-3), SyncError::no_epub().message());
    auto first = epub_for_book(source, 1);
    EXPECT_EQ(std::get<BookFile>(first).destination,
              "/mnt/onboard/" + folder_ + "/Plain - A.kepub.epub");

    // A data name that climbs out of the book folder is never read.
    const fs::path outside = root_ / "secret.epub";
    write_bytes(outside, Bytes{'s'});
    json sneaky = book(8, "Sneaky", "A");
    sneaky["formats"] = {{{"format", "EPUB"}, {"name", "../../secret"}, {"content", "x"}}};
    const auto other = library(json::array({sneaky}), std::nullopt, root_ / "lib2");
    EXPECT_EQ(std::get<SyncError>(epub_for_book(other, 8)).message(),
              SyncError::no_epub().message());

    // The same book over SMB gives the same bytes; a library on another share gives none.
    if (const tomekeep_testing::SmbPeer peer; !peer.dir.empty()) {
        const tomekeep_testing::ShareFolder share("tk-sync");
        const fs::path& smb_dir = share.path();
        const Bytes epub = random_bytes(1'500'000, 31);
        library(json::array({book(1, "Plain", "A")}), epub, smb_dir);
        // Directories get 0755 and files 0644, so the files written here can be read through the
        // share.
        fs::permissions(smb_dir, fs::perms(0755));
        for (const auto& e : fs::recursive_directory_iterator(smb_dir)) {
            fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
        }
        const auto smb = source::FileSource::smb_with_creds(peer.host, peer.share, share.name(),
                                                            peer.user, peer.pass, peer.domain);
        auto got = epub_for_book(smb, 1);
        ASSERT_TRUE(std::holds_alternative<BookFile>(got)) << std::get<SyncError>(got).message();
        EXPECT_TRUE(std::get<BookFile>(got).bytes == epub);
        // Bytes() is a present but empty replacement, so every EPUB becomes zero bytes. Because
        // each call reads the library afresh, the next read sees the empty file.
        library(json::array({book(1, "Plain", "A")}), Bytes(), smb_dir);
        EXPECT_EQ(std::get<SyncError>(epub_for_book(smb, 1)).message(),
                  SyncError::empty_epub().message());
        // A book folder naming another share is never read, even on the same server.
        json elsewhere = book(2, "Elsewhere", "A");
        elsewhere["path"] = "smb://" + peer.host + "/other/" + share.name() + "/x";
        library(json::array({elsewhere}), random_bytes(10, 1), smb_dir);
        EXPECT_EQ(std::get<SyncError>(epub_for_book(smb, 2)).message(),
                  SyncError::no_epub().message());
        fs::remove_all(smb_dir);
    }
}

TEST_F(SyncLibrary, HostileNamesOpenOrFailCleanly) {
    const std::string long_text(400, 'L');
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Rock 'n' Roll $(touch pwned)", "Ann $(touch pwned) O'Brien"},
        {"`touch pwned` back\\quotes", "`touch pwned`"},
        {"Line\nbreak; touch pwned", "Au\nthor"},
        {"日本語のタイトル", "村上 春樹"},
        {long_text, long_text},
    };
    json books = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        json b = book(static_cast<std::int64_t>(i + 1), names[i].first, names[i].second);
        // Plain author names replace the object form with its sort value, so these books land in
        // folders named from the hostile text. That is why the entries added to onboard are listed
        // and removed afterwards.
        b["authors"] = {names[i].second};
        // The library's own folder names stay plain: only the device sees the names.
        b["path"] = "h" + std::to_string(i);
        b["formats"] = {{{"format", "EPUB"}, {"name", "book"}, {"content", "x"}}};
        books.push_back(b);
    }
    const auto source = library(books, random_bytes(5'000, 2), lib_);
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(onboard_)) before.insert(e.path());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const json out =
            sync_and_open(ip_, auth(), source, static_cast<std::int64_t>(i + 1)).to_json();
        SCOPED_TRACE(out.dump());
        if (out.at("status") == "opened") {
            const std::string path = out.at("path");
            // An opened book must be the one launched, and the full 5,000 bytes must be at the
            // reported path.
            EXPECT_NE(launches().find("[" + path + "]\n"), std::string::npos);
            EXPECT_EQ(read_file(on_host(path)).size(), 5'000u);
        } else {
            EXPECT_EQ(out.at("code"), 1);
            EXPECT_TRUE(out.at("message").get<std::string>().starts_with("Sync failed: "));
        }
    }
    for (const auto& e : fs::directory_iterator(onboard_)) {
        if (!before.contains(e.path())) fs::remove_all(e.path());
    }
    // A name that ran as a command would have created "pwned" in one of these three folders.
    EXPECT_FALSE(fs::exists(env("TEST_PEERS_DIR") + "/kobo/root/pwned"));
    EXPECT_FALSE(fs::exists(env("TEST_KOBO_TMP") + "/pwned"));
    EXPECT_FALSE(fs::exists(fs::path(onboard_) / "pwned"));
}

// Titles of characters above U+FFFF: the destination always fits FAT (255 UTF-16 units) and
// is the predicted path. The stand-in holds 255 bytes, so a longer name fails there, saying
// why: 100 characters are cut by the length cap and fit; 140 and 200 are cut to 255 units,
// 464 bytes and more.
TEST_F(SyncLibrary, AstralTitlesFitFatOrAreRefusedByName) {
    // Each of these characters is 4 UTF-8 bytes and 2 UTF-16 units, so bytes grow twice as fast as
    // units.
    const std::string emoji = "\xF0\x9F\x98\x80", cjk_b = "\xF0\xA0\x80\x80";
    struct Case {
        int chars;
        bool fits_stand_in;
    };
    const Case cases[] = {{100, true}, {140, false}, {200, false}};
    json books = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string title;
        for (int c = 0; c < cases[i].chars; ++c) title += c % 2 ? cjk_b : emoji;
        json b = book(static_cast<std::int64_t>(i + 1), title, "Ann Smith");
        // The library's own folder and file names stay short: only the device sees the title.
        b["path"] = "a" + std::to_string(i);
        b["formats"] = {{{"format", "EPUB"}, {"name", "book"}, {"content", "x"}}};
        books.push_back(b);
    }
    const Bytes epub = random_bytes(3'000, 14);
    const auto source = library(books, epub, lib_);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.chars);
        const std::string title = books[i].at("title");
        const auto id = static_cast<std::int64_t>(i + 1);
        const std::string dest = std::get<BookFile>(epub_for_book(source, id)).destination;
        EXPECT_EQ(dest, predicted_path(title, folder_, "Ann Smith"));
        const std::string name = dest.substr(dest.rfind('/') + 1);
        EXPECT_LE(text::utf16_length(name), kMaxNameUnits);

        const json out = sync_and_open(ip_, auth(), source, id).to_json();
        if (c.fits_stand_in) {
            ASSERT_EQ(out.at("status"), "opened") << out;
            EXPECT_EQ(out.at("path"), dest);
            EXPECT_TRUE(read_file(on_host(dest)) == as_text(epub));
        } else {
            EXPECT_EQ(text::utf16_length(name), kMaxNameUnits);
            const std::string refused =
                "Sync failed: the Kobo refused the file name (File name too long): " + name;
            EXPECT_EQ(out, (json{{"code", 1}, {"message", refused}, {"status", "failed"}}));
        }
    }
}

TEST_F(SyncLibrary, TwoThreadsOneBook) {
    const Bytes epub = random_bytes(3'000'000, 41);
    const auto source = library(json::array({book(1, "Twice", "W")}), epub, lib_);
    // Each thread counts itself and spins until both have, so the two calls start as close
    // together as possible.
    std::atomic<int> ready{0};
    json answers[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            answers[i] = sync_and_open(ip_, auth(), source, 1).to_json();
        });
    }
    for (auto& t : threads) t.join();
    // Which thread wins is not fixed, so the opened answer is found first and the other is taken
    // as the refused one.
    const int opened = answers[0].at("status") == "opened" ? 0 : 1;
    const json& refused = answers[1 - opened];
    ASSERT_EQ(answers[opened].at("status"), "opened") << answers[opened];
    EXPECT_EQ(
        refused,
        (json{{"code", 1},
              {"message",
               "Sync failed: already copying this book to the Kobo \u2014 wait for it to finish"},
              {"status", "failed"}}));
    EXPECT_TRUE(read_file(on_host(answers[opened].at("path"))) == as_text(epub));
    // Done: the same book may be copied again (and now finds itself there).
    EXPECT_EQ(sync_and_open(ip_, auth(), source, 1).to_json().at("message"),
              SyncError::appeared_meanwhile().message());
}

// Run as a child process by TwoProcessesThenAThird.
TEST_F(SyncLibrary, ChildSync) {
    // The child run is selected by the environment; in a normal run this test does nothing.
    if (env("TK_SYNC_CHILD_LIB").empty()) GTEST_SKIP() << "only as a child";
    sync_and_open(ip_, auth(), source::FileSource::local(env("TK_SYNC_CHILD_LIB")), 1);
}

// Two separate processes copy the same book at once, each with its own program state, so both may
// append to the one partial file.
TEST_F(SyncLibrary, TwoProcessesThenAThird) {
    const Bytes epub = random_bytes(4'000'000, 51);
    const auto source = library(json::array({book(1, "Racing", "R")}), epub, lib_);
    // The test's own binary is rerun with a filter that selects only ChildSync.
    const std::string self = fs::read_symlink("/proc/self/exe");
    const std::string child = "TK_SYNC_CHILD_LIB='" + lib_.string() + "' '" + self +
                              "' --gtest_filter=SyncLibrary.ChildSync >/dev/null 2>&1";
    // Both append to one partial file; whatever they leave, a later sync must not resume a
    // mix of them.
    const std::string both = "(" + child + " & " + child + " & wait)";
    ASSERT_EQ(std::system(both.c_str()), 0);
    const fs::path dest = on_host("/mnt/onboard/" + folder_ + "/Racing - R.kepub.epub");
    // Removing the book makes the third copy proceed instead of stopping as appeared_meanwhile, so
    // it must deal with whatever partial file the two children left.
    fs::remove(dest);
    const json out = sync_and_open(ip_, auth(), source, 1).to_json();
    ASSERT_EQ(out.at("status"), "opened") << out;
    EXPECT_TRUE(read_file(dest) == as_text(epub));
}

}  // namespace
}  // namespace tomekeep_core::kobo::sync
