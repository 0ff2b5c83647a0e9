/*
 * Tests the saved metadata copy and its stamp file: where they live, how a copy file and a
 * recorded stamp are read back, and how stores replace them. SavedCopyTest points HOME at a fresh
 * temporary folder and clears XDG_DATA_HOME, so the data folder the tests expect, data_, lies
 * inside it. Its helpers write, read and time-stamp files and list leftover names, which the store
 * tests use to check that no temporary file survives. SmbCopyTest adds two SMB libraries and
 * stores a copy of the first with its stamp before each test. It then checks what read_saved_copy
 * answers for each library after the pair is altered, replaced between its two reads, or replaced
 * from another thread.
 */
#include "fetch/saved_copy.h"
#include "fetch/saved_copy_internal.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tomekeep_core::fetch {
namespace {

namespace fs = std::filesystem;

class SavedCopyTest : public ::testing::Test {
protected:
    // The last argument 1 to setenv overwrites any existing HOME, so the data folder is expected
    // at HOME/.local/share/tomekeep under this test's own temporary root.
    void SetUp() override {
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        data_ = root_ / ".local/share/tomekeep";
    }

    static void write_file(const fs::path& path, std::string_view content) {
        // Parent folders are made first so a write into a data folder that does not exist yet
        // still succeeds.
        fs::create_directories(path.parent_path());
        // The unnamed ofstream is destroyed at the end of the statement, which flushes and closes
        // it, so the content is on disk before the next line runs.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read_file(const fs::path& path) {
        // Binary mode keeps "\r\n" and other bytes exactly as stored, which the stamp comparisons
        // rely on.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static DbBytes bytes(std::string_view text) { return DbBytes(text.begin(), text.end()); }
    static void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
        struct timespec times[2];
        // The nanosecond count splits into whole seconds and the remainder: 5'250'000'000 ns gives
        // tv_sec 5 and tv_nsec 250'000'000. Access and modification times get the same value.
        times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
        times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Masking with 0777 drops the file-type bits, so the result compares directly against 0700
        // or 0600.
        return st.st_mode & 0777;
    }
    // Names in a folder other than the given ones: leftovers of a replacement.
    static std::vector<std::string> others(const fs::path& dir,
                                           const std::set<std::string>& expected) {
        std::vector<std::string> found;
        std::error_code ec;
        // With an error_code, a missing or unreadable folder yields no entries instead of
        // throwing, so the result is an empty list.
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (!expected.contains(name)) found.push_back(name);
        }
        return found;
    }

    // tmp_ is declared before root_ and so is constructed first; root_ copies its path, and
    // swapping the two declarations would read an unconstructed TempDir.
    tomekeep_testing::TempDir tmp_{"tomekeep-saved-copy"};
    fs::path root_ = tmp_.path();
    fs::path data_;
};

TEST_F(SavedCopyTest, NamesLiveInTheDataFolder) {
    EXPECT_EQ(metadata_copy_path(SourceKind::Smb), data_ / "smb-metadata.db");
    EXPECT_EQ(metadata_copy_path(SourceKind::Local), data_ / "local-metadata.db");
    EXPECT_EQ(metadata_stamp_path(), data_ / "smb-metadata.stamp");
    // Asking for the paths leaves the data folder in place, as this check shows.
    EXPECT_TRUE(fs::is_directory(data_));
}

