/*
 * Copies one Calibre book's EPUB to a Kobo over SSH and then asks the device to open it.
 * sync_and_open first takes a per-process ticket for the device, library and book, then calls
 * epub_for_book to read the library database and the file. push_bytes then checks free space and
 * the target folder, resumes or restarts a ".part" file, and appends to it piece by piece as
 * base64 here-documents. When every piece is in, it checks the size and renames the file into
 * place. Progress lives in two process-wide atomics that set_progress writes and progress reads,
 * and device output is parsed by scanning its lines from the last one back.
 */
#include "kobo/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include <openssl/evp.h>

#include "covers/covers.h"
#include "db/memory_db.h"
#include "fetch/fetch.h"
#include "files/files.h"
#include "kobo/kobo.h"
#include "kobo/sync/sync_internal.h"
#include "smb/smb.h"
#include "text/numbers.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace tomekeep_core::kobo::sync {

namespace {

// This value is both the cap of saturating arithmetic and chunk_report's value for no reported
// count.
constexpr std::uint64_t kNoCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kOtherDetailChars = 300;
constexpr std::size_t kPieceTimeoutChars = 200;
constexpr std::size_t kRenameFailureChars = 250;
constexpr std::int32_t kSyncFailureCode = 1;
// This is the exit code push_bytes reads as a piece call that ran out of time, which gets its own
// message.
constexpr std::int32_t kTimedOutCode = 124;

// These are atomic so progress() can read them while push_bytes stores them without a data race.
std::atomic<std::uint64_t> SYNC_DONE{0};
std::atomic<std::uint64_t> SYNC_TOTAL{0};
// This is read at every piece, so set_piece_call_secs takes effect from the next piece.
std::atomic<std::uint64_t> g_piece_call_secs{kPieceCallSecs};

std::string word(std::string_view text) { return shell_quote(text, Quote::Word); }

std::string cut(std::string_view text, std::size_t chars) {
    // The text is made valid UTF-8 before it is cut to a character count, so device output with
    // broken bytes still fits in a message.
    return text::truncate_chars(text::lossy_utf8(text), chars);
}

// ---- copies in flight ----
//
// Two copies of one book would append to the same partial file and leave a file that
// resumes into a broken book; one process refuses the second copy outright.

std::mutex g_flight_mutex;
std::set<std::string> g_in_flight;

std::string library_identity(const source::FileSource& source) {
    // Fields are joined with newlines, and the "local" or "smb" prefix keeps the two kinds of
    // library from producing equal keys.
    if (const auto* local = source.as_local()) return "local\n" + local->root;
    const auto* smb = source.as_smb();
    return "smb\n" + smb->location.host + "\n" + smb->location.share + "\n" +
           smb->location.remote_dir;
}

class FlightTicket {
public:
    explicit FlightTicket(std::string key) : key_(std::move(key)) {
        std::lock_guard lock(g_flight_mutex);
        // insert reports false when the key is already present, so only the first ticket for a key
        // holds it.
        held_ = g_in_flight.insert(key_).second;
    }
    ~FlightTicket() {
        // A ticket that did not get the key must not erase it, or it would release the copy that
        // is running.
        if (!held_) return;
        std::lock_guard lock(g_flight_mutex);
        g_in_flight.erase(key_);
    }
    FlightTicket(const FlightTicket&) = delete;
    FlightTicket& operator=(const FlightTicket&) = delete;
    bool held() const { return held_; }

private:
    std::string key_;
    bool held_ = false;
};

// ---- the book's data ----

// A ".." between either separator, for a local library as for an SMB one.
bool has_parent_component(std::string_view path) {
    return source::has_parent_component(path, "/\\");
}

std::optional<std::string> column_text(sqlite3_stmt* stmt, int column) {
    // SQL NULL becomes no value rather than an empty string, so a missing path or title fails the
    // lookup.
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    const auto* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return std::nullopt;
    // The byte count is used rather than stopping at a NUL, so embedded zeros survive.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The first row of a query with the book id bound to ?1, columns 0 and 1 as text.
std::optional<std::pair<std::string, std::string>> first_text_pair(sqlite3* conn, const char* sql,
                                                                   std::int64_t book_id) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr) != SQLITE_OK) {
        // raw may be null here, and SQLite treats finalizing a null statement as a no-op.
        sqlite3_finalize(raw);
        return std::nullopt;
    }
    // From here on the statement is owned, so every later return finalizes it.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (sqlite3_bind_int64(raw, 1, book_id) != SQLITE_OK) return std::nullopt;
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    auto a = column_text(raw, 0);
    auto b = column_text(raw, 1);
    // Either column being NULL fails the whole pair.
    if (!a || !b) return std::nullopt;
    return std::make_pair(std::move(*a), std::move(*b));
}

