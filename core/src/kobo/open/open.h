#pragma once
// Resolving a library book on the e-reader and opening a device file in KOReader
// (tomekeep_core::kobo::open, library tomekeep_kobo_open). Each operation blocks the calling
// thread for its shell calls (one SSH connection each) and never fails otherwise: every
// problem is a Failed value with a message and a code.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kobo/kobo.h"
#include "kobo/ssh/ssh.h"
#include "source/source.h"

namespace tomekeep_core::kobo::open {

// Codes of this module's own failures.
inline constexpr std::int32_t kCodeProbeWithoutOk = 7;  // the wake-up probe ran but said no "ok"
inline constexpr std::int32_t kCodeEmptyListing = 1;    // find listed nothing
// Shell-call time limits in seconds (the transport adds its own margins).
inline constexpr std::uint64_t kProbeSecs = 5;
inline constexpr std::uint64_t kExistsCheckSecs = 6;
inline constexpr std::uint64_t kListingSecs = 30;
inline constexpr std::uint64_t kLaunchSecs = 10;

struct Resolution {
    struct Found {
        std::optional<std::string> auto_path;  // JSON "auto"
        bool author_matched = false;
        std::uint64_t candidate_count = 0;
        std::vector<Candidate> candidates;
    };
    struct Missing {
        std::string message;
        std::string predicted;
        std::int64_t size_bytes = -1;  // -1: unknown
        std::uint64_t candidate_count = 0;
    };
    struct Failed {
        std::string message;
        std::int32_t code = -1;
    };
    std::variant<Found, Missing, Failed> value;

    // {"status": "found"|"missing"|"failed", ...} with exactly that variant's keys.
    nlohmann::json to_json() const;
    // to_json as compact text (sorted keys; ill-formed UTF-8 shown as U+FFFD).
    std::string to_json_text() const;
};

struct OpenOutcome {
    struct Opened {
        std::string path;
        std::string output;
    };
    struct Failed {
        std::string message;
        std::int32_t code = -1;
    };
    std::variant<Opened, Failed> value;

    // {"status": "opened", "output", "path"} or {"status": "failed", "code", "message"}.
    nlohmann::json to_json() const;
    std::string to_json_text() const;
};

// Every EPUB/KEPUB path on the device (trimmed lines beginning "/"), or Failed with
// "Failed to list books on Kobo: {output}" and the call's code. A listing cut off by the
// time limit still counts when it holds book paths. The list may be empty.
struct FindFailure {
    std::string message;
    std::int32_t code = -1;
};
std::variant<std::vector<std::string>, FindFailure> find_books(std::string_view ip,
                                                               const ssh::SshAuth& auth);

// Wake-up probe, the predicted path, then the cached or fresh listing and the match.
// `source` and `book_id` only serve the size of a missing book (-1 without a source).
Resolution resolve_on_kobo(std::string_view ip, const ssh::SshAuth& auth,
                           const std::optional<source::FileSource>& source, std::int64_t book_id,
                           std::string_view title, std::string_view author);

// Starts KOReader on `path`. A launch that finds no such file also removes the path from the
// listing cache, so that the next resolve lists the device again. A path holding a NUL byte
// is refused before any connection.
OpenOutcome open_path_on_kobo(std::string_view ip, const ssh::SshAuth& auth, std::string_view path);

// A book's EPUB from the library's data table: "{book_path}/{name}.epub" and its
// uncompressed size (0 when the row has none). Nothing when the book has no EPUB row or the
// query fails (the caller's "no EPUB" case).
struct EpubFormat {
    std::string file;
    std::int64_t size = 0;
};
std::optional<EpubFormat> pick_epub_format(sqlite3* conn, std::int64_t book_id,
                                           std::string_view book_path);

// The size of a book's EPUB for the offer to copy it: the current metadata.db read afresh,
// the book's folder, then pick_epub_format. -1 on any failure.
std::int64_t epub_size(const source::FileSource& source, std::int64_t book_id);

}  // namespace tomekeep_core::kobo::open
