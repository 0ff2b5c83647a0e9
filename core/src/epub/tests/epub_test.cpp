/*
 * Tests the EPUB cover lookup end to end and step by step. A parameterised table writes each row's
 * entries into a fresh archive and compares extract_cover_bytes with the expected bytes. Separate
 * tests cover archives that are broken, encrypted, oversized or patched to an unknown compression
 * method, and the helper steps on their own. A reference built from PCRE2 backtracking patterns is
 * compared with cover_href on random and realistic package texts. A forked child, bounded by an
 * alarm, checks that package files made of unclosed tags finish quickly.
 */
#include "epub/epub_internal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "epub/tests/epub_fixture.h"
#include "testing/temp_dir.h"

namespace epub = tomekeep_core::epub;
using tomekeep_test::container_xml;
using tomekeep_test::opf_xml;
using tomekeep_test::write_epub;
using tomekeep_test::write_file;
using tomekeep_test::write_zip;
using tomekeep_test::ZipEntry;
using tomekeep_testing::TempDir;

namespace {

// Turns the extracted bytes into a string so gtest prints a mismatch readably and can compare it
// with string literals; none stays none.
std::optional<std::string> as_string(const std::optional<epub::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The meta rule in its usual shape, naming the manifest id "cov" that most table rows give an item
// for.
constexpr const char* kMetaCover = R"(<meta name="cover" content="cov"/>)";

// One table row: `name` becomes the test's name, `entries` is the whole archive written as listed,
// and `expected` is the cover bytes as text, or none.
struct EpubCase {
    const char* name;
    std::vector<ZipEntry> entries;
    std::optional<std::string> expected;
};

// The same entries write_epub builds, returned instead of written so a table row can hold them;
// `more` comes after the container and the OPF.
std::vector<ZipEntry> book(const std::string& opf_path, const std::string& metadata,
                           const std::string& manifest, std::vector<ZipEntry> more) {
    std::vector<ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                     {"META-INF/container.xml", container_xml({opf_path})},
                                     {opf_path, opf_xml(metadata, manifest)}};
    for (auto& e : more) entries.push_back(std::move(e));
    return entries;
}

std::vector<EpubCase> epub_cases() {
    // In meta_id_missing_beats_properties the meta rule yields "nothing", which the manifest
    // lacks, so the result is none although a properties item exists. In
    // greedy_item_takes_last_id_before_href the greedy run stops at the last id=" before href, the
    // one inside media-id="x", so "x" maps to c.jpg and "cov" is never mapped.
    return {
        {"root_opf_joins_nothing",
         book("content.opf", kMetaCover, R"(<item id="cov" href="images/cover.jpg"/>)",
              {{"images/cover.jpg", "ROOT"}}),
         "ROOT"},
        {"opf_folder_is_prefixed",
         book("OEBPS/content.opf", kMetaCover, R"(<item id="cov" href="images/cover.jpg"/>)",
              {{"images/cover.jpg", "WRONG"}, {"OEBPS/images/cover.jpg", "OEBPS"}}),
         "OEBPS"},
        {"dot_dot_is_not_resolved",
         book("OEBPS/content.opf", kMetaCover, R"(<item id="cov" href="../cover.jpg"/>)",
              {{"cover.jpg", "PARENT"}}),
         std::nullopt},
        {"percent_is_not_decoded",
         book("OEBPS/content.opf", kMetaCover, R"(<item id="cov" href="my%20cover.jpg"/>)",
              {{"OEBPS/my cover.jpg", "BLANK"}, {"OEBPS/my%20cover.jpg", "PERCENT"}}),
         "PERCENT"},
        {"meta_id_missing_beats_properties",
         book("content.opf", R"(<meta name="cover" content="nothing"/>)",
              R"(<item id="img" href="c.jpg" properties="cover-image"/>)", {{"c.jpg", "C"}}),
         std::nullopt},
        {"content_before_name_does_not_count",
         book("content.opf", R"(<meta content="a" name="cover"/>)",
              R"(<item id="a" href="a.jpg"/>
                 <item id="b" href="b.jpg" properties="cover-image"/>)",
              {{"a.jpg", "A"}, {"b.jpg", "B"}}),
         "B"},
        {"properties_must_be_exact",
         book("content.opf", "", R"(<item id="img" href="pic.jpg" properties="cover-image svg"/>)",
              {{"pic.jpg", "PIC"}}),
         std::nullopt},
        {"meta_content_is_trimmed",
         book("content.opf",
              "<meta name=\"cover\" content=\" \t\xE3\x80\x80"
              "cov\n \"/>",
              R"(<item id="cov" href="c.jpg"/>)", {{"c.jpg", "TRIMMED"}}),
         "TRIMMED"},
        {"manifest_ids_are_not_trimmed",
         book("content.opf", R"(<meta name="cover" content=" cov "/>)",
              R"(<item id=" cov " href="c.jpg"/>)", {{"c.jpg", "C"}}),
         std::nullopt},
        {"duplicate_id_first_match_wins",
         book("content.opf", kMetaCover,
              R"(<item href="second.jpg" id="cov"/>
                 <item id="cov" href="first.jpg"/>
                 <item id="cov" href="third.jpg"/>)",
              {{"first.jpg", "FIRST"}, {"second.jpg", "SECOND"}, {"third.jpg", "THIRD"}}),
         "FIRST"},
        {"greedy_item_takes_last_id_before_href",
         book("content.opf", kMetaCover, R"(<item id="cov" media-id="x" href="c.jpg"/>)",
              {{"c.jpg", "C"}}),
         std::nullopt},
        {"name_rule_id_any_case",
         book("content.opf", "",
              R"(<item id="text" href="t.xhtml"/><item id="Cover-Image" href="pic.png"/>)",
              {{"pic.png", "PIC"}}),
         "PIC"},
        {"name_rule_href_any_case",
         book("OEBPS/content.opf", "", R"(<item id="i1" href="Images/COVER.jpg"/>)",
              {{"OEBPS/Images/COVER.jpg", "UPPER"}}),
         "UPPER"},
        {"name_rule_takes_first_in_document_order",
         book("content.opf", "",
              R"(<item id="cover-page" href="cover.xhtml"/><item id="cover-img" href="c.jpg"/>)",
              {{"cover.xhtml", "<html/>"}, {"c.jpg", "IMG"}}),
         "<html/>"},
        {"entry_names_are_case_sensitive",
         book("content.opf", kMetaCover, R"(<item id="cov" href="Images/cover.jpg"/>)",
              {{"images/cover.jpg", "LOWER"}}),
         std::nullopt},
        {"utf8_name_is_found",
         book("content.opf", kMetaCover, "<item id=\"cov\" href=\"caf\xC3\xA9.jpg\"/>",
              {{"caf\xC3\xA9.jpg", "UTF8"}}),
         "UTF8"},
        // Stored as CP437 0x82 ("é"): a reader that converts names would find it.
        {"cp437_name_is_compared_raw",
         book("content.opf", kMetaCover, "<item id=\"cov\" href=\"caf\xC3\xA9.jpg\"/>",
              {{"caf\x82.jpg", "CP437", true}}),
         std::nullopt},
        {"invalid_utf8_in_opf_is_replaced",
         book("content.opf", "\xFF\xFE<meta name=\"cover\" content=\"cov\"/>\xC3",
              R"(<item id="cov" href="c.jpg"/>)", {{"c.jpg", "C"}}),
         "C"},
        {"first_rootfile_counts",
         {{"META-INF/container.xml", container_xml({"a/one.opf", "b/two.opf"})},
          {"a/one.opf", opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)")},
          {"b/two.opf", opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)")},
          {"a/c.jpg", "ONE"},
          {"b/c.jpg", "TWO"}},
         "ONE"},
        {"no_container",
         {{"content.opf", opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)")}, {"c.jpg", "C"}},
         std::nullopt},
        {"container_without_full_path",
         {{"META-INF/container.xml", "<container><rootfile path='content.opf'/></container>"},
          {"content.opf", opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)")}},
         std::nullopt},
        {"opf_missing",
         {{"META-INF/container.xml", container_xml({"content.opf"})}, {"c.jpg", "C"}},
         std::nullopt},
        {"cover_entry_missing",
         book("content.opf", kMetaCover, R"(<item id="cov" href="c.jpg"/>)", {}), std::nullopt},
    };
}

// Found by argument-dependent lookup, so gtest names a failing row by its name instead of dumping
// the struct's bytes.
void PrintTo(const EpubCase& c, std::ostream* os) { *os << c.name; }

class EpubTable : public ::testing::TestWithParam<EpubCase> {};

// Each row gets its own temporary folder, so archives from different rows never share a path.
TEST_P(EpubTable, ExtractsTheExpectedCover) {
    TempDir dir;
    auto path = dir / "book.epub";
    // write_zip rather than write_epub: some rows leave out the container or the OPF, or list two
    // rootfiles.
    write_zip(path, GetParam().entries);
    EXPECT_EQ(as_string(epub::extract_cover_bytes(path)), GetParam().expected);
}

// The fourth argument names each instance after its row, so row names must be unique and usable as
// gtest test names.
INSTANTIATE_TEST_SUITE_P(Cases, EpubTable, ::testing::ValuesIn(epub_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither an empty file, plain text, a missing path nor a folder opens as an archive, and each
// must come back as none.
TEST(Epub, FilesThatAreNoArchiveGiveNone) {
    TempDir dir;
    write_file(dir / "empty.epub", "");
    write_file(dir / "text.epub", "this is not a zip archive at all, just text\n");
    EXPECT_EQ(epub::extract_cover_bytes(dir / "empty.epub"), std::nullopt);
    EXPECT_EQ(epub::extract_cover_bytes(dir / "text.epub"), std::nullopt);
    EXPECT_EQ(epub::extract_cover_bytes(dir / "missing.epub"), std::nullopt);
    EXPECT_EQ(epub::extract_cover_bytes(dir.path()), std::nullopt);  // a folder
}

TEST(Epub, TruncatedArchiveGivesNone) {
    TempDir dir;
    write_epub(dir / "full.epub", "content.opf",
               opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)"),
               {{"c.jpg", std::string(5000, 'x')}});
    // Halving the file drops the end-of-central-directory record, which sits at an archive's end,
    // so the cut copy cannot be opened.
    std::ifstream in(dir / "full.epub", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    write_file(dir / "cut.epub", bytes.substr(0, bytes.size() / 2));
    // The uncut archive must yield a cover first, so the none below comes from the cut and not
    // from a broken fixture.
    ASSERT_TRUE(epub::extract_cover_bytes(dir / "full.epub"));
    EXPECT_EQ(epub::extract_cover_bytes(dir / "cut.epub"), std::nullopt);
}

TEST(Epub, EncryptedCoverGivesNone) {
    // The fixture can only write an AES-encrypted entry when libzip was built able to encode it.
    if (zip_encryption_method_supported(ZIP_EM_AES_256, 1) == 0) {
        GTEST_SKIP() << "libzip built without AES";
    }
    TempDir dir;
    // The fourth field is the password, which makes c.jpg AES-256 encrypted; read_zip_entry
    // refuses it by its encryption method before opening it.
    write_epub(dir / "book.epub", "content.opf",
               opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)"),
               {{"c.jpg", "SECRET", false, "password"}});
    EXPECT_EQ(epub::extract_cover_bytes(dir / "book.epub"), std::nullopt);
}

// Sets the compression method of one entry, in its local header and in the central directory.
void patch_method(std::string& zip, const std::string& name, std::uint16_t method) {
    // Reads a little-endian 16-bit header field at `at`, the byte order zip headers use.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                        static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    // Tries every offset for a local header or a central directory signature; 46 is the central
    // header's fixed size.
    for (std::size_t i = 0; i + 46 < zip.size(); ++i) {
        bool local = zip.compare(i, 4, "PK\x03\x04") == 0;
        bool central = zip.compare(i, 4, "PK\x01\x02") == 0;
        if (!local && !central) continue;
        // Names follow 30 fixed bytes in a local header and 46 in a central one, and their lengths
        // sit at offsets 26 and 28.
        std::size_t name_at = local ? i + 30 : i + 46;
        std::size_t name_len = u16(local ? i + 26 : i + 28);
        // Both the bytes and the length must agree, so a longer name that merely starts with
        // `name` is left alone.
        if (zip.compare(name_at, name_len, name) != 0 || name_len != name.size()) continue;
        // The method field sits at offset 8 in a local header and at 10 in a central one; both are
        // set so the directory and the entry agree.
        std::size_t method_at = local ? i + 8 : i + 10;
        zip[method_at] = static_cast<char>(method & 0xFF);
        zip[method_at + 1] = static_cast<char>(method >> 8);
    }
}

TEST(Epub, UnsupportedCompressionGivesNone) {
    constexpr std::uint16_t kPpmd = 98;  // a method libzip cannot decompress
    // If a build could decompress this method, the test below would prove nothing, so the premise
    // is asserted first.
    ASSERT_EQ(zip_compression_method_supported(kPpmd, 0), 0);
    TempDir dir;
    // The fifth field stores c.jpg uncompressed, so after the patch only the method field is wrong
    // and the refusal rests on the method check alone.
    write_epub(dir / "book.epub", "content.opf",
               opf_xml(kMetaCover, R"(<item id="cov" href="c.jpg"/>)"),
               {{"c.jpg", "COVER", false, "", true}});
    // The unpatched archive must yield the cover, so the later none is caused by the patch.
    ASSERT_EQ(as_string(epub::extract_cover_bytes(dir / "book.epub")), "COVER");
    std::ifstream in(dir / "book.epub", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    patch_method(bytes, "c.jpg", kPpmd);
    write_file(dir / "ppmd.epub", bytes);
    EXPECT_EQ(epub::extract_cover_bytes(dir / "ppmd.epub"), std::nullopt);
}

// Three runs of about 1 MiB keep the OPF near 3 MiB, under the 4 MiB text cap, so the text really
// is scanned. The first item still maps cov to c.jpg, because "data-x" holds no id=" and the tag
// closes; the second item stays open to the end.
TEST(Epub, HugeAttributeDoesNotCrash) {
    TempDir dir;
    std::string filler(1 << 20, 'a');
    std::string manifest = "<item id=\"cov\" data-x=\"" + filler +
                           "\" href=\"c.jpg\"/>\n<item id=\"" + filler + "\n" +
                           filler;  // an unterminated tag to the end
    write_epub(dir / "book.epub", "content.opf", opf_xml(kMetaCover, manifest), {{"c.jpg", "BIG"}});
    EXPECT_EQ(as_string(epub::extract_cover_bytes(dir / "book.epub")), "BIG");
}

// The cap is compared with the directory's stated size: a limit of 999 refuses the 1000-byte
// entry, and 1000 admits it.
TEST(Epub, EntrySizeCapIsCheckedBeforeReading) {
    TempDir dir;
    write_zip(dir / "a.zip", {{"big.bin", std::string(1000, 'z')}, {"small.bin", "s"}});
    EXPECT_EQ(epub::read_zip_entry(dir / "a.zip", "big.bin", 999), std::nullopt);
    EXPECT_EQ(as_string(epub::read_zip_entry(dir / "a.zip", "big.bin", 1000)),
              std::string(1000, 'z'));
    // A NUL in the name must not find the entry named by its first part.
    EXPECT_EQ(epub::read_zip_entry(dir / "a.zip", std::string_view("small.bin\0x", 11)),
              std::nullopt);
}

// Padding the manifest with kMaxTextEntryBytes spaces pushes the OPF past the text cap, so it is
// refused although its first item is valid.
TEST(Epub, OversizedOpfGivesNone) {
    TempDir dir;
    std::string manifest =
        R"(<item id="cov" href="c.jpg"/>)" + std::string(epub::kMaxTextEntryBytes, ' ');
    write_epub(dir / "book.epub", "content.opf", opf_xml(kMetaCover, manifest), {{"c.jpg", "C"}});
    EXPECT_EQ(epub::extract_cover_bytes(dir / "book.epub"), std::nullopt);
}

// The base never keeps a trailing slash; extract_cover_bytes adds it back when joining.
TEST(Epub, OpfBase) {
    EXPECT_EQ(epub::opf_base("content.opf"), "");
    EXPECT_EQ(epub::opf_base("OEBPS/content.opf"), "OEBPS");
    EXPECT_EQ(epub::opf_base("a/b/c.opf"), "a/b");
    // The only slash is at index 0, so the base is empty and the href is later used without a
    // prefix.
    EXPECT_EQ(epub::opf_base("/c.opf"), "");
}

// full-path comes back exactly as captured; the leading space stays, and reading the OPF would
// then look for an entry name with that space.
TEST(Epub, FindOpfPathIsNotTrimmed) {
    TempDir dir;
    write_zip(dir / "b.epub", {{"META-INF/container.xml", "<rootfile full-path=\" x.opf\"/>"}});
    EXPECT_EQ(epub::find_opf_path(dir / "b.epub"), " x.opf");
}

// b is found only by the href-first pattern and a and c only by the id-first one, yet the order
// follows text position; the second a is dropped, so a keeps i1.
TEST(Epub, ParseManifestOrderAndDuplicates) {
    auto m = epub::parse_manifest(R"(<item href="h1" id="b"/> <item id="a" href="i1"/>
        <item
          id="c"
          href="i2"/> <item id="a" href="i3"/>)");
    // Four items carry three distinct ids.
    EXPECT_EQ(m.href_by_id.size(), 3u);
    EXPECT_EQ(m.href_by_id.at("a"), "i1");
    EXPECT_EQ(m.href_by_id.at("b"), "h1");
    EXPECT_EQ(m.href_by_id.at("c"), "i2");  // attributes may span lines
    EXPECT_EQ(m.order, (std::vector<std::string>{"b", "a", "c"}));
}

// Only the first match counts, its capture is trimmed of Unicode space at both ends, and the
// pattern is case-sensitive and needs double quotes.
TEST(Epub, FirstCaptureTrimsUnicodeSpace) {
    const char* pattern = R"re(x="([^"]+)")re";
    EXPECT_EQ(epub::first_capture(pattern, "x=\"\xC2\xA0 id\xE2\x80\x83\""), "id");
    EXPECT_EQ(epub::first_capture(pattern, "x=\"a b\" x=\"c\""), "a b");
    EXPECT_EQ(epub::first_capture(pattern, "x='single'"), std::nullopt);
    EXPECT_EQ(epub::first_capture(pattern, "X=\"upper\""), std::nullopt);
}

// The cover lookup as the backtracking patterns it replaces define it, matched with PCRE2:
// the reference the scan must agree with on any text.
struct ReferenceMatch {
    // Offsets of the whole match; `groups` holds each capture's text, group 1 first.
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::string> groups;
};

// Compiles and matches afresh on each call, without JIT, and frees both objects before returning.
std::optional<ReferenceMatch> reference_match(const char* pattern, std::string_view text,
                                              std::size_t from) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     0, &error, &offset, nullptr);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    std::optional<ReferenceMatch> out;
    if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data,
                    nullptr) > 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        out = ReferenceMatch{ov[0], ov[1], {}};
        // Group 0 is the whole match, so captures start at 1; each group in these patterns is
        // mandatory, so a match sets all of them.
        for (int g = 1; g < static_cast<int>(pcre2_get_ovector_count(data)); ++g) {
            const std::ptrdiff_t at = std::ptrdiff_t{2} * g;
            out->groups.emplace_back(text.substr(ov[at], ov[at + 1] - ov[at]));
        }
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return out;
}

// Rebuilds the manifest and the cover choice from the regular expressions alone, with the same
// duplicate rule, position order and rule priority as parse_manifest and cover_href.
std::optional<std::string> reference_cover_href(std::string_view text) {
    epub::ManifestMap manifest;
    std::vector<std::pair<std::size_t, std::string>> inserted;
    std::vector<std::tuple<std::size_t, std::string, std::string>> found;
    // `id` and `href` index the capture list, because the two patterns capture in opposite orders.
    const auto collect = [&](const char* pattern, int id, int href) {
        std::size_t from = 0;
        while (auto m = reference_match(pattern, text, from)) {
            found.emplace_back(m->start, m->groups[id], m->groups[href]);
            // The next search starts at the match's end, or one past its start, so the loop always
            // advances.
            from = std::max(m->end, m->start + 1);
        }
    };
    // Collected in the same order as parse_manifest, so a duplicate id keeps the same first href
    // in both.
    collect(R"re(<item[^>]*id="([^"]+)"[^>]*href="([^"]+)")re", 0, 1);
    collect(R"re(<item[^>]*href="([^"]+)"[^>]*id="([^"]+)")re", 1, 0);
    for (auto& [pos, id, href] : found) {
        if (manifest.href_by_id.emplace(id, href).second) inserted.emplace_back(pos, id);
    }
    // Stable, so matches at one position keep insertion order: in <item id="a" href="h" id="b"
    // both patterns start at the same tag, and a stays ahead of b.
    std::stable_sort(inserted.begin(), inserted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pos, id] : inserted) manifest.order.push_back(id);

