/*
 * Matches a library book against the paths in a device listing. parse_candidate reads title and
 * author from a "Title - Author" EPUB or KEPUB file name and its parent folder. classify keeps the
 * files whose title key matches exactly or by the part before a colon, or nearly matches under the
 * same author. It then drops plain EPUB copies when a KEPUB of the same book exists, ranks the
 * rest, and names auto_path only for a single best match. The listing cache is read and rewritten
 * whole; add and forget share one mutex so their read-modify-write cycles do not interleave.
 */
#include "kobo/matcher.h"

#include <algorithm>
#include <mutex>
#include <span>

#include "fetch/fetch.h"
#include "files/files.h"
#include "kobo/names.h"
#include "settings/settings.h"
#include "text/utf8.h"

namespace tomekeep_core::kobo {
namespace {

constexpr std::string_view kKepubSuffix = ".kepub.epub";
constexpr std::string_view kEpubSuffix = ".epub";
constexpr std::string_view kAuthorSeparator = " - ";
// A different spelling of the same title (a typo, a missing word) still counts when at most
// 15 % of its characters differ.
constexpr double kFuzzyMinSimilarity = 0.85;

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// Keeps one row of the edit-distance table; `diagonal` holds the previous row's value at j-1. It
// costs time proportional to the product of the two lengths and memory for one row. For example,
// "kitten" and "sitting" are 3 apart.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Two empty keys count as identical. For example, a distance of 2 over a longest length of 20
// gives 0.9, which passes the 0.85 threshold.
double similarity(std::size_t distance, std::size_t longest) {
    if (longest == 0) return 1.0;
    return 1.0 - static_cast<double>(distance) / static_cast<double>(longest);
}

// Whether the candidate's title key is a different spelling of the wanted one. The edit
// distance is at least the difference of the two lengths, and the similarity only falls as
// the distance grows: when even that least distance falls short, the distance itself (whose
// cost grows with the product of the lengths) is not needed.
bool similar_enough(std::string_view candidate, const std::u32string& wanted) {
    const std::u32string chars = text::decode_lossy(candidate);
    const std::size_t longest = std::max(chars.size(), wanted.size());
    // Example: keys of 10 and 13 code points give a least distance of 3 and a similarity of about
    // 0.77. That is below 0.85, so the candidate is rejected without computing the distance.
    const std::size_t least = longest - std::min(chars.size(), wanted.size());
    if (similarity(least, longest) < kFuzzyMinSimilarity) return false;
    return similarity(levenshtein(chars, wanted), longest) >= kFuzzyMinSimilarity;
}

// Example: "The Café" folds to "The Cafe", loses the article to become "Cafe", and normalizes to
// "cafe".
std::string title_key(std::string_view title) {
    return norm(strip_article(fold_diacritics(title)));
}

// Cache rewrites that depend on what the cache held (add, forget) take this lock, so two of
// them in one process never undo each other; whole-list saves replace the file atomically.
std::mutex g_cache_edit;

std::optional<std::string> read_all(const std::filesystem::path& path) {
    const auto file = files::read_file(path);
    if (!file) return std::nullopt;  // a folder in its place fails here
    return std::string(file->bytes.begin(), file->bytes.end());
}

}  // namespace

std::string_view tier_name(Tier tier) {
    switch (tier) {
        case Tier::Exact: return "exact";
        case Tier::Fuzzy: return "fuzzy";
        case Tier::TitleOnly: return "title_only";
    }
    // Reached only for a value outside the three enumerators.
    return "exact";
}

nlohmann::json Candidate::to_json() const {
    return nlohmann::json{
        {"author", author}, {"path", path}, {"tier", tier_name(tier)}, {"title", title}};
}

std::optional<Candidate> parse_candidate(std::string_view path) {
    const auto slash = path.rfind('/');
    // Example: "/mnt/onboard/Herbert, Frank/Dune - Frank Herbert.kepub.epub" has the name "Dune -
    // Frank Herbert.kepub.epub". A bare ".kepub.epub" starts with "." and is rejected here.
    const std::string name =
        trimmed(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty() || name.front() == '.') return std::nullopt;

    Candidate c;
    std::string_view stem;
    if (name.size() > kKepubSuffix.size() - 1 && name.ends_with(kKepubSuffix)) {
        c.kepub = true;
        stem = std::string_view(name).substr(0, name.size() - kKepubSuffix.size());
    } else if (name.ends_with(kEpubSuffix)) {
        stem = std::string_view(name).substr(0, name.size() - kEpubSuffix.size());
    } else {
        return std::nullopt;
    }

    // The last " - " splits the stem, so "A - B - C" gives the title "A - B" and the author "C".
    if (const auto sep = stem.rfind(kAuthorSeparator); sep != std::string_view::npos) {
        c.title = trimmed(stem.substr(0, sep));
        c.author = trimmed(stem.substr(sep + kAuthorSeparator.size()));
    } else {
        c.title = trimmed(stem);
    }
    if (c.title.empty()) return std::nullopt;

    std::string folder;
    if (slash != std::string_view::npos) {
        const std::string_view before = path.substr(0, slash);
        const auto prev = before.rfind('/');
        folder = trimmed(prev == std::string_view::npos ? before : before.substr(prev + 1));
    }
    // Without an author in the file name, the folder supplies it, for example "Herbert, Frank"
    // becomes "Frank Herbert". The key comes from the folder first and falls back to the file-name
    // author only when there is no folder.
    if (c.author.empty()) c.author = natural_name(folder);
    c.author_key = author_key(folder, c.author);
    c.title_norm = title_key(c.title);
    c.title_head = title_head(c.title);
    c.path = std::string(path);
    return c;
}

Match classify(const std::vector<std::string>& paths, std::string_view title,
               std::string_view author) {
    const std::string wanted_title = title_key(title);
    const std::u32string wanted_chars = text::decode_lossy(wanted_title);
    const std::optional<std::string> wanted_head = title_head(title);
    // With an empty author, every title match counts as Exact and the fuzzy tier is never used.
    const std::string wanted_author = author_key(author, author);

    std::vector<Candidate> working;
    for (const std::string& line : paths) {
        std::optional<Candidate> c = parse_candidate(line);
        if (!c || c->title_norm.empty()) continue;
        // Two heads are never compared: "Dune: Messiah" is not "Dune: Part One".
        const bool title_match = c->title_norm == wanted_title ||
                                 (wanted_head && !c->title_head && c->title_norm == *wanted_head) ||
                                 (!wanted_head && c->title_head && *c->title_head == wanted_title);
        const bool author_match = wanted_author.empty() || wanted_author == c->author_key;
        if (title_match) {
            c->tier = author_match ? Tier::Exact : Tier::TitleOnly;
        } else if (!wanted_author.empty() && author_match &&
                   similar_enough(c->title_norm, wanted_chars)) {
            c->tier = Tier::Fuzzy;
        } else {
            continue;
        }
        working.push_back(std::move(*c));
    }

    // Per book (title key, author key): a KEPUB makes the plain EPUB copies of it redundant.
    std::stable_sort(working.begin(), working.end(), [](const Candidate& a, const Candidate& b) {
        if (a.title_norm != b.title_norm) return a.title_norm < b.title_norm;
        return a.author_key < b.author_key;
    });
    Match m;
    // Counts every line given, including the ones parse_candidate rejects.
    m.checked = paths.size();
    for (std::size_t i = 0; i < working.size();) {
        std::size_t end = i;
        bool has_kepub = false;
        while (end < working.size() && working[end].title_norm == working[i].title_norm &&
               working[end].author_key == working[i].author_key) {
            has_kepub = has_kepub || working[end].kepub;
            ++end;
        }
        for (std::size_t k = i; k < end; ++k) {
            // Example: "Dune - Frank Herbert.epub" and "Dune - Frank Herbert.kepub.epub" under the
            // same author key leave only the KEPUB. A book with no KEPUB keeps all its EPUB
            // copies.
            if (!has_kepub || working[k].kepub) m.candidates.push_back(std::move(working[k]));
        }
        i = end;
    }
    std::stable_sort(m.candidates.begin(), m.candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         // Ranked by tier (Exact, then Fuzzy, then TitleOnly), then KEPUB before
                         // EPUB, then by path, so the order does not depend on the listing's
                         // order.
                         if (a.tier != b.tier) return a.tier < b.tier;
                         if (a.kepub != b.kepub) return a.kepub;
                         return a.path < b.path;
                     });

