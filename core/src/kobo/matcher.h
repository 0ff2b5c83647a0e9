#pragma once
// Matching a library book against the book files listed on the e-reader, and the local
// cache of the last listing ("kobo_index.txt" in the core data folder, one list whatever
// the device).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tomekeep_core::kobo {

enum class Tier : std::uint8_t { Exact = 0, Fuzzy = 1, TitleOnly = 2 };

// "exact", "fuzzy", "title_only".
std::string_view tier_name(Tier tier);

// One book file on the device, read from its folder and file name.
struct Candidate {
    std::string path;                       // the listing line exactly as given
    std::string title;                      // from the file name
    std::string author;                     // from the file name, else the folder's natural form
    std::string author_key;                 // the folder's key first, else the author's
    std::string title_norm;                 // norm(strip_article(fold_diacritics(title)))
    std::optional<std::string> title_head;  // title_head(title)
    bool kepub = false;                     // the name ends in ".kepub.epub"
    Tier tier = Tier::Exact;

    // {"author", "path", "tier", "title"}, nothing else.
    nlohmann::json to_json() const;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Match {
    std::vector<Candidate> candidates;     // best first
    std::optional<std::string> auto_path;  // the one file to open without asking
    std::size_t checked = 0;               // listing lines given, parsed or not
    bool author_matched = false;           // non-empty and the first is not title-only
};

// Nothing for names that are not "*.epub" / "*.kepub.epub" (case-sensitive), hidden names
// ("." first) and names without a title.
std::optional<Candidate> parse_candidate(std::string_view path);

// The listing's files that match the library book's title and author, ranked.
Match classify(const std::vector<std::string>& paths, std::string_view title,
               std::string_view author);

// ---- the listing cache ----

// base_dir() / "kobo_index.txt".
std::filesystem::path listing_cache_path();

// The cached lines, trimmed, blank ones skipped; nothing when the file is missing,
// unreadable, not UTF-8 or holds no path.
std::optional<std::vector<std::string>> cached_paths();

// Replaces the cache with `paths`, one per line, each ending in "\n" (an empty list is a
// single "\n"). The file is replaced whole through a private temporary sibling (mode 0600)
// and a rename, so a reader never sees half a list; failures are ignored.
void save_paths(const std::vector<std::string>& paths);

// Appends `path` unless a cached line is exactly `path` (then nothing is written): what an
// upload does once a book is stored. A missing cache becomes a list of that one path.
void add_cached_path(std::string_view path);

// Removes every cached line that is exactly `path` (nothing is written when none is): a
// file the device no longer has must not keep being picked from the cache.
void forget_cached_path(std::string_view path);

}  // namespace tomekeep_core::kobo