TEST_F(SavedCopyTest, ReadCopyFileGivesBytesAndWholeSecondsOfAge) {
    const fs::path path = root_ / "copy.db";
    // An absent file, a zero-length file and a folder all give no copy, so an empty copy counts
    // the same as none.
    EXPECT_FALSE(read_copy_file(path)) << "absent";
    write_file(path, "");
    EXPECT_FALSE(read_copy_file(path)) << "empty";
    fs::create_directory(root_ / "folder.db");
    EXPECT_FALSE(read_copy_file(root_ / "folder.db")) << "a folder";

    // 3 * 65536 + 17 is 196,625 bytes: three full 64 KiB blocks and 17 bytes more.
    const std::string big(3 * 65536 + 17, 'x');  // longer than one read
    write_file(path, big);
    // The age in whole seconds, 100.5 s and however long the machine took to read it.
    const auto planted = std::chrono::system_clock::now();
    set_mtime(path, planted - std::chrono::milliseconds(100'500));
    auto copy = read_copy_file(path);
    const std::chrono::duration<double> took = std::chrono::system_clock::now() - planted;
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->bytes, bytes(big));
    EXPECT_GE(copy->age_secs, 100u);
    // With took at 0.3 s the bound is the cast of 100.8, which is 100, so an age rounded up to 101
    // would fail; the age must be truncated to whole seconds.
    EXPECT_LE(copy->age_secs, static_cast<std::uint64_t>(100.5 + took.count()));

    // A modification time an hour in the future must not give a wrapped or small age.
    set_mtime(path, std::chrono::system_clock::now() + std::chrono::hours(1));
    copy = read_copy_file(path);
    ASSERT_TRUE(copy);
    // The expected value is the largest std::uint64_t.
    EXPECT_EQ(copy->age_secs, 18446744073709551615u);
}

TEST_F(SavedCopyTest, RecordedStampIsTrimmedUtf8Text) {
    const fs::path path = root_ / "stamp";
    struct Case {
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> recorded;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \r\n\xC2\xA0", std::nullopt},
        {"123:456\r\n", "123:456"},
        {"garbage\n", "garbage"},
        {"123:456\xFF\n", std::nullopt},  // not UTF-8
        {"\xE3\x80\x80"
         "1 : 2\n",
         "1 : 2"},
    };
    // The cases show that a missing file, blank text and bytes that are not UTF-8 give nothing.
    // Text is trimmed at both ends but not parsed ("garbage" is returned). In the last case the
    // leading byte sequence is trimmed while the spaces inside "1 : 2" stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("<no file>"));
        // Removing first keeps a file left by the previous case from leaking into a no-file case.
        fs::remove(path);
        if (c.content) write_file(path, *c.content);
        const auto recorded = read_recorded_stamp(path);
        EXPECT_EQ(recorded ? std::optional(recorded->stamp) : std::nullopt, c.recorded);
    }
}

TEST_F(SavedCopyTest, StoresArePrivateWholeAndLeaveNoTemporaryFile) {
    const fs::path copy = metadata_copy_path(SourceKind::Smb);
    const fs::path stamp = metadata_stamp_path();
    // Removing the folder makes the store create it again, so the 0700 check covers a folder the
    // store itself made.
    fs::remove_all(data_);  // the store makes the folder again
    EXPECT_TRUE(store_copy(copy, bytes("database-v1")));
    EXPECT_TRUE(store_stamp(stamp, DbStamp{11, -5}));
    EXPECT_EQ(read_file(copy), "database-v1");
    // The stamp is written as its two numbers joined by a colon with a trailing newline; the
    // negative second number keeps its sign.
    EXPECT_EQ(read_file(stamp), "11:-5\n");
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(mode_of(stamp), 0600u);

    // An empty byte sequence is refused with false and the earlier copy is left as it was.
    EXPECT_FALSE(store_copy(copy, {}));
    EXPECT_EQ(read_file(copy), "database-v1") << "an empty download never replaces the copy";
    EXPECT_TRUE(store_copy(copy, bytes("v2")));
    EXPECT_EQ(read_file(copy), "v2");
    // No temporary name may remain after a successful store, nor after a refused one.
    EXPECT_EQ(others(data_, {"smb-metadata.db", "smb-metadata.stamp"}), std::vector<std::string>{});
}

