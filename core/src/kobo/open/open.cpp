/*
 * Finds a library book's file on the e-reader and launches it there, with each device step run as
 * one shell block over SSH. resolve_on_kobo keeps a fixed order: the wake-up probe, a direct check
 * of the predicted path, then the cached or fresh listing, classify, and one more listing before
 * it reports the book Missing. The listing cache is state shared between calls: save_paths stores
 * each non-empty fresh listing, and open_path_on_kobo forgets a path the launcher could not find.
 * pick_epub_format and epub_size read the library's metadata database only to give a missing
 * book's size. Every result is a variant that to_json turns into a status object.
 */
#include "kobo/open/open.h"

#include "kobo/open/open_internal.h"

#include <array>

#include "db/memory_db.h"
#include "fetch/fetch.h"
#include "kobo/kobo.h"
#include "models/models.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace tomekeep_core::kobo::open {
namespace {

// Used to accept a listing cut off by its time limit, and removed from the expected path shown in
// messages.
constexpr std::string_view kDeviceRoot = "/mnt/onboard/";
constexpr std::string_view kExistsPrefix = "exists:";
constexpr std::string_view kNotFoundPrefix = "not found: ";
constexpr std::string_view kEmptyListing =
    "No books found on Kobo (find returned empty) — is /mnt/onboard mounted?";

// Wraps the block in a one-element array, so each call here is exactly one shell call.
ssh::SshResult run_block(const ssh::SshAuth& auth, std::string_view ip, std::string block,
                         std::uint64_t secs) {
    const std::array<std::string, 1> blocks{std::move(block)};
    return ssh::run_shell_blocks(auth, ip, blocks, secs);
}

// Lines cut at "\n"; a "\r" right before the "\n" belongs to the break; a last line without
// "\n" counts.
std::vector<std::string_view> lines_of(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The `<=` test adds one last empty line after a closing "\n": "a\nb\n" gives "a", "b", "".
    // Empty output gives one empty line.
    while (start <= output.size()) {
        auto lf = output.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(output.substr(start));
            break;
        }
        std::string_view line = output.substr(start, lf - start);
        // Only a "\r" just before a "\n" is dropped; one at the end of an unterminated last line
        // stays.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

// The match's `checked` count becomes the JSON candidate_count.
Resolution found_of(Match m) {
    return Resolution{Resolution::Found{std::move(m.auto_path), m.author_matched, m.checked,
                                        std::move(m.candidates)}};
}

// Every occurrence is removed, not only a leading one: "/mnt/onboard/Tolkien, J/Hobbit.kepub.epub"
// becomes "Tolkien, J/Hobbit.kepub.epub".
std::string without_device_root(std::string path) {
    for (auto at = path.find(kDeviceRoot); at != std::string::npos;
         at = path.find(kDeviceRoot, at)) {
        path.erase(at, kDeviceRoot.size());
    }
    return path;
}

// Nothing for NULL or non-text values and for ill-formed UTF-8. The length comes from
// sqlite3_column_bytes, so embedded NUL bytes are kept.
std::optional<std::string> text_column(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    if (!text::is_valid_utf8(value)) return std::nullopt;
    return value;
}

// Finalizes the statement on every return path; finalizing a null statement does nothing in
// SQLite.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// Nothing when prepare, bind or the first step fails, including when no row exists; only the first
// row is read.
std::optional<std::string> book_folder(sqlite3* conn, std::int64_t book_id) {
    Statement s;
    if (sqlite3_prepare_v2(conn, "SELECT path FROM books WHERE id = ?1", -1, &s.stmt, nullptr) !=
            SQLITE_OK ||
        sqlite3_bind_int64(s.stmt, 1, book_id) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_ROW) {
        return std::nullopt;
    }
    return text_column(s.stmt, 0);
}

}  // namespace

namespace internal {

// Success needs exit code 0 and "ok" anywhere in the lower-cased output. So "OK" passes, and so
// does any longer word containing those letters.
std::optional<Resolution::Failed> probe_failure(std::string_view ip, const ssh::SshResult& r) {
    if (r.code == 0 && text::ascii_lower(r.output).find("ok") != std::string::npos)
        return std::nullopt;
    if (r.code == 255) return Resolution::Failed{r.output, 255};
    std::string message;
    // Blank output gives only the wake-up hint. Output mentioning "sleeping" is passed on as it
    // is. Any other output is appended under the hint.
    if (text::trim(r.output).empty()) {
        message = "Kobo is sleeping or unreachable at " + std::string(ip) +
                  " — press power button to wake, then try again.";
    } else if (r.output.find("sleeping") != std::string::npos) {
        message = r.output;
    } else {
        message = "Kobo is sleeping or unreachable at " + std::string(ip) +
                  " — press power button to wake.\n" + r.output;
    }
    // A probe that exited 0 without "ok" gets kCodeProbeWithoutOk, so the failure never carries
    // code 0.
    return Resolution::Failed{std::move(message), r.code == 0 ? kCodeProbeWithoutOk : r.code};
}

// Lines are not trimmed, so "  exists:..." does not count.
bool has_exists_line(std::string_view output) {
    for (std::string_view line : lines_of(output)) {
        if (line.starts_with(kExistsPrefix)) return true;
    }
    return false;
}

// Example: "Dune", "Herbert", 412 and "/mnt/onboard/Herbert, Frank/Dune - Frank
// Herbert.kepub.epub" give a line stating 412 books were checked. The next line reads "Expected:
// Herbert, Frank/Dune - Frank Herbert.kepub.epub".
std::string missing_message(std::string_view title, std::string_view shown_name,
                            std::size_t checked, std::string_view predicted) {
    return "No match for \"" + std::string(title) + "\" by " + std::string(shown_name) +
           " on the Kobo — " + std::to_string(checked) +
           " books checked, none with this title.\nExpected: " +
           without_device_root(std::string(predicted)) +
           "\nCheck the Calibre Kobo template or re-sync Kobo.";
}

}  // namespace internal

using internal::has_exists_line;
using internal::probe_failure;

// A Found without an auto path writes "auto": null, so the key is always present.
nlohmann::json Resolution::to_json() const {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Found>) {
                nlohmann::json candidates = nlohmann::json::array();
                for (const Candidate& c : v.candidates) candidates.push_back(c.to_json());
                return {
                    {"status", "found"},
                    {"auto", v.auto_path ? nlohmann::json(*v.auto_path) : nlohmann::json(nullptr)},
                    {"author_matched", v.author_matched},
                    {"candidate_count", v.candidate_count},
                    {"candidates", std::move(candidates)}};
            } else if constexpr (std::is_same_v<T, Missing>) {
                return {{"status", "missing"},
                        {"message", v.message},
                        {"predicted", v.predicted},
                        {"size_bytes", v.size_bytes},
                        {"candidate_count", v.candidate_count}};
            } else {
                return {{"status", "failed"}, {"message", v.message}, {"code", v.code}};
            }
        },
        value);
}