std::optional<Bytes> read_local_file(const std::string& path) {
    auto file = files::read_file(path);
    if (!file) return std::nullopt;
    return std::move(file->bytes);
}

std::optional<Bytes> read_book_file(const source::FileSource& source, const std::string& location) {
    if (source.is_local()) return read_local_file(location);
    const auto& smb = *source.as_smb();
    auto url = covers::parse_smb_url(location);
    // A location that is not a parsable SMB URL yields no bytes.
    if (!url) return std::nullopt;
    // Only the library's own server and share, with its own login.
    if (url->host != smb.location.host || url->share != smb.location.share) return std::nullopt;
    // A file without bytes comes back as no bytes: for the user that is an empty EPUB, as for
    // a local library.
    auto bytes = smb::download_book_bytes(smb.conn, smb.location.share, url->path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// ---- device output ----

std::optional<std::string> tail_bytes(std::string_view output) {
    for (std::string_view line : lines_last_first(output)) {
        if (!line.starts_with("tail:")) continue;
        std::string_view b64 = text::trim(line.substr(5));
        // Only the newest "tail:" line is used, and text that is not whole four-character groups
        // gives no tail.
        if (b64.size() % 4 != 0) return std::nullopt;
        // The buffer holds three bytes per four characters, plus one spare.
        std::string out(b64.size() / 4 * 3 + 1, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(b64.data()),
                                      static_cast<int>(b64.size()));
        if (n < 0) return std::nullopt;
        // For example, eight characters ending in "==" decode to 6 counted bytes, of which 4 are
        // real.
        std::size_t len = static_cast<std::size_t>(n);
        // EVP_DecodeBlock counts the padding as zero bytes.
        if (b64.ends_with("=="))
            len -= 2;
        else if (b64.ends_with("="))
            len -= 1;
        out.resize(len);
        return out;
    }
    return std::nullopt;
}

// The last component of a device path.
std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    // A path without a slash is its own name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What a file system answers when it cannot store a name: too long (FAT holds 255 UTF-16
// units, the others mostly 255 bytes) or with characters it does not take.
constexpr std::string_view kNameRefusals[] = {
    "File name too long",
    "Invalid argument",
    "Invalid or incomplete multibyte or wide character",
    "Illegal byte sequence",
};

// The device's reason when a line of `output` is a tool's complaint ending in one of them.
// The reason must end the line: a title such as "File name too long" sits inside a path
// that always ends in a file extension.
std::optional<std::string_view> name_refusal(std::string_view output) {
    for (std::string_view line : lines_last_first(output)) {
        for (std::string_view reason : kNameRefusals) {
            // For example, "mv: can't rename 'x': Invalid argument" matches, while a bare "Invalid
            // argument" line does not, because the reason needs ": " before it.
            if (line.size() > reason.size() && line.ends_with(reason) &&
                line.substr(0, line.size() - reason.size()).ends_with(": ")) {
                return reason;
            }
        }
    }
    return std::nullopt;
}

// Names the problem, without a count or a promise that a retry resumes: the same name is
// refused every time.
SyncError refused_name(std::string_view reason, std::string_view name) {
    // This uses the Other kind, so message() adds "Sync failed: " and shortens the text.
    return SyncError::other("the Kobo refused the file name (" + std::string(reason) +
                            "): " + std::string(name));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The check compares against the room left below kNoCount, so the sum stops at kNoCount
    // instead of wrapping.
    return a > kNoCount - b ? kNoCount : a + b;
}

ssh::SshResult call(const ssh::SshAuth& auth, std::string_view ip,
                    std::span<const std::string> blocks, std::uint64_t secs) {
    return ssh::run_shell_blocks(auth, ip, blocks, secs);
}

ssh::SshResult call(const ssh::SshAuth& auth, std::string_view ip, std::string block,
                    std::uint64_t secs) {
    // The single block is wrapped as a one-element array for run_shell_blocks.
    const std::string blocks[] = {std::move(block)};
    return ssh::run_shell_blocks(auth, ip, blocks, secs);
}

}  // namespace

std::string SyncError::message() const {
    switch (kind) {
        case Kind::NoEpub:
            return "No EPUB format in Calibre for this book \u2014 sync needs an EPUB.";
        case Kind::EmptyEpub: return "Calibre's EPUB file is empty \u2014 not syncing.";
        case Kind::StorageFull: return "Kobo storage is full \u2014 free space and try again.";
        case Kind::AppearedMeanwhile:
            return "The book appeared on the Kobo since \u2014 just tap Read on Kobo again.";
        case Kind::Other: break;
    }
    // Only the Other kind carries a detail, which is cut to 300 characters.
    return "Sync failed: " + cut(detail, kOtherDetailChars);
}

void set_progress(std::uint64_t done, std::uint64_t total) {
    SYNC_DONE.store(done);
    SYNC_TOTAL.store(total);
}

std::pair<std::uint64_t, std::uint64_t> progress() {
    const std::uint64_t done = SYNC_DONE.load();
    const std::uint64_t total = SYNC_TOTAL.load();
    return {done, total};
}

void set_piece_call_secs(std::uint64_t secs) { g_piece_call_secs.store(secs); }

std::vector<std::string> base64_lines(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> lines;
    // Empty input gives no lines, so data_blocks gives no blocks.
    if (bytes.empty()) return lines;
    // The buffer holds four characters per started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For example, 5 bytes give 8 + 1, and the resize below drops the NUL.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(n));
    // The text is split into lines of kBase64LineChars characters, and the last line may be
    // shorter.
    for (std::size_t at = 0; at < encoded.size(); at += kBase64LineChars) {
        lines.push_back(encoded.substr(at, kBase64LineChars));
    }
    return lines;
}

std::vector<std::string> data_blocks(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> blocks;
    std::string block;
    for (std::string& line : base64_lines(bytes)) {
        block += line;
        block += '\n';
        // A block closes only at a line end, so it can pass kBlockBytes by up to one line.
        // Whatever is left forms a last, shorter block.
        if (block.size() >= kBlockBytes) {
            blocks.push_back(std::move(block));
            block.clear();
        }
    }
    if (!block.empty()) blocks.push_back(std::move(block));
    return blocks;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    return text::parse_integer<std::uint64_t>(text);
}

std::vector<std::string_view> lines_last_first(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = output.find('\n', start);
        std::string_view line =
            output.substr(start, end == std::string_view::npos ? end : end - start);
        // A carriage return is stripped only when a newline follows it, and trim then removes any
        // white space that is left.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(text::trim(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A final line break ends the last line; it does not start an empty one.
    if (output.ends_with('\n')) lines.pop_back();
    // For example, "a\nb\n" splits into "a", "b" and "", the empty one is dropped, and the result
    // is "b", "a". Empty output gives one empty line.
    std::reverse(lines.begin(), lines.end());
    return lines;
}

std::uint64_t df_free_bytes(std::string_view output) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // The output is split on ASCII white space into fields, and runs of separators are skipped.
    while (at < output.size()) {
        while (at < output.size() &&
               (output[at] == ' ' || output[at] == '\t' || output[at] == '\n' ||
                output[at] == '\r' || output[at] == '\v' || output[at] == '\f')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < output.size() &&
               !(output[at] == ' ' || output[at] == '\t' || output[at] == '\n' ||
                 output[at] == '\r' || output[at] == '\v' || output[at] == '\f')) {
            ++at;
        }
        if (at > start) fields.push_back(output.substr(start, at - start));
    }
    // A long device name sits on a line of its own, so "df | tail -n 1" may lack the first
    // column; the use percentage always follows the free space.
    for (std::size_t i = 3; i < fields.size(); ++i) {
        // Starting at index 3 leaves room for size, used and free before the percentage even
        // without a device name. In "6000000 1000000 5000000 17% /mnt/onboard", index 3 holds
        // "17%" and index 2 holds the free KiB.
        if (!fields[i].ends_with('%')) continue;
        const auto kib = parse_number(fields[i - 1]);
        // A number that cannot be read counts as no free space, as does output with no percentage
        // field.
        if (!kib) return 0;
        // KiB are converted to bytes, capping at kNoCount instead of wrapping.
        return *kib > kNoCount / 1024 ? kNoCount : *kib * 1024;
    }
    return 0;
}

