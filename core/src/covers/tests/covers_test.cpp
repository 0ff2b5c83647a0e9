/*
 * Exercises the cover helpers through table-driven cases on real temporary files: SMB URL parsing,
 * the cover.jpg path beside a book, the SHA-256 hex digest used for cache file names, and the
 * local lookup that prefers a folder's cover.jpg over a cover inside an EPUB. The CoverCache
 * fixture points XDG_DATA_HOME at a fresh folder for each test, so cache files are expected under
 * data/tomekeep/covers and can be listed afterwards. Its tests pin the cache contract: store once
 * and never replace, treat an empty file as a miss, refuse paths that climb out of the library
 * with "..", honour a stop token, and survive concurrent fetches of one book.
 */
#include "covers/covers_internal.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "epub/tests/epub_fixture.h"
#include "source/source.h"
#include "testing/temp_dir.h"

namespace covers = tomekeep_core::covers;
namespace fs = std::filesystem;
using tomekeep_core::source::FileSource;
using tomekeep_test::opf_xml;
using tomekeep_test::write_epub;
using tomekeep_test::write_file;
using tomekeep_testing::TempDir;

namespace {

// Turns optional bytes into an optional string so EXPECT_EQ can compare them against literals and
// print both sides readably.
std::optional<std::string> as_string(const std::optional<covers::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A file that cannot be opened gives an empty string, because the stream buffer reports end of
// input at once.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An EPUB whose cover entry holds `cover`, or one with no usable cover when it is empty.
void make_epub(const fs::path& path, const std::string& cover) {
    // With no cover, the OPF sits at the archive root and lists only a text item. Otherwise the
    // cover meta names item "c", whose href "c.jpg" resolves against the OPF's OEBPS folder to the
    // stored entry OEBPS/c.jpg.
    if (cover.empty()) {
        write_epub(path, "content.opf", opf_xml("", R"(<item id="text" href="text.xhtml"/>)"),
                   {{"text.xhtml", "<html/>"}});
    } else {
        write_epub(path, "OEBPS/content.opf",
                   opf_xml(R"(<meta name="cover" content="c"/>)", R"(<item id="c" href="c.jpg"/>)"),
                   {{"OEBPS/c.jpg", cover}});
    }
}

TEST(ParseSmbUrl, Table) {
    struct Case {
        const char* text;
        std::optional<covers::SmbUrl> want;
    } cases[] = {
        {"smb://host/share", covers::SmbUrl{"host", "share", ""}},
        {"smb://host/share/a/b/cover.jpg", covers::SmbUrl{"host", "share", "a/b/cover.jpg"}},
        {"smb://host/share/", covers::SmbUrl{"host", "share", ""}},
        {"smb://host/", covers::SmbUrl{"host", "", ""}},
        {"smb:///", covers::SmbUrl{"", "", ""}},
        {"smb://NAS/Books/T (1)%20x", covers::SmbUrl{"NAS", "Books", "T (1)%20x"}},
        {"smb://host", std::nullopt},
        {"SMB://host/share", std::nullopt},
        {"smb:/host/share", std::nullopt},
        {"/local/path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(covers::parse_smb_url(c.text), c.want) << c.text;
}

// When the last component has an epub, pdf or kepub extension in any case, the file name is
// swapped for cover.jpg. Anything else is treated as a folder and gets "/cover.jpg" appended, so
// "book.epub.bak" and a bare "book.epub" with no slash both gain a child path, and "/lib/A/T/"
// ends with a double slash.
TEST(CoverSibling, Table) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"smb://nas/books/A/T/book.EPUB", "smb://nas/books/A/T/cover.jpg"},
        {"smb://nas/books/A/T (1)", "smb://nas/books/A/T (1)/cover.jpg"},
        {"/lib/A/T/b.pdf", "/lib/A/T/cover.jpg"},
        {"/lib/A/T/b.Kepub", "/lib/A/T/cover.jpg"},
        {"/lib/A/T/b.epub.bak", "/lib/A/T/b.epub.bak/cover.jpg"},
        {"/lib/A/T/", "/lib/A/T//cover.jpg"},
        {"book.epub", "book.epub/cover.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(covers::cover_sibling_for_book_path(c.path), c.want) << c.path;
}

// The expected values are the SHA-256 digests of "" and "abc" in lower-case hex, the form used for
// cache file names.
TEST(HexDigest, Sha256OfTheBytes) {
    EXPECT_EQ(covers::hex_digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(covers::hex_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A non-empty cover.jpg wins. An empty one falls through to the EPUBs, which are tried until one
// yields a cover. Only names with a non-empty stem and an .epub extension (any case) count as
// EPUBs.
TEST(LocalCoverBytes, FolderLookupOrder) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // file name, cover ("" = none)
        const char* cover_jpg;                                   // nullptr: no cover.jpg
        std::optional<std::string> want;
    } cases[] = {
        {"cover_jpg_first", {{"b.epub", "EPUB"}}, "JPG", "JPG"},
        {"empty_cover_jpg_falls_through", {{"b.epub", "EPUB"}}, "", "EPUB"},
        {"only_one_epub_has_a_cover",
         {{"a.epub", ""}, {"b.epub", "SECOND"}, {"c.epub", ""}},
         nullptr,
         "SECOND"},
        {"upper_case_extension", {{"Book.EPUB", "UPPER"}}, nullptr, "UPPER"},
        {"not_an_epub_name",
         {{"b.epub.bak", "BAK"}, {".epub", "DOT"}, {"epub", "BARE"}},
         nullptr,
         std::nullopt},
        {"no_cover_at_all", {{"a.epub", ""}}, nullptr, std::nullopt},
    };
    // Each case gets its own subfolder, so files written for one case never affect another's
    // lookup.
    for (const auto& c : cases) {
        fs::path folder = dir / c.name;
        fs::create_directory(folder);
        for (const auto& [name, cover] : c.files) make_epub(folder / name, cover);
        if (c.cover_jpg != nullptr) write_file(folder / "cover.jpg", c.cover_jpg);
        EXPECT_EQ(as_string(covers::local_cover_bytes(folder.string())), c.want) << c.name;
    }
    // A folder that does not exist yields no cover rather than an error.
    EXPECT_EQ(covers::local_cover_bytes((dir / "missing").string()), std::nullopt);
}

// Given a file path, the lookup reads the cover from that EPUB only when its name qualifies, so
// ".epub" and "book.epub.bak" give nothing even though they hold covers.
TEST(LocalCoverBytes, FilePaths) {
    TempDir dir;
    make_epub(dir / "Book.EPUB", "UPPER");
    make_epub(dir / "book.epub.bak", "BAK");
    make_epub(dir / ".epub", "DOT");
    EXPECT_EQ(as_string(covers::local_cover_bytes((dir / "Book.EPUB").string())), "UPPER");
    EXPECT_EQ(covers::local_cover_bytes((dir / "book.epub.bak").string()), std::nullopt);
    EXPECT_EQ(covers::local_cover_bytes((dir / ".epub").string()), std::nullopt);
    // A file's folder "cover.jpg" comes first, for any file.
    write_file(dir / "cover.jpg", "JPG");
    EXPECT_EQ(as_string(covers::local_cover_bytes((dir / "Book.EPUB").string())), "JPG");
    // book.pdf was never created; the folder's cover.jpg is still returned, so the lookup does not
    // need the file itself to exist.
    EXPECT_EQ(as_string(covers::local_cover_bytes((dir / "book.pdf").string())), "JPG");
}

// Each test gets its own core data folder.
class CoverCache : public ::testing::Test {
protected:
    // Overwriting XDG_DATA_HOME sends cache writes into this test's temporary data folder instead
    // of the user's.
    void SetUp() override {
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        fs::create_directories(lib_);
    }
    fs::path covers_dir() const { return data_ / "tomekeep" / "covers"; }
    // The cache key is the hex digest of the whole book path string, so two spellings of one
    // folder would get separate entries.
    fs::path cache_file(const std::string& book) const {
        return covers_dir() / (covers::hex_digest(book) + ".jpg");
    }
    // The error_code overload yields an empty list when the covers folder is missing or is a plain
    // file, instead of throwing.
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(covers_dir(), ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    fs::path book_dir(const std::string& rel) {
        fs::create_directories(lib_ / rel);
        return lib_ / rel;
    }

    // Members are initialised in declaration order: root_ must come before lib_, and lib_ before
    // source_, because each is built from the one before it.
    TempDir data_;
    TempDir root_;
    fs::path lib_ = root_ / "Library";
    FileSource source_ = FileSource::local(lib_.string());
};

// An empty path returns at once, before even the tomekeep data folder is created.
TEST_F(CoverCache, EmptyPathTouchesNothing) {
    EXPECT_EQ(covers::fetch_cover_cached(source_, ""), std::nullopt);
    EXPECT_FALSE(fs::exists(data_ / "tomekeep"));
}

// After the first fetch stores "FIRST", later fetches read only the cache. Removing or changing
// the library cover has no effect, and exactly one cache file exists.
TEST_F(CoverCache, FoundOnceThenServedFromTheCache) {
    write_file(book_dir("A/T (1)") / "cover.jpg", "FIRST");
    const std::string book = source_.book_path("A/T (1)");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "FIRST");
    EXPECT_EQ(read_file(cache_file(book)), "FIRST");

    // Removing the library cover proves that the second fetch never looks at the library.
    fs::remove(lib_ / "A/T (1)" / "cover.jpg");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "FIRST");
    write_file(lib_ / "A/T (1)" / "cover.jpg", "CHANGED");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "FIRST");
    EXPECT_EQ(cache_entries().size(), 1u);
}

TEST_F(CoverCache, EpubCoverIsCachedUnchanged) {
    make_epub(book_dir("A/E") / "e.epub", "EPUBCOVER");
    const std::string book = source_.book_path("A/E");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "EPUBCOVER");
    EXPECT_EQ(read_file(cache_file(book)), "EPUBCOVER");
}

// A zero-length cache file is skipped, and the lookup falls back to the library cover.
TEST_F(CoverCache, EmptyCacheFileIsAMiss) {
    write_file(book_dir("A/T") / "cover.jpg", "LIB");
    const std::string book = source_.book_path("A/T");
    fs::create_directories(covers_dir());
    write_file(cache_file(book), "");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "LIB");
}

