#pragma once
// Comparison keys for titles and author names, and the device path of a book. These rules
// are shared with the books already on people's e-readers (stored by earlier uploads), so
// they stay exactly as they are, odd corners included. All functions are pure, take UTF-8
// and never fail (ill-formed input is handled as U+FFFD characters).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tomekeep_core::kobo {

// Latin-1 accented letters (and œ) folded to one ASCII letter each; everything else kept.
std::string fold_diacritics(std::string_view text);

// The comparison key: folded, A-Z lower-cased, only letters and digits (of any script) kept.
std::string norm(std::string_view text);

// Without one trailing ", the"/", an"/", a" and then one leading "the "/"an "/"a "
// (compared ignoring ASCII case, lengths in bytes).
std::string strip_article(std::string_view text);

// The key of the part before the first ":", or nothing when there is no ":".
std::optional<std::string> title_head(std::string_view title);

// The key of an author's surname: before the first "," or the last word; `fallback` is used
// when `name` is blank.
std::string author_key(std::string_view name, std::string_view fallback);

// "First Middle Last" -> "Last, First Middle"; a text with "," or a single word is kept.
std::string author_sort(std::string_view name);

// "Last, First" -> "First Last"; a text without "," comes back unchanged (not trimmed).
std::string natural_name(std::string_view name);

// A leading "A "/"An "/"The " moved to the end: "The Hobbit" -> "Hobbit, The".
std::string title_sort(std::string_view title);

// One path component fit for the device's FAT file system. Shell metacharacters such as
// $ ( ) ; & ` stay: paths are always quoted (kobo/shell.h), never cleaned for the shell.
std::string sanitize(std::string_view text);

// The most UTF-16 units a FAT file system (the device's storage) holds in one name.
inline constexpr std::size_t kMaxNameUnits = 255;

// "/mnt/onboard/{author sort}/{title sort} - {name}.kepub.epub", the title shortened when
// the path would be too long for the device, and again, from its middle, when the file name
// would still be longer than kMaxNameUnits. Without `display_name` the name part is
// natural_name(sort_name).
std::string predicted_path(std::string_view title, std::string_view sort_name,
                           std::optional<std::string_view> display_name = std::nullopt);

// The surname shown in messages: before the first "," or the last word; "" when blank.
std::string last_name(std::string_view author);

}  // namespace tomekeep_core::kobo