bool room_for(std::uint64_t free_bytes, std::uint64_t total) {
    // The margin is added with saturation, so a huge total demands kNoCount bytes free rather than
    // wrapping to a small requirement.
    return free_bytes >= saturating_add(total, kFreeMargin);
}

std::uint64_t chunk_report(std::string_view output) {
    for (std::string_view line : lines_last_first(output)) {
        if (!line.starts_with("chunk:")) continue;
        // A "chunk:" line without a number is skipped, and finding none at all gives kNoCount.
        if (auto n = parse_number(text::trim(line.substr(6)))) return *n;
    }
    return kNoCount;
}

std::string piece_shortfall(std::uint64_t kept, std::uint64_t end, std::uint64_t done,
                            std::uint64_t total) {
    const std::string resumes =
        " \u2014 retry resumes (" + std::to_string(done) + "/" + std::to_string(total) + " done)";
    // kNoCount here means chunk_report found no number.
    if (kept == kNoCount) {
        return "Kobo did not report how many of " + std::to_string(end) + " bytes it kept" +
               resumes;
    }
    return "Kobo kept " + std::to_string(kept) + " of " + std::to_string(end) + " bytes" + resumes;
}

std::string partial_path(std::string_view destination) {
    std::string partial = std::string(destination) + ".part";
    // Only the file name is measured, in UTF-16 units, against kMaxNameUnits.
    if (text::utf16_length(file_name(partial)) <= kMaxNameUnits) return partial;
    // ".part" in place of ".epub": as long as the destination, so it fits wherever the
    // destination does, and still never listed as a book.
    constexpr std::string_view kEpub = ".epub";
    if (!destination.ends_with(kEpub)) return partial;
    // For example, a "Title.epub" whose ".epub.part" name is too long becomes "Title.part". A
    // destination not ending in ".epub" keeps the long name.
    return std::string(destination.substr(0, destination.size() - kEpub.size())) + ".part";
}