    if (!m.candidates.empty()) {
        const Tier best = m.candidates.front().tier;
        m.author_matched = best != Tier::TitleOnly;
        const bool unique =
            std::count_if(m.candidates.begin(), m.candidates.end(),
                          [best](const Candidate& c) { return c.tier == best; }) == 1;
        // Two Exact candidates, or a best tier of TitleOnly, leave auto_path empty, so the caller
        // has to ask which file to open.
        if (m.author_matched && unique) m.auto_path = m.candidates.front().path;
    }
    return m;
}

std::filesystem::path listing_cache_path() { return settings::base_dir() / "kobo_index.txt"; }

std::optional<std::vector<std::string>> cached_paths() {
    const std::optional<std::string> file = read_all(listing_cache_path());
    if (!file || !text::is_valid_utf8(*file)) return std::nullopt;
    const std::string& content = *file;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Using <= also examines the piece after a final newline. It is empty, so it is trimmed away
    // and skipped. One trailing "\r" is dropped so lines written with CRLF endings read the same.
    while (start <= content.size()) {
        auto lf = content.find('\n', start);
        std::string_view line;
        if (lf == std::string::npos) {
            line = std::string_view(content).substr(start);
            lf = content.size();
        } else {
            line = std::string_view(content).substr(start, lf - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        const std::string_view t = text::trim(line);
        if (!t.empty()) lines.emplace_back(t);
        start = lf + 1;
    }
    // An all-blank file counts as no cache. The single "\n" that save_paths writes for an empty
    // list therefore reads back as nothing.
    if (lines.empty()) return std::nullopt;
    return lines;
}

void save_paths(const std::vector<std::string>& paths) {
    std::string content;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) content += '\n';
        content += paths[i];
    }
    content += '\n';
    fetch::store_copy(
        listing_cache_path(),
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

void add_cached_path(std::string_view path) {
    const std::lock_guard lock(g_cache_edit);
    // The lock is held from this read to the write, so a concurrent add or forget cannot be lost.
    // A missing, unreadable or non-UTF-8 cache starts from an empty list and is replaced by this
    // one path.
    std::vector<std::string> list = cached_paths().value_or(std::vector<std::string>{});
    if (std::find(list.begin(), list.end(), path) != list.end()) return;
    list.emplace_back(path);
    save_paths(list);
}

void forget_cached_path(std::string_view path) {
    const std::lock_guard lock(g_cache_edit);
    std::optional<std::vector<std::string>> list = cached_paths();
    if (!list) return;
    const auto old_size = list->size();
    std::erase(*list, path);
    // Forgetting the last path writes the single "\n", which cached_paths later reports as no
    // cache at all.
    if (list->size() != old_size) save_paths(*list);
}

}  // namespace tomekeep_core::kobo