std::string Resolution::to_json_text() const { return models::to_json_text(to_json()); }

// Any value that is not Opened is read as Failed.
nlohmann::json OpenOutcome::to_json() const {
    if (const auto* o = std::get_if<Opened>(&value)) {
        return {{"status", "opened"}, {"path", o->path}, {"output", o->output}};
    }
    const auto& f = std::get<Failed>(value);
    return {{"status", "failed"}, {"message", f.message}, {"code", f.code}};
}

std::string OpenOutcome::to_json_text() const { return models::to_json_text(to_json()); }

std::variant<std::vector<std::string>, FindFailure> find_books(std::string_view ip,
                                                               const ssh::SshAuth& auth) {
    const ssh::SshResult r = run_block(auth, ip, std::string(kFindBooksCmd), kListingSecs);
    // A listing cut off by the time limit still holds every path printed until then.
    const bool accepted = r.code == 0 || (r.output.find(kDeviceRoot) != std::string::npos &&
                                          r.output.find(".epub") != std::string::npos);
    if (!accepted) return FindFailure{"Failed to list books on Kobo: " + r.output, r.code};
    std::vector<std::string> paths;
    for (std::string_view line : lines_of(r.output)) {
        const std::string_view t = text::trim(line);
        // Only trimmed lines beginning with "/" are kept, so error text mixed into the output is
        // dropped.
        if (!t.empty() && t.front() == '/') paths.emplace_back(t);
    }
    return paths;
}