// When no cover is found, nothing is written, not even an empty placeholder.
TEST_F(CoverCache, NoCoverStoresNothing) {
    book_dir("A/None");
    EXPECT_EQ(covers::fetch_cover_cached(source_, source_.book_path("A/None")), std::nullopt);
    EXPECT_TRUE(cache_entries().empty());
}

// Any ".." component after the library folder is refused, even "../Library/A", which would lead
// back inside. A path wholly outside the library is refused too, and none of these leave a cache
// file.
TEST_F(CoverCache, DotDotAfterTheLibraryFolderIsRefused) {
    write_file(root_ / "cover.jpg", "OUTSIDE");
    book_dir("A");
    for (const std::string rel : {"..", "A/../..", "A/..", "../Library/A"}) {
        const std::string book = source_.book_path(rel);
        EXPECT_EQ(covers::fetch_cover_cached(source_, book), std::nullopt) << book;
    }
    // Outside the library folder altogether.
    EXPECT_EQ(covers::fetch_cover_cached(source_, (root_ / "x" / "..").string()), std::nullopt);
    EXPECT_TRUE(cache_entries().empty());

    // The configured folder itself may hold "..".
    write_file(book_dir("A/T") / "cover.jpg", "INSIDE");
    // Dots in the configured root are accepted; only the part after it is checked.
    FileSource dotted = FileSource::local((root_ / "Library" / ".." / "Library").string());
    EXPECT_EQ(as_string(covers::fetch_cover_cached(dotted, dotted.book_path("A/T"))), "INSIDE");
    // "..." and "..x" are ordinary names.
    write_file(book_dir("A/...") / "cover.jpg", "DOTS");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, source_.book_path("A/..."))), "DOTS");
}