std::vector<std::string> piece_blocks(std::string_view partial,
                                      std::span<const std::uint8_t> piece) {
    std::vector<std::string> blocks;
    // The braces make the piece one command: ash reads it whole before running it, so a
    // connection cut inside the here-document appends nothing at all.
    blocks.push_back("{ base64 -d >> " + word(partial) + " <<'KOBO_CHUNK_DONE'");
    // Standard base64 has no underscore, so no data line can equal the delimiter, and the quoted
    // delimiter stops the shell from expanding the data.
    for (std::string& block : data_blocks(piece)) blocks.push_back(std::move(block));
    blocks.push_back("KOBO_CHUNK_DONE");
    // The shell's own complaint, such as a file name the device refuses, joins the output.
    blocks.push_back("} 2>&1; n=$(wc -c < " + word(partial) + "); echo \"chunk:$n\"");
    return blocks;
}

std::string resume_cmd(std::string_view partial) {
    const std::string p = word(partial);
    // The output is the partial file's size followed by a "tail:" line with its last
    // kTailCheckBytes bytes in base64, or just "0" when there is no partial file.
    return "if [ -f " + p + " ]; then wc -c < " + p + "; printf 'tail:'; tail -c " +
           std::to_string(kTailCheckBytes) + " " + p + " | base64; else echo 0; fi";
}