Resolution resolve_on_kobo(std::string_view ip, const ssh::SshAuth& auth,
                           const std::optional<source::FileSource>& source, std::int64_t book_id,
                           std::string_view title_in, std::string_view author_in) {
    // The probe runs first, so a sleeping device gets the wake-up message instead of slower
    // failures.
    if (auto failed = probe_failure(ip, run_block(auth, ip, "echo ok", kProbeSecs))) {
        return Resolution{std::move(*failed)};
    }

    const std::string title(text::trim(title_in));
    const std::string author(text::trim(author_in));
    // Falls back to the whole author text when no surname can be taken from it.
    std::string shown_name = last_name(author);
    if (shown_name.empty()) shown_name = author;
    // Built with the same rules an upload uses, so a book this tool stored is found by one
    // existence check.
    const std::string predicted = predicted_path(title, author_sort(author), natural_name(author));

    // A book stored by an upload lies exactly here: no listing needed.
    const ssh::SshResult exists = run_block(auth, ip, file_exists_cmd(predicted), kExistsCheckSecs);
    if (has_exists_line(exists.output)) {
        // Reports author_matched and candidate_count 1 even when parse_candidate rejects the path
        // and the candidate list stays empty.
        Resolution::Found found{predicted, true, 1, {}};
        if (auto c = parse_candidate(predicted)) {
            c->tier = Tier::Exact;
            found.candidates.push_back(std::move(*c));
        }
        return Resolution{std::move(found)};
    }

    std::vector<std::string> listing;
    // An empty cache counts as no cache and triggers a fresh listing.
    if (auto cached = cached_paths(); cached && !cached->empty()) {
        listing = std::move(*cached);
    } else {
        auto listed = find_books(ip, auth);
        if (auto* f = std::get_if<FindFailure>(&listed))
            return Resolution{Resolution::Failed{f->message, f->code}};
        listing = std::move(std::get<std::vector<std::string>>(listed));
        // An empty fresh listing is a failure, not a missing book, and is not written to the
        // cache.
        if (listing.empty())
            return Resolution{Resolution::Failed{std::string(kEmptyListing), kCodeEmptyListing}};
        save_paths(listing);
    }

    Match match = classify(listing, title, author);
    if (!match.candidates.empty()) return found_of(std::move(match));

    // The cache may be stale or from another device, and a fresh listing may have raced an
    // upload: list once more before calling the book missing.
    auto relisted = find_books(ip, auth);
    if (auto* f = std::get_if<FindFailure>(&relisted))
        return Resolution{Resolution::Failed{f->message, f->code}};
    // When the second listing is empty, classify is skipped, and the count from the first match is
    // reported.
    auto& again = std::get<std::vector<std::string>>(relisted);
    if (!again.empty()) {
        save_paths(again);
        match = classify(again, title, author);
        if (!match.candidates.empty()) return found_of(std::move(match));
    }

    Resolution::Missing missing;
    // Without a source the size stays -1, meaning unknown.
    missing.size_bytes = source ? epub_size(*source, book_id) : -1;
    missing.message = internal::missing_message(title, shown_name, match.checked, predicted);
    missing.predicted = predicted;
    missing.candidate_count = match.checked;
    return Resolution{std::move(missing)};
}

OpenOutcome open_path_on_kobo(std::string_view ip, const ssh::SshAuth& auth,
                              std::string_view path) {
    // The shell drops NUL bytes, so the launch would test and open another file.
    if (path.find('\0') != std::string_view::npos) {
        return OpenOutcome{
            OpenOutcome::Failed{"Failed to open on Kobo: path holds a NUL character", -1}};
    }
    const ssh::SshResult r = run_block(auth, ip, koreader_open_cmd(path), kLaunchSecs);
    if (r.code == 0) return OpenOutcome{OpenOutcome::Opened{std::string(path), r.output}};
    // The cached path is forgotten only for exit code 1 with output beginning "not found: "; other
    // failures keep the cache.
    if (r.code == 1 && r.output.starts_with(kNotFoundPrefix)) forget_cached_path(path);
    return OpenOutcome{OpenOutcome::Failed{"Failed to open on Kobo: " + r.output, r.code}};
}

// Returns the first row whose format is "epub" in any ASCII case. The extension is lower-cased:
// name "Hobbit", format "EPUB" and book_path "Tolkien/Hobbit (12)" give "Tolkien/Hobbit
// (12)/Hobbit.epub". A row with a non-text name or format ends the search with nothing, even if a
// later row is an EPUB.
std::optional<EpubFormat> pick_epub_format(sqlite3* conn, std::int64_t book_id,
                                           std::string_view book_path) {
    Statement s;
    if (sqlite3_prepare_v2(conn, "SELECT name, format, uncompressed_size FROM data WHERE book = ?1",
                           -1, &s.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(s.stmt, 1, book_id) != SQLITE_OK) {
        return std::nullopt;
    }
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        const auto name = text_column(s.stmt, 0);
        const auto format = text_column(s.stmt, 1);
        if (!name || !format) return std::nullopt;
        const std::int64_t size =
            sqlite3_column_type(s.stmt, 2) == SQLITE_INTEGER ? sqlite3_column_int64(s.stmt, 2) : 0;
        const std::string lower = text::ascii_lower(*format);
        if (lower == "epub") {
            return EpubFormat{std::string(book_path) + "/" + *name + "." + lower, size};
        }
    }
    return std::nullopt;
}

std::int64_t epub_size(const source::FileSource& source, std::int64_t book_id) {
    // Reads the database bytes afresh and opens them in memory. Missing or empty bytes, a failed
    // open, or an unknown folder all give -1.
    auto bytes = fetch::read_db_bytes(source);
    if (!bytes || bytes->empty()) return -1;
    auto conn = db::open_memory_db(*bytes);
    if (!conn) return -1;
    const auto folder = book_folder(conn->get(), book_id);
    if (!folder) return -1;
    const auto epub = pick_epub_format(conn->get(), book_id, *folder);
    return epub ? epub->size : -1;
}

}  // namespace tomekeep_core::kobo::open
