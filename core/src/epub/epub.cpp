#include "epub/epub.h"

#include <algorithm>
#include <memory>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <zip.h>

#include "epub/epub_internal.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace tomekeep_core::epub {
namespace {

constexpr std::string_view kContainerEntry = "META-INF/container.xml";

// A compiled pattern and its match data. PCRE2 rather than std::regex: libstdc++'s engine
// recurses once per character and overflows the stack on a long attribute value. The
// matcher runs on bytes (no UTF mode): every delimiter in the patterns is ASCII, so on
// valid UTF-8 a byte-wise [^"] matches exactly what a character-wise one would.
class Pattern {
public:
    explicit Pattern(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                              &error, &offset, nullptr);
        if (code_ == nullptr) return;
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool ok() const { return code_ != nullptr && data_ != nullptr; }

    // Matches at or after `from`; afterwards group(n) and match_start()/match_end() describe
    // the match. A matcher failure (for instance its backtracking limit) counts as no match.
    bool match(std::string_view text, std::size_t from) {
        if (!ok() || from > text.size()) return false;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                             data_, nullptr);
        if (rc <= 0) return false;
        text_ = text;
        return true;
    }
    std::size_t match_start() const { return pcre2_get_ovector_pointer(data_)[0]; }
    std::size_t match_end() const { return pcre2_get_ovector_pointer(data_)[1]; }
    std::string group(int n) const {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
        PCRE2_SIZE start = ov[std::ptrdiff_t{2} * n];
        PCRE2_SIZE end = ov[std::ptrdiff_t{2} * n + 1];
        if (start == PCRE2_UNSET || end < start) return {};
        return std::string(text_.substr(start, end - start));
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
    std::string_view text_;
};

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string> lookup(const ManifestMap& manifest, const std::string& id) {
    if (auto it = manifest.href_by_id.find(id); it != manifest.href_by_id.end()) {
        return it->second;
    }
    return std::nullopt;
}

// Closes the archive without writing anything back.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The cover lookup's patterns all have the shape
//   <tag [^>]* first [^>]* second
// where `first` and `second` are either a fixed text (name="cover") or an attribute start
// (id=") followed by a captured non-empty run without '"' and its closing '"'. A backtracking
// matcher tries every later attribute for every tag start, which is quadratic (and worse) in
// a tag that never closes. This scan finds the same match in one pass: for each stretch
// between two '>' it keeps the last place where `second` matches and the last place where
// `first` matches with a `second` after it in the stretch its end falls into. That is what
// greedy [^>]* picks: the last candidate before the next '>', then the last one after it.
struct Attribute {
    std::string_view text;  // with its opening quote when captured
    bool captured;
};

struct TagPattern {
    std::string_view open;
    Attribute first;
    Attribute second;
};

constexpr TagPattern kMetaCover{"<meta", {"name=\"cover\"", false}, {"content=\"", true}};
constexpr TagPattern kPropertiesCover{
    "<item", {"id=\"", true}, {"properties=\"cover-image\"", false}};
constexpr TagPattern kItemIdFirst{"<item", {"id=\"", true}, {"href=\"", true}};
constexpr TagPattern kItemHrefFirst{"<item", {"href=\"", true}, {"id=\"", true}};
constexpr Attribute kOpfPath{"full-path=\"", true};

constexpr std::size_t kNone = std::string_view::npos;

struct Span {
    std::size_t start = kNone;
    std::size_t end = kNone;
};

// Where the attribute matched at `at` ends, and its captured run; none when it does not
// match there. A captured run starts right after a '"', so the searches for the closing
// quote from different matches never cover the same bytes.
std::optional<std::pair<std::size_t, Span>> attribute_at(std::string_view text, std::size_t at,
                                                         const Attribute& attr) {
    if (text.compare(at, attr.text.size(), attr.text) != 0) return std::nullopt;
    const std::size_t value = at + attr.text.size();
    if (!attr.captured) return std::pair{value, Span{}};
    const std::size_t quote = text.find('"', value);
    if (quote == kNone || quote == value) return std::nullopt;
    return std::pair{quote + 1, Span{value, quote}};
}

// Each place `attr` matches, in text order.
template <typename Visit>
void each_attribute(std::string_view text, const Attribute& attr, Visit&& visit) {
    for (std::size_t at = text.find(attr.text); at != kNone; at = text.find(attr.text, at + 1)) {
        if (auto found = attribute_at(text, at, attr)) visit(at, found->first);
    }
}

struct TagMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    Span first;
    Span second;
};