std::string rename_cmd(std::string_view partial, std::string_view destination,
                       std::uint64_t total) {
    const std::string p = word(partial);
    // In a subshell: its "exit 1" must not end the login shell before the status is printed.
    return "( n=$(wc -c < " + p + "); if [ \"$n\" -eq " + std::to_string(total) + " ]; then mv " +
           p + " " + word(destination) +
           " && echo \"moved:$n\"; else echo \"size-mismatch:$n\"; exit 1; fi )";
}

std::variant<BookFile, SyncError> epub_for_book(const source::FileSource& source,
                                                std::int64_t book_id) {
    auto db_bytes = fetch::read_db_bytes(source);
    // Every failure to find or read the book counts as no EPUB, and only a file with zero bytes
    // gets its own error.
    if (!db_bytes || db_bytes->empty()) return SyncError::no_epub();
    auto conn = db::open_memory_db(*db_bytes);
    if (!conn) return SyncError::no_epub();
    auto book =
        first_text_pair(conn->get(), "SELECT path, title FROM books WHERE id = ?1", book_id);
    if (!book) return SyncError::no_epub();
    // The first linked author supplies the sort and display names, and a book with no author row
    // fails.
    auto author = first_text_pair(
        conn->get(),
        "SELECT a.sort, a.name FROM authors a JOIN books_authors_link bal ON bal.author = a.id "
        "WHERE bal.book = ?1 LIMIT 1",
        book_id);
    if (!author) return SyncError::no_epub();
    const auto& [folder, title] = *book;
    // The database's paths must stay inside the library before any file is read.
    if (folder.starts_with('/') || has_parent_component(folder)) return SyncError::no_epub();
    auto format = open::pick_epub_format(conn->get(), book_id, folder);
    if (!format || has_parent_component(format->file)) return SyncError::no_epub();
    const std::string location = source.book_path(format->file);
    // This is a last check on the joined location, after the component checks above.
    if (!location.starts_with(source.library_prefix())) {
        return SyncError::no_epub();
    }
    auto bytes = read_book_file(source, location);
    if (!bytes) return SyncError::no_epub();
    if (bytes->empty()) return SyncError::empty_epub();
    // The destination is built from title and author, not from the library's file name.
    return BookFile{std::move(*bytes), predicted_path(title, author->first, author->second)};
}