// With stop already requested, fetch returns no cover, and a direct store writes nothing.
TEST_F(CoverCache, StopFlagPreventsStoring) {
    write_file(book_dir("A/T") / "cover.jpg", "LIB");
    const std::string book = source_.book_path("A/T");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(covers::fetch_cover_cached(source_, book, stop.get_token()), std::nullopt);
    covers::store_book_cover(book, std::vector<std::uint8_t>{1, 2, 3}, stop.get_token());
    EXPECT_TRUE(cache_entries().empty());
}

// The second store for "/some/book" is ignored, and storing empty bytes creates no file, so
// exactly one entry remains.
TEST_F(CoverCache, StoreNeverReplaces) {
    covers::Bytes first = {'o', 'n', 'e'};
    covers::Bytes second = {'t', 'w', 'o'};
    covers::store_book_cover("/some/book", first);
    covers::store_book_cover("/some/book", second);
    covers::store_book_cover("/other/book", {});
    EXPECT_EQ(read_file(cache_file("/some/book")), "one");
    EXPECT_EQ(cache_entries(),
              (std::vector<std::string>{covers::hex_digest("/some/book") + ".jpg"}));
    EXPECT_EQ(as_string(covers::cached_book_cover("/some/book")), "one");
    EXPECT_EQ(covers::cached_book_cover("/other/book"), std::nullopt);
}

// A plain file where the covers folder should be makes storing fail quietly. Both fetches still
// return the library cover, and the file is left as it was.
TEST_F(CoverCache, PlainFileInPlaceOfTheCacheFolder) {
    fs::create_directories(data_ / "tomekeep");
    write_file(covers_dir(), "not a folder");
    write_file(book_dir("A/T") / "cover.jpg", "LIB");
    const std::string book = source_.book_path("A/T");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "LIB");
    EXPECT_EQ(as_string(covers::fetch_cover_cached(source_, book)), "LIB");
    EXPECT_EQ(read_file(covers_dir()), "not a folder");
}

TEST_F(CoverCache, ThreadsFetchingOneBookLeaveOneWholeFile) {
    // 2 << 20 is 2,097,152 bytes of random data, large enough that a reader could see a partly
    // written cache file.
    std::string big(2 << 20, '\0');
    // A fixed seed makes the bytes repeatable between runs.
    std::mt19937 rng(7);
    std::generate(big.begin(), big.end(), [&] { return static_cast<char>(rng()); });
    write_file(book_dir("A/Big") / "cover.jpg", big);
    const std::string book = source_.book_path("A/Big");

    constexpr int kThreads = 8;
    std::vector<std::optional<std::string>> got(kThreads);
    std::atomic<int> ready{0};
    {
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                got[i] = as_string(covers::fetch_cover_cached(source_, book));
            });
        }
    }
    // Comparing with == inside EXPECT_TRUE means a failure prints no 2 MiB strings.
    for (const auto& g : got) EXPECT_TRUE(g == big);
    EXPECT_EQ(cache_entries(), (std::vector<std::string>{covers::hex_digest(book) + ".jpg"}));
    EXPECT_TRUE(read_file(cache_file(book)) == big);
}

}  // namespace