TEST_F(SavedCopyTest, NothingIsStoredOnceStopped) {
    const fs::path copy = metadata_copy_path(SourceKind::Smb);
    const fs::path stamp = metadata_stamp_path();
    write_file(copy, "old");
    write_file(stamp, "3:1\n");
    std::stop_source stop;
    // The stop is requested before either call, so both stores must return false without touching
    // the existing files.
    stop.request_stop();
    EXPECT_FALSE(store_copy(copy, bytes("new"), stop.get_token()));
    EXPECT_FALSE(store_stamp(stamp, DbStamp{3, 2}, stop.get_token()));
    EXPECT_EQ(read_file(copy), "old");
    EXPECT_EQ(read_file(stamp), "3:1\n");
    EXPECT_EQ(others(data_, {"smb-metadata.db", "smb-metadata.stamp"}), std::vector<std::string>{});
}

TEST_F(SavedCopyTest, FailedStoresKeepTheOldFileAndLeaveNoTemporaryFile) {
    // A folder where the copy belongs: the rename fails after a complete write.
    const fs::path copy = data_ / "smb-metadata.db";
    // A non-empty folder at the copy's path cannot be replaced by renaming a file over it.
    write_file(copy / "inside", "x");
    EXPECT_FALSE(store_copy(copy, bytes("new")));
    EXPECT_TRUE(fs::is_directory(copy));
    EXPECT_EQ(others(data_, {"smb-metadata.db"}), std::vector<std::string>{});

    // A plain file where the data folder belongs: nothing can be created at all.
    fs::remove_all(data_);
    // With a plain file where the data folder belongs, every store fails and every read returns
    // nothing instead of throwing.
    write_file(data_, "not a folder");
    EXPECT_FALSE(store_copy(copy, bytes("new")));
    EXPECT_FALSE(store_stamp(data_ / "smb-metadata.stamp", DbStamp{1, 2}));
    EXPECT_EQ(read_file(data_), "not a folder");
    EXPECT_FALSE(read_copy_file(copy));
    EXPECT_FALSE(read_recorded_stamp(data_ / "smb-metadata.stamp"));
}

TEST_F(SavedCopyTest, FullDiskKeepsTheOldCopy) {
    // A 64 KiB tmpfs in a private mount namespace: the write of a bigger copy runs out of
    // space half way. Needs root, as the test peers' namespace gives.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
    // The mount happens in a forked child so the namespace change never reaches the test process.
    // Assertions in the child would not report to the parent, so the child folds its checks into
    // one exit status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Remounting / recursively as private keeps the tmpfs mount below from propagating out of
        // the new namespace. Exit code 77 tells the parent that setup failed and the test should
        // be skipped.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(77);
        }
        fs::create_directories(data_);
        if (::mount("tomekeep-full", data_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            ::_exit(77);
        }
        const fs::path copy = data_ / "smb-metadata.db";
        bool ok = store_copy(copy, bytes("old copy"));
        // A 256 KiB copy cannot fit in a 64 KiB tmpfs, so this store must fail and "old copy" must
        // still be read back afterwards.
        ok = ok && !store_copy(copy, DbBytes(std::size_t{256} * 1024, 'n'));
        ok = ok && read_file(copy) == "old copy";
        // The half-written temporary file must also be gone after the out-of-space failure.
        ok = ok && others(data_, {"smb-metadata.db"}).empty();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails here, before its exit code is looked at.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SavedCopyTest, ConcurrentReplacementsAreSeenWhole) {
    // Writers store copies of different lengths, each one letter throughout, and stamps;
    // readers must only ever see one of them whole.
    const fs::path copy = metadata_copy_path(SourceKind::Smb);
    const fs::path stamp = metadata_stamp_path();
    ASSERT_TRUE(store_copy(copy, DbBytes(1000, 'a')));
    ASSERT_TRUE(store_stamp(stamp, DbStamp{1000, 1}));
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (t % 2 == 0) {
                    // Even-numbered threads write, and each write has its own length filled with
                    // its own letter: for t = 2 and i = 3 the length is 1000 + 83 * 997 = 83,751
                    // bytes of 'c'.
                    const std::size_t size = 1000 + static_cast<std::size_t>(t * 40 + i) * 997;
                    store_copy(copy, DbBytes(size, static_cast<std::uint8_t>('a' + t)));
                    store_stamp(stamp, DbStamp{size, t * 100 + i});
                } else {
                    // Odd-numbered threads read. A copy whose bytes are not all equal to its first
                    // byte would be a mix of two writes.
                    const auto read = read_copy_file(copy);
                    if (!read || read->bytes.empty() ||
                        std::count(read->bytes.begin(), read->bytes.end(), read->bytes[0]) !=
                            static_cast<std::ptrdiff_t>(read->bytes.size())) {
                        torn = true;
                    }
                    const auto recorded = read_recorded_stamp(stamp);
                    // A stamp that was read but does not parse would also mean a partial write was
                    // seen.
                    if (!recorded || !DbStamp::parse(recorded->stamp)) torn = true;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn);
    // After all threads finish, none of the 160 stores may have left a temporary name behind.
    EXPECT_EQ(others(data_, {"smb-metadata.db", "smb-metadata.stamp"}), std::vector<std::string>{});
}

