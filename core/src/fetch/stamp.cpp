/*
 * Writes a DbStamp as "size:mtime" and parses it back. A recorded text counts as current only when
 * it parses to exactly the stamp now listed.
 */
#include "fetch/stamp.h"

#include "text/numbers.h"
#include "text/utf8.h"

namespace tomekeep_core::fetch {

std::string DbStamp::fmt() const { return std::to_string(size) + ":" + std::to_string(mtime); }

std::optional<DbStamp> DbStamp::parse(std::string_view text) {
    text = text::trim(text);
    // Split at the first ':'. For "12:456" the size text is "12" and the mtime text is "456".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto size = text::parse_integer<std::uint64_t>(text.substr(0, colon));
    const auto mtime = text::parse_integer<std::int64_t>(text.substr(colon + 1));
    if (!size || !mtime) return std::nullopt;
    return DbStamp{*size, *mtime};
}

bool stamp_is_stale(std::optional<std::string_view> recorded, const DbStamp& current) {
    // A missing recorded text and one that does not parse both count as stale.
    if (!recorded) return true;
    const auto parsed = DbStamp::parse(*recorded);
    return !parsed || *parsed != current;
}

}  // namespace tomekeep_core::fetch