class TagScanner {
public:
    // Positions are kept in 32 bits (the package file is read only up to a few MiB); a
    // longer text never matches.
    TagScanner(std::string_view text, const TagPattern& pattern) : text_(text), pattern_(pattern) {
        if (text.size() >= kNoPosition) return;
        for (std::size_t at = text.find('>'); at != kNone; at = text.find('>', at + 1)) {
            closers_.push_back(static_cast<std::uint32_t>(at));
        }
        closers_.push_back(static_cast<std::uint32_t>(text.size()));
        last_second_.assign(closers_.size(), kNoPosition);
        last_first_.assign(closers_.size(), kNoPosition);
        each_attribute(text, pattern.second, [&](std::size_t at, std::size_t) {
            last_second_[stretch_of(at)] = static_cast<std::uint32_t>(at);
        });
        each_attribute(text, pattern.first, [&](std::size_t at, std::size_t end) {
            if (second_after(end) != kNone) {
                last_first_[stretch_of(at)] = static_cast<std::uint32_t>(at);
            }
        });
    }

    // The leftmost match starting at or after `from`.
    std::optional<TagMatch> match(std::size_t from) const {
        if (closers_.empty()) return std::nullopt;
        for (std::size_t at = text_.find(pattern_.open, from); at != kNone;
             at = text_.find(pattern_.open, at + 1)) {
            const std::size_t after_open = at + pattern_.open.size();
            const std::uint32_t first = last_first_[stretch_of(after_open)];
            if (first == kNoPosition || first < after_open) continue;
            const auto [first_end, first_span] = *attribute_at(text_, first, pattern_.first);
            const std::size_t second = second_after(first_end);
            const auto [second_end, second_span] = *attribute_at(text_, second, pattern_.second);
            return TagMatch{at, second_end, first_span, second_span};
        }
        return std::nullopt;
    }

    std::string text_of(const Span& span) const {
        if (span.start == kNone) return {};
        return std::string(text_.substr(span.start, span.end - span.start));
    }

private:
    // The stretch a position lies in: the index of the first '>' at or after it.
    std::size_t stretch_of(std::size_t at) const {
        return static_cast<std::size_t>(std::lower_bound(closers_.begin(), closers_.end(), at) -
                                        closers_.begin());
    }

    // The last match of `second` at or after `from` before the next '>'.
    std::size_t second_after(std::size_t from) const {
        const std::uint32_t at = last_second_[stretch_of(from)];
        return at != kNoPosition && at >= from ? at : kNone;
    }

    std::string_view text_;
    const TagPattern& pattern_;
    static constexpr std::uint32_t kNoPosition = UINT32_MAX;
    std::vector<std::uint32_t> closers_;      // every '>', then the text's end
    std::vector<std::uint32_t> last_second_;  // per stretch
    std::vector<std::uint32_t> last_first_;   // per stretch, only those with a second after
};

// The captured id of the first match of a cover rule, trimmed.
std::optional<std::string> first_tag_capture(std::string_view text, const TagPattern& pattern,
                                             bool from_first) {
    const TagScanner scanner(text, pattern);
    const auto found = scanner.match(0);
    if (!found) return std::nullopt;
    return std::string(text::trim(scanner.text_of(from_first ? found->first : found->second)));
}

}  // namespace

std::optional<std::string> first_capture(std::string_view pattern, std::string_view text) {
    Pattern re(pattern);
    if (!re.match(text, 0)) return std::nullopt;
    return std::string(text::trim(re.group(1)));
}

std::string opf_base(std::string_view opf_name) {
    auto slash = opf_name.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(opf_name.substr(0, slash));
}

