// The copy's pure parts: Base64 data blocks, the readers of device output, the messages, and
// the shell texts, these last run by a local BusyBox shell exactly as the device gets them.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kobo/sync/sync_internal.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::kobo::sync {
namespace {

namespace fs = std::filesystem;

using tomekeep_testing::random_bytes;
using tomekeep_testing::read_file;

// Base64 lines hold 57 input bytes as 76 characters, and a data block is its lines, each followed
// by a newline. So 1 byte gives one 4-character line and a 5-byte block, 57 bytes one 76-character
// line and a 77-byte block, and 58 bytes lines of 76 and 4 characters in one 82-byte block (77 +
// 5).
TEST(DataBlocks, LinesAndBlocksOfPieces) {
    struct Case {
        std::size_t bytes;
        std::size_t lines;
        std::size_t last_line;
        std::vector<std::size_t> block_sizes;
    };
    // An empty block_sizes skips the block check. The full-piece row checks only lines: 1,048,576
    // bytes are 18,396 lines of 57 bytes plus 4 bytes left over, whose padded last line is 8
    // characters.
    const Case cases[] = {
        {0, 0, 0, {}},
        {1, 1, 4, {5}},
        {57, 1, 76, {77}},
        {58, 2, 4, {82}},
        {kPieceBytes, 18'397, 8, {}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = random_bytes(c.bytes, 3);
        const auto lines = base64_lines(bytes);
        ASSERT_EQ(lines.size(), c.lines) << c.bytes;
        if (!lines.empty()) {
            EXPECT_EQ(lines.back().size(), c.last_line) << c.bytes;
        }
        const auto blocks = data_blocks(bytes);
        if (!c.block_sizes.empty()) {
            std::vector<std::size_t> sizes;
            sizes.reserve(blocks.size());
            for (const auto& b : blocks) sizes.push_back(b.size());
            EXPECT_EQ(sizes, c.block_sizes) << c.bytes;
        }
    }
    // A full piece: 21 blocks of 852 lines and one of the rest, 25 blocks in its call.
    const Bytes piece = random_bytes(kPieceBytes, 4);
    // 852 lines of 77 bytes make 65,604 bytes per block. 21 blocks take 17,892 lines and leave
    // 505: 504 full lines (38,808 bytes) plus the 8-character last line and its newline, 38,817
    // bytes.
    const auto blocks = data_blocks(piece);
    ASSERT_EQ(blocks.size(), 22u);
    for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(blocks[i].size(), 65'604u) << i;
    EXPECT_EQ(blocks[21].size(), 38'817u);
    // piece_blocks returns the 22 data blocks with three more texts around them for the path.
    EXPECT_EQ(piece_blocks("/p", piece).size(), 25u);
    // Standard Base64 with = padding: the fourth byte is left alone in its group, so it is padded
    // with two '=' characters.
    EXPECT_EQ(base64_lines(Bytes{'M', 'a', 'n', 'y'}), (std::vector<std::string>{"TWFueQ=="}));
}

TEST(DeviceOutput, NumbersLinesAndReports) {
    // parse_number accepts only ASCII digits, with at most one leading plus, and nothing above
    // 2^64 − 1. Signs, spaces, exponents and non-ASCII digits give no value.
    const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
        {"0", 0},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", 18'446'744'073'709'551'615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, want] : numbers) EXPECT_EQ(parse_number(text), want) << text;

    // Lines split at \n only and are trimmed of white space, which includes the CR of a CRLF; they
    // come back newest first. A final newline adds no empty line, a lone CR does not split, and
    // empty input still gives one empty line.
    EXPECT_EQ(lines_last_first("a\r\n b \nc"), (std::vector<std::string_view>{"c", "b", "a"}));
    EXPECT_EQ(lines_last_first("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_EQ(lines_last_first("a\r\rb"), (std::vector<std::string_view>{"a\r\rb"}));
    EXPECT_EQ(lines_last_first(""), (std::vector<std::string_view>{""}));

    // chunk_report takes the newest trimmed line that starts with "chunk:" and carries a valid
    // number. When no line does, it returns the all-ones 64-bit value, which piece_shortfall
    // treats as no count.
    const std::pair<const char*, std::uint64_t> reports[] = {
        {"chunk:1048576", 1'048'576},
        {"chunk:  2500000 \r", 2'500'000},
        {"chunk:+7", 7},
        {"chunk:-7", 18'446'744'073'709'551'615u},
        {"chunk:", 18'446'744'073'709'551'615u},
        {"noise\nchunk:1\nchunk:2\nmore", 2},
        {"chunk:3\nchunk:x", 3},
        {" chunk:4", 4},
        {"", 18'446'744'073'709'551'615u},
    };
    for (const auto& [text, want] : reports) EXPECT_EQ(chunk_report(text), want) << text;
}

TEST(DeviceOutput, FreeSpaceFromDf) {
    // df_free_bytes reads the available-KiB number, the field just before the one ending in %, and
    // returns bytes: 2,096,128 KiB is 2,146,435,072 bytes. An unreadable number or no % field
    // gives 0, and the multiply saturates, so 2^64 − 1 KiB stays 2^64 − 1.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"tmpfs 2097152 1024 2096128 0% /mnt/onboard", 2'096'128ull * 1024},
        // A long device name on a line of its own: "tail -n 1" keeps the rest.
        {"10240 0 10240 0% /mnt/onboard", 10'240ull * 1024},
        {"/dev/mmcblk0p3 100 50 +50 50% /mnt/onboard", 50ull * 1024},
        {"a b c", 0},
        {"tmpfs 10 5 5 /mnt/onboard", 0},
        {"tmpfs 10 5 x 50% /mnt/onboard", 0},
        {"tmpfs 1 2 99999999999999999999 1%", 0},
        {"tmpfs 1 2 18446744073709551615 1%", 18'446'744'073'709'551'615u},
        {"", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(df_free_bytes(text), want) << text;

    // Exactly the book and the margin pass; one KiB less does not.
    const std::uint64_t total = 2'500'000;
    // room_for passes when free bytes reach total + kFreeMargin. kib is that sum in whole KiB, so
    // kib + 1 KiB is above it, kib KiB plus the remainder equals it, and kib KiB alone falls short
    // by the remainder.
    const std::uint64_t kib = (total + kFreeMargin) / 1024;
    EXPECT_TRUE(room_for(df_free_bytes("t 1 1 " + std::to_string(kib + 1) + " 1% /m"), total));
    EXPECT_TRUE(room_for(kib * 1024 + (total + kFreeMargin) % 1024, total));
    EXPECT_FALSE(room_for(df_free_bytes("t 1 1 " + std::to_string(kib) + " 1% /m"), total));
    // 4096 KiB is exactly 4 MiB, 4,194,304 bytes, so a book of 4 MiB less the margin just fits and
    // 4095 KiB does not.
    EXPECT_TRUE(
        room_for(df_free_bytes("t 1 1 4096 1% /m"), std::uint64_t{4} * 1024 * 1024 - kFreeMargin));
    EXPECT_FALSE(
        room_for(df_free_bytes("t 1 1 4095 1% /m"), std::uint64_t{4} * 1024 * 1024 - kFreeMargin));
}

TEST(Messages, KindsAndCutDetails) {
    EXPECT_EQ(SyncError::no_epub().message(),
              "No EPUB format in Calibre for this book \u2014 sync needs an EPUB.");
    EXPECT_EQ(SyncError::empty_epub().message(),
              "Calibre's EPUB file is empty \u2014 not syncing.");
    EXPECT_EQ(SyncError::storage_full().message(),
              "Kobo storage is full \u2014 free space and try again.");
    EXPECT_EQ(SyncError::appeared_meanwhile().message(),
              "The book appeared on the Kobo since \u2014 just tap Read on Kobo again.");
    EXPECT_EQ(SyncError::other("x").message(), "Sync failed: x");
    // 300 characters, a multi-byte one counting once.
    std::string detail;
    // é is two UTF-8 bytes, so 320 of them make 640 bytes, and the 300 characters kept are the
    // first 600 bytes.
    for (int i = 0; i < 320; ++i) detail += "\u00e9";
    EXPECT_EQ(SyncError::other(detail).message(), "Sync failed: " + detail.substr(0, 600));
}

TEST(Messages, PieceShortfallNeverShowsTheNoCountValue) {
    // The arguments are bytes kept, bytes sent, bytes done before this piece and the book's total,
    // as the message text shows.
    EXPECT_EQ(piece_shortfall(1'048'576, 2'097'152, 1'048'576, 5'000'000),
              "Kobo kept 1048576 of 2097152 bytes \u2014 retry resumes (1048576/5000000 done)");
    // A shell error followed by an empty "chunk:" line yields the no-count value, and the message
    // then states no kept count at all.
    EXPECT_EQ(
        piece_shortfall(chunk_report("sh: can't create /p: Is a directory\nchunk:"), 2788, 0, 2788),
        "Kobo did not report how many of 2788 bytes it kept \u2014 retry resumes (0/2788 done)");
}

TEST(PartialPath, FitsWhereverTheDestinationFits) {
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string astral_name;
    // 122 four-byte characters are 244 UTF-16 units, so with ".kepub.epub" the name reaches 255
    // units.
    for (int i = 0; i < 122; ++i) astral_name += astral;
    const std::string dir = "/mnt/onboard/A/";
    const std::string n239(239, 'n'), n240(240, 'n'), n244(244, 'n');
    // The limit is 255 UTF-16 units per file name. ".part" is appended while the result fits;
    // otherwise the final ".epub" becomes ".part", keeping the length. A name without that suffix
    // gets ".part" appended regardless.
    const std::pair<std::string, std::string> cases[] = {
        {dir + "Book - W.kepub.epub", dir + "Book - W.kepub.epub.part"},
        {dir + n239 + ".kepub.epub", dir + n239 + ".kepub.epub.part"},           // 250 + 5 units
        {dir + n240 + ".kepub.epub", dir + n240 + ".kepub.part"},                // 251 units
        {dir + n244 + ".kepub.epub", dir + n244 + ".kepub.part"},                // 255 units
        {dir + astral_name + ".kepub.epub", dir + astral_name + ".kepub.part"},  // 255 units
        {dir + std::string(260, 'x'), dir + std::string(260, 'x') + ".part"},
    };
    for (const auto& [destination, partial] : cases) {
        EXPECT_EQ(partial_path(destination), partial) << destination;
    }
}

TEST(Progress, StoresDoneThenTotal) {
    EXPECT_EQ(progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    set_progress(5, 9);
    EXPECT_EQ(progress(), (std::pair<std::uint64_t, std::uint64_t>{5, 9}));
    // progress is state shared beyond this test, so it is set back to 0, 0 for any later reader.
    set_progress(0, 0);
}

// ---- the shell texts in a real BusyBox ash ----

int run_ash(const fs::path& dir, const std::string& script) {
    // The script reaches the shell on standard input, as on the device, and both output streams go
    // to out.txt beside it for the test to read. The result is the exit status, or -1 when the
    // shell did not exit normally.
    const fs::path file = dir / "script.sh";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    const std::string cmd = "cd '" + dir.string() + "' && busybox sh < script.sh > out.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string joined(const std::vector<std::string>& blocks) {
    std::string out;
    // Each block ends with a newline, so the joined text is one whole script.
    for (const auto& b : blocks) out += b + "\n";
    return out;
}

class AshTexts : public ::testing::Test {
protected:
    void SetUp() override {
        // Hosts without busybox skip these tests rather than fail them.
        if (std::system("busybox true >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs busybox";
        dir_ = tmp_.path();
    }
    tomekeep_testing::TempDir tmp_{"tomekeep-sync-ash"};
    fs::path dir_;
};

TEST_F(AshTexts, PiecesAppendWholeOrNotAtAll) {
    // The name carries a quote, $( ) and backticks. The final check that no "pwned" file exists
    // shows the shell texts keep the path as data.
    const std::string partial =
        (dir_ / "Rock 'n' Roll $(touch pwned) `touch pwned`.kepub.epub.part").string();
    // One full piece plus 1000 bytes, so the second piece holds 1000 bytes.
    const Bytes book = random_bytes(kPieceBytes + 1000, 9);
    const std::span<const std::uint8_t> all(book);
    const std::string first = joined(piece_blocks(partial, all.first(kPieceBytes)));
    ASSERT_EQ(run_ash(dir_, first), 0);
    // The report is the file's size after the append, here exactly one piece.
    EXPECT_NE(read_file(dir_ / "out.txt").find("chunk:1048576"), std::string::npos);
    EXPECT_EQ(fs::file_size(partial), kPieceBytes);

    // A connection cut in the middle of the here-document: the shell meets the end of its
    // input inside the braces and appends nothing.
    const std::string second = joined(piece_blocks(partial, all.subspan(kPieceBytes)));
    // The exit status of the cut script is ignored; only the unchanged size is checked.
    run_ash(dir_, second.substr(0, second.size() / 2));
    EXPECT_EQ(fs::file_size(partial), kPieceBytes);

    ASSERT_EQ(run_ash(dir_, second), 0);
    // The report is cumulative: after the second piece it is the whole book, 1,049,576 bytes.
    EXPECT_EQ(chunk_report(read_file(dir_ / "out.txt")), book.size());
    EXPECT_EQ(read_file(partial), std::string(book.begin(), book.end()));

    // The resume text reports the size and the last 48 bytes.
    ASSERT_EQ(run_ash(dir_, resume_cmd(partial) + "\n"), 0);
    const std::string out = read_file(dir_ / "out.txt");
    EXPECT_TRUE(out.starts_with(std::to_string(book.size()) + "\ntail:")) << out;

    // The rename: a wrong size ends the subshell with 1 but the shell goes on.
    const std::string dest = partial.substr(0, partial.size() - 5);
    EXPECT_EQ(run_ash(dir_, rename_cmd(partial, dest, 5) + "\necho after $?\n"), 0);
    // "after 1" shows that $? carries the subshell's status to the lines after it.
    EXPECT_NE(read_file(dir_ / "out.txt")
                  .find("size-mismatch:" + std::to_string(book.size()) + "\nafter 1"),
              std::string::npos);
    // With the right size the rename runs and reports "moved:".
    EXPECT_EQ(run_ash(dir_, rename_cmd(partial, dest, book.size()) + "\n"), 0);
    EXPECT_NE(read_file(dir_ / "out.txt").find("moved:"), std::string::npos);
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

}  // namespace
}  // namespace tomekeep_core::kobo::sync