// Two SMB libraries and a copy of the first stored with its stamp; the hook between the reads
// is cleared after each test.
class SmbCopyTest : public SavedCopyTest {
protected:
    // Every SmbCopyTest starts from a pair stored for a_: the copy "copy of A" and the stamp {9,
    // 1}; 9 is the length of that text.
    void SetUp() override {
        SavedCopyTest::SetUp();
        copy_ = metadata_copy_path(SourceKind::Smb);
        stamp_ = metadata_stamp_path();
        ASSERT_TRUE(store(a_, "copy of A", DbStamp{9, 1}));
    }
    // Clearing the hook keeps a lambda that captures one test's local state from running in a
    // later test.
    void TearDown() override { set_between_reads_hook(nullptr); }

    static CopyOrigin origin(const source::FileSource& src, std::string_view content) {
        // The origin pairs the library's SMB location with the copy's bytes, so it describes both
        // where the copy came from and its content.
        return CopyOrigin::of(src.as_smb()->location, bytes(content));
    }
    // The pair as a download of `src` stores it.
    static bool store(const source::FileSource& src, std::string_view content, DbStamp stamp) {
        return store_copy_and_stamp(bytes(content), stamp, origin(src, content));
    }
    // What a load gets from the saved copy: its text, "absent" or "damaged".
    static std::string answer(const source::FileSource& src) {
        const auto copy = read_saved_copy(src);
        if (copy) return std::string(copy->bytes.begin(), copy->bytes.end());
        // An error other than Absent is reported as "damaged".
        return copy.error() == CopyMiss::Absent ? "absent" : "damaged";
    }

    // a_ and b_ differ only in their third argument, so a copy stored for a_ must not answer for
    // b_.
    const source::FileSource a_ =
        source::FileSource::smb_with_creds("nas", "books", "Calibre", "u", "p", "");
    const source::FileSource b_ =
        source::FileSource::smb_with_creds("nas", "books", "Other", "u", "p", "");
    fs::path copy_, stamp_;  // in the data folder of this test's HOME
};