std::optional<SyncError> push_bytes(std::string_view ip, const ssh::SshAuth& auth,
                                    const std::string& destination,
                                    std::span<const std::uint8_t> bytes) {
    const std::uint64_t total = bytes.size();
    const std::string partial = partial_path(destination);
    const auto slash = destination.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : destination.substr(0, slash);

    const ssh::SshResult df = call(auth, ip, "df -k /mnt/onboard | tail -n 1", kShortCallSecs);
    // A failed df stops the sync with its raw output as the detail.
    if (df.code != 0) return SyncError::other(df.output);
    if (!room_for(df_free_bytes(df.output), total)) return SyncError::storage_full();

    // One call both creates the folder and tests for the finished book. mkdir's complaint goes to
    // the output so that a refused folder name can be reported.
    const ssh::SshResult place =
        call(auth, ip,
             "mkdir -p " + word(folder) + " 2>&1 && if [ -f " + word(destination) +
                 " ]; then echo present; else echo absent; fi",
             kShortCallSecs);
    if (place.code != 0) {
        if (auto reason = name_refusal(place.output))
            return refused_name(*reason, file_name(folder));
        return SyncError::other(place.output);
    }
    // A book already at the destination is never overwritten.
    if (place.output.find("present") != std::string::npos) return SyncError::appeared_meanwhile();

    const ssh::SshResult kept = call(auth, ip, resume_cmd(partial), kShortCallSecs);
    if (kept.code != 0) return SyncError::other(kept.output);
    std::uint64_t have = 0;
    // The newest line that parses as a number is taken as the partial file's size, which is "0"
    // when the file is missing.
    for (std::string_view line : lines_last_first(kept.output)) {
        if (auto n = parse_number(line)) {
            have = *n;
            break;
        }
    }
    // Pieces are appended whole at multiples of kPieceBytes, so only such a size can be a resume
    // point. A file larger than total cannot hold this book.
    bool resume = have <= total && have % kPieceBytes == 0;
    if (resume && have > 0) {
        // A partial file of the right size may still hold another copy's or another
        // edition's bytes: its end must be this book's.
        const auto tail = tail_bytes(kept.output);
        const auto expect =
            bytes.subspan(static_cast<std::size_t>(have) - kTailCheckBytes, kTailCheckBytes);
        resume = tail && tail->size() == kTailCheckBytes &&
                 std::equal(expect.begin(), expect.end(),
                            reinterpret_cast<const std::uint8_t*>(tail->data()));
    }
    std::uint64_t done = 0;
    if (resume) {
        done = have;
    } else {
        // If the file survives this call, the first piece's size check fails, since its bytes are
        // appended after the old ones.
        call(auth, ip, "rm -f " + word(partial), kShortCallSecs);
    }
    set_progress(done, total);

    while (done < total) {
        // For example, with a piece size P and a total of 2.5P, the pieces end at P, 2P and 2.5P.
        const std::uint64_t end = std::min(done + kPieceBytes, total);
        const auto piece =
            bytes.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(end - done));
        const ssh::SshResult sent =
            call(auth, ip, piece_blocks(partial, piece), g_piece_call_secs.load());
        // done still holds the last confirmed offset, so the partial file stays valid for a retry.
        if (sent.code == kTimedOutCode) {
            return SyncError::other(cut(sent.output, kPieceTimeoutChars) + " (chunk timed out at " +
                                    std::to_string(done) + "/" + std::to_string(total) +
                                    " bytes \u2014 retry resumes)");
        }
        const std::uint64_t n = chunk_report(sent.output);
        if (n != end) {
            // A wrong size is first checked for a refused name, whose message makes no promise to
            // resume.
            if (auto reason = name_refusal(sent.output))
                return refused_name(*reason, file_name(destination));
        }
        // Either a nonzero exit or a size other than end stops the sync, and the partial file is
        // kept for a resume.
        if (sent.code != 0 || n != end)
            return SyncError::other(piece_shortfall(n, end, done, total));
        done = end;
        set_progress(done, total);
    }

    const ssh::SshResult moved =
        call(auth, ip, rename_cmd(partial, destination, total), kRenameCallSecs);
    // Success needs both a zero exit and the "moved:" marker.
    if (moved.code != 0 || moved.output.find("moved:") == std::string::npos) {
        return SyncError::other(cut(moved.output, kRenameFailureChars) + " \u2014 retry resumes");
    }
    set_progress(total, total);
    // The path is recorded only once the rename has succeeded.
    add_cached_path(destination);
    return std::nullopt;
}

open::OpenOutcome sync_and_open(std::string_view ip, const ssh::SshAuth& auth,
                                const source::FileSource& source, std::int64_t book_id) {
    // The key combines device address, library and book id, so the same book from another library
    // or to another device is not refused.
    FlightTicket ticket(std::string(ip) + "\n" + library_identity(source) + "\n" +
                        std::to_string(book_id));
    if (!ticket.held()) {
        return {open::OpenOutcome::Failed{
            "Sync failed: already copying this book to the Kobo \u2014 wait for it to finish",
            kSyncFailureCode}};
    }
    // Progress is reset before anything is read, so a reader sees only this sync's numbers.
    set_progress(0, 0);
    ssh::reset_phase_ms();
    auto book = epub_for_book(source, book_id);
    if (auto* error = std::get_if<SyncError>(&book)) {
        return {open::OpenOutcome::Failed{error->message(), kSyncFailureCode}};
    }
    BookFile file = std::move(std::get<BookFile>(book));
    if (auto error = push_bytes(ip, auth, file.destination, file.bytes)) {
        return {open::OpenOutcome::Failed{error->message(), kSyncFailureCode}};
    }
    // The book's bytes are released before the launch call.
    file.bytes = Bytes();
    const ssh::SshResult launch =
        call(auth, ip, koreader_open_cmd(file.destination), open::kLaunchSecs);
    if (launch.code == 0) return {open::OpenOutcome::Opened{file.destination, launch.output}};
    // The launch's own exit code is returned together with its output.
    return {open::OpenOutcome::Failed{"Synced but failed to open on Kobo: " + launch.output,
                                      launch.code}};
}

}  // namespace tomekeep_core::kobo::sync