std::optional<Bytes> read_zip_entry(const std::filesystem::path& archive, std::string_view name,
                                    std::uint64_t max_bytes) {
    // libzip takes C strings: a name with a NUL in it would silently find a shorter name.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string entry_name(name);

    int open_error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &open_error));
    if (!zip) return std::nullopt;

    // Compared on the stored bytes. zip_name_locate cannot do this: its name table holds the
    // names converted from CP437 (those not flagged as UTF-8), whatever flags it is given.
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    zip_uint64_t idx = 0;
    bool found = false;
    for (zip_int64_t i = 0; i < count && !found; ++i) {
        const char* stored = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (stored != nullptr && entry_name == stored) {
            idx = static_cast<zip_uint64_t>(i);
            found = true;
        }
    }
    if (!found) return std::nullopt;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), idx, 0, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > max_bytes) return std::nullopt;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
        return std::nullopt;
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 &&
        zip_compression_method_supported(st.comp_method, 0) == 0) {
        return std::nullopt;
    }

    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(zip.get(), idx, 0));
    if (!file) return std::nullopt;

    Bytes bytes(static_cast<std::size_t>(st.size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0) return std::nullopt;  // an error, or shorter than the directory says
        got += static_cast<std::size_t>(n);
    }
    // One more byte must meet the end: more data means the stated size lied; an error here
    // is libzip's checksum test, which it makes only on reaching the end.
    std::uint8_t extra = 0;
    if (zip_fread(file.get(), &extra, 1) != 0) return std::nullopt;
    if (zip_fclose(file.release()) != 0) return std::nullopt;
    return bytes;
}

std::optional<std::string> find_opf_path(const std::filesystem::path& epub) {
    auto container = read_zip_entry(epub, kContainerEntry, kMaxTextEntryBytes);
    if (!container) return std::nullopt;
    std::string text = text::lossy_utf8(as_text(*container));
    std::optional<std::string> path;
    const std::string_view view = text;
    for (std::size_t at = view.find(kOpfPath.text); at != kNone && !path;
         at = view.find(kOpfPath.text, at + 1)) {
        if (auto found = attribute_at(view, at, kOpfPath)) {
            const Span& value = found->second;
            path = std::string(view.substr(value.start, value.end - value.start));
        }
    }
    return path;
}

ManifestMap parse_manifest(std::string_view opf_text) {
    struct Found {
        std::size_t pos;
        std::string id;
        std::string href;
    };
    std::vector<Found> found;
    auto collect = [&](const TagPattern& pattern, bool id_first) {
        const TagScanner scanner(opf_text, pattern);
        std::size_t from = 0;
        while (auto m = scanner.match(from)) {
            std::string first = scanner.text_of(m->first);
            std::string second = scanner.text_of(m->second);
            if (id_first) {
                found.push_back({m->start, std::move(first), std::move(second)});
            } else {
                found.push_back({m->start, std::move(second), std::move(first)});
            }
            // The patterns cannot match empty text, so this always moves forward.
            from = std::max(m->end, m->start + 1);
        }
    };
    collect(kItemIdFirst, true);
    collect(kItemHrefFirst, false);

    ManifestMap manifest;
    std::vector<std::pair<std::size_t, std::string>> inserted;
    for (auto& item : found) {
        if (manifest.href_by_id.emplace(item.id, std::move(item.href)).second) {
            inserted.emplace_back(item.pos, std::move(item.id));
        }
    }
    std::stable_sort(inserted.begin(), inserted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pos, id] : inserted) manifest.order.push_back(std::move(id));
    return manifest;
}

std::optional<std::string> cover_href(std::string_view opf_text, const ManifestMap& manifest) {
    if (auto id = first_tag_capture(opf_text, kMetaCover, false)) return lookup(manifest, *id);
    if (auto id = first_tag_capture(opf_text, kPropertiesCover, true)) {
        return lookup(manifest, *id);
    }
    for (const auto& id : manifest.order) {
        const std::string& href = manifest.href_by_id.at(id);
        if (text::ascii_lower(id).find("cover") != std::string::npos ||
            text::ascii_lower(href).find("cover") != std::string::npos) {
            return href;
        }
    }
    return std::nullopt;
}

std::optional<Bytes> extract_cover_bytes(const std::filesystem::path& epub) {
    auto opf_name = find_opf_path(epub);
    if (!opf_name) return std::nullopt;
    std::string base = opf_base(*opf_name);
    auto opf = read_zip_entry(epub, *opf_name, kMaxTextEntryBytes);
    if (!opf) return std::nullopt;
    std::string text = text::lossy_utf8(as_text(*opf));
    ManifestMap manifest = parse_manifest(text);
    auto href = cover_href(text, manifest);
    if (!href) return std::nullopt;
    // The href is taken as written: no %-decoding and no resolving of "." or "..".
    std::string entry = base.empty() ? *href : base + "/" + *href;
    return read_zip_entry(epub, entry);
}

}  // namespace tomekeep_core::epub