TEST_F(SmbCopyTest, OnlyAWellFormedStampVouchesForTheCopy) {
    const std::string written = read_file(stamp_);
    // origin_a is everything after the stamp's first line: the origin text that store wrote for
    // a_.
    const std::string origin_a = written.substr(written.find('\n') + 1);
    struct Case {
        const char* what;
        std::function<void()> apply;
        std::string for_a, for_b;
    } const cases[] = {
        {"as stored", [] {}, "copy of A", "absent"},
        {"its line alone, from an older build: unchecked, for every library",
         [&] { write_file(stamp_, "9:1\n"); }, "copy of A", "copy of A"},
        {"no stamp file", [&] { fs::remove(stamp_); }, "damaged", "damaged"},
        {"a byte 0xFF appended", [&] { write_file(stamp_, written + "\xFF"); }, "damaged",
         "damaged"},
        {"blank", [&] { write_file(stamp_, " \n"); }, "damaged", "damaged"},
        {"a folder",
         [&] {
             fs::remove(stamp_);
             fs::create_directory(stamp_);
         },
         "damaged", "damaged"},
        {"larger than any stamp", [&] { write_file(stamp_, written + std::string(70'000, ' ')); },
         "damaged", "damaged"},
        {"a line alone that is no stamp", [&] { write_file(stamp_, "garbage\n"); }, "damaged",
         "damaged"},
        {"a first line that is no stamp", [&] { write_file(stamp_, "garbage\n" + origin_a); },
         "damaged", "damaged"},
        {"an origin line that is no origin", [&] { write_file(stamp_, "9:1\n{\"host\":1}\n"); },
         "damaged", "damaged"},
        {"no stamp file and no copy",
         [&] {
             fs::remove(stamp_);
             fs::remove(copy_);
         },
         "absent", "absent"},
        // A download stopped between its steps: the copy its origin describes still answers.
        {"marked as being replaced", [&] { ASSERT_TRUE(mark_replacing()); }, "copy of A", "absent"},
        {"marked as being replaced, the new copy in place",
         [&] {
             ASSERT_TRUE(mark_replacing());
             ASSERT_TRUE(store_copy(copy_, bytes("new copy of A")));
         },
         "absent", "absent"},
    };
    // Each case starts again from a freshly stored pair. remove_all is used because one case
    // leaves a folder at the stamp path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(stamp_);
        ASSERT_TRUE(store(a_, "copy of A", DbStamp{9, 1}));
        c.apply();
        EXPECT_EQ(answer(a_), c.for_a);
        EXPECT_EQ(answer(b_), c.for_b);
    }
}

// Another window replaces the pair between the read of the stamp file and the read of the
// copy: the copy read does not match the stamp read, and yet nothing is damaged.
TEST_F(SmbCopyTest, PairReplacedBetweenTheReadsIsReadAgain) {
    // The hook runs between the read of the stamp file and the read of the copy, and call counts
    // each such pause.
    struct Case {
        const char* what;
        std::function<void(int call)> between;  // `call` counts from 1
        std::string answer;
    } const cases[] = {
        {"a whole replacement",
         [&](int call) {
             if (call == 1) {
                 // "copy of A, v2" is 13 bytes, matching the first number of its stamp {13, 2}.
                 store(a_, "copy of A, v2", DbStamp{13, 2});
             }
         },
         "copy of A, v2"},
        {"a whole replacement by another library's download",
         [&](int call) {
             if (call == 1) {
                 store(b_, "copy of B", DbStamp{9, 3});
             }
         },
         "absent"},
        {"a replacement that has not stored its stamp yet",
         [&](int call) {
             if (call == 1) {
                 mark_replacing();
                 // The mark is set and the copy is stored, but no new stamp is written, so the
                 // pair stays marked as being replaced.
                 store_copy(copy_, bytes("copy of A, v2"));
             }
         },
         "absent"},
        {"a replacement at every read",
         [&](int call) {
             const std::string v = "copy of A, v" + std::to_string(call + 1);
             // Each call stores a new pair: on call 1 the text is "copy of A, v2", 13 bytes,
             // stamped {13, 2}. A load that sees a change on both of its tries gives up with
             // "absent", not "damaged".
             store(a_, v, DbStamp{v.size(), call + 1});
         },
         "absent"},
        // Not a replacement: the copy changed under an unchanged stamp.
        {"the copy alone", [&](int) { store_copy(copy_, bytes("copy of A, changed")); }, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store(a_, "copy of A", DbStamp{9, 1}));
        int calls = 0;
        set_between_reads_hook([&] { c.between(++calls); });
        EXPECT_EQ(answer(a_), c.answer);
        set_between_reads_hook(nullptr);
        // Even when every read is disturbed, the load reads the pair at most twice.
        EXPECT_LE(calls, 2) << "read at most twice";
    }
}

// One download replacing the pair again and again while loads read it: a load gets a whole
// copy that its stamp describes, or none, never a damaged one.
TEST_F(SmbCopyTest, ReadsBesideReplacementsNeverSeeDamage) {
    std::atomic<bool> done{false};
    std::atomic<int> damaged{0}, wrong{0};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            // Copy i is 1000 + i * 4099 bytes of one letter. For i = 27 that is 111,673 bytes of
            // 'b'; the letter cycles every 26 copies.
            const DbBytes copy(1000 + static_cast<std::size_t>(i) * 4099,
                               static_cast<std::uint8_t>('a' + i % 26));
            store_copy_and_stamp(copy, DbStamp{copy.size(), i + 2},
                                 CopyOrigin::of(a_.as_smb()->location, copy));
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                const auto copy = read_saved_copy(a_);
                // An absent answer is allowed while a replacement is under way, but a damaged
                // answer is not.
                if (!copy && copy.error() == CopyMiss::Damaged) ++damaged;
                // A copy counts as wrong only if its bytes are not all one letter and it is also
                // not the "copy of A" stored in SetUp.
                if (copy &&
                    std::count(copy->bytes.begin(), copy->bytes.end(), copy->bytes[0]) !=
                        static_cast<std::ptrdiff_t>(copy->bytes.size()) &&
                    std::string(copy->bytes.begin(), copy->bytes.end()) != "copy of A") {
                    ++wrong;
                }
            }
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(others(data_, {"smb-metadata.db", "smb-metadata.stamp"}), std::vector<std::string>{});
}

TEST_F(SmbCopyTest, ACopyThatCannotBeStoredKeepsItsStamp) {
    const std::string written = read_file(stamp_);
    struct Case {
        const char* what;
        std::function<void()> block;
        std::optional<std::string> stamp;  // nothing: no stamp file
        std::string copy;
    } const cases[] = {
        {"a folder in the copy's place",
         [&] {
             fs::remove(copy_);
             fs::create_directories(copy_ / "inside");
         },
         written, ""},
        {"a folder in the copy's place, no stamp before",
         [&] {
             fs::remove(stamp_);
             fs::remove(copy_);
             fs::create_directories(copy_ / "inside");
         },
         std::nullopt, ""},
        {"a folder in the stamp's place: the mark fails, the copy stays",
         [&] {
             fs::remove(stamp_);
             fs::create_directories(stamp_ / "inside");
         },
         std::nullopt, "copy of A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both paths are cleared with remove_all because earlier cases leave folders there.
        fs::remove_all(copy_);
        fs::remove_all(stamp_);
        ASSERT_TRUE(store(a_, "copy of A", DbStamp{9, 1}));
        c.block();
        // Every case blocks part of the store, so storing v2 must fail.
        EXPECT_FALSE(store(a_, "copy of A, v2", DbStamp{13, 2}));
        // The stamp must be exactly as before the failed store. In the first case that is the
        // original text, and in the other two there is no stamp file.
        EXPECT_EQ(fs::is_regular_file(stamp_) ? std::optional(read_file(stamp_)) : std::nullopt,
                  c.stamp);
        // An empty string stands for no regular file at the copy's path. In the last case the copy
        // stays, because the failed mark stops the store before the copy is touched.
        EXPECT_EQ(fs::is_regular_file(copy_) ? read_file(copy_) : "", c.copy);
        EXPECT_EQ(others(data_, {"smb-metadata.db", "smb-metadata.stamp"}),
                  std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tomekeep_core::fetch