    const auto lookup = [&](const std::string& id) -> std::optional<std::string> {
        auto it = manifest.href_by_id.find(id);
        if (it == manifest.href_by_id.end()) return std::nullopt;
        return it->second;
    };
    // The first rule that captures an id decides, even when the lookup then finds nothing, just as
    // in cover_href.
    if (auto id = epub::first_capture(R"re(<meta[^>]*name="cover"[^>]*content="([^"]+)")re", text))
        return lookup(*id);
    if (auto id =
            epub::first_capture(R"re(<item[^>]*id="([^"]+)"[^>]*properties="cover-image")re", text))
        return lookup(*id);
    // Byte-wise lowercasing; it agrees with ascii_lower on the ASCII texts these tests build.
    const auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    for (const auto& id : manifest.order) {
        const std::string& href = manifest.href_by_id.at(id);
        if (lower(id).find("cover") != std::string::npos ||
            lower(href).find("cover") != std::string::npos)
            return href;
    }
    return std::nullopt;
}

TEST(EpubScan, FindsWhatTheBacktrackingPatternsFindOnAnyText) {
    // Texts stitched from the pieces the patterns care about, so that unclosed tags, values
    // holding '>', repeated and misordered attributes all come up often.
    const std::vector<std::string> pieces = {"<item",
                                             "<meta",
                                             " id=\"",
                                             " href=\"",
                                             " properties=\"cover-image\"",
                                             " name=\"cover\"",
                                             " content=\"",
                                             "\"",
                                             ">",
                                             "/>",
                                             "a",
                                             "cover",
                                             " ",
                                             "\n",
                                             "<",
                                             "id=",
                                             "x"};
    // A fixed seed gives the same 20000 texts on every run, so a failing text can be reproduced.
    std::mt19937 random(19);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Up to 39 pieces per text, short enough that tags, attributes and stray '>' overlap
        // often.
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        const epub::ManifestMap manifest = epub::parse_manifest(text);
        // ASSERT stops at the first disagreement and prints that one text instead of thousands.
        ASSERT_EQ(epub::cover_href(text, manifest), reference_cover_href(text)) << text;
    }
}

TEST(EpubScan, ManifestOfRealShapesMatchesTheReference) {
    const std::string opf =
        opf_xml(R"(<meta name="cover" content=" cov "/><meta name="other" content="x"/>)",
                R"(<item id="cov" href="images/c.jpg" media-type="image/jpeg"/>
           <item href="text/ch1.xhtml"
                 id="ch1" media-type="application/xhtml+xml"/>
           <item id="nav" href="nav.xhtml" properties="nav"/>
           <item id="img" properties="cover-image" href="i/cover.png"/>)");
    // The meta rule wins with " cov ", which trimming turns into cov; the img item's cover-image
    // property is never consulted.
    EXPECT_EQ(epub::cover_href(opf, epub::parse_manifest(opf)), reference_cover_href(opf));
    EXPECT_EQ(epub::cover_href(opf, epub::parse_manifest(opf)), "images/c.jpg");
    const epub::ManifestMap m = epub::parse_manifest(opf);
    // ch1 is found only by the href-first pattern, yet it keeps its text position between cov and
    // nav.
    EXPECT_EQ(m.order, (std::vector<std::string>{"cov", "ch1", "nav", "img"}));
}

// A package file of tags that never close: the lookup must end in moments, not minutes. It
// runs in a child that an alarm ends, so a hang fails the test instead of stalling the run.
TEST(EpubScan, PackageFilesOfUnclosedTagsEndQuickly) {
    // Each shape contains no '>', so repeating it makes the manifest one open tag; there is one
    // shape per kind of match the lookup tries.
    const std::vector<std::string> shapes = {"<item id=\"a\" ", "<item href=\"a\" id=\"b\" ",
                                             "<meta name=\"cover\" content=\"a\" "};
    TempDir dir;
    std::vector<std::filesystem::path> books;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        std::string manifest;
        // Fills to 4096 bytes under the text cap, leaving room for the OPF wrapper, so the file is
        // read and scanned rather than refused.
        while (manifest.size() + shapes[i].size() < epub::kMaxTextEntryBytes - 4096) {
            manifest += shapes[i];
        }
        books.push_back(dir / ("hostile" + std::to_string(i) + ".epub"));
        write_epub(books.back(), "content.opf", opf_xml("", manifest), {{"a", "A"}});
    }
    constexpr unsigned kSecondsAllowed = 60;  // far above the fraction of a second it takes
    // Forked before extracting, so the alarm's default action ends only the child, which the
    // parent then sees as a death by signal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(kSecondsAllowed);
        // The results are ignored: only finishing in time is tested here.
        for (const auto& book : books) (void)epub::extract_cover_bytes(book);
        ::_exit(0);
    }
    int status = 0;
    // waitpid returns once the child exits or the alarm kills it; WIFEXITED is false after a
    // signal, so the expectation fails.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the lookup did not end within " << kSecondsAllowed << " s";
}

}  // namespace
