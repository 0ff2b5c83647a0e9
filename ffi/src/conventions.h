#pragma once
// What every export shares: reading C text arguments, the result envelope, JSON argument
// parsing without echoing the input, and the texts that name ids.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/models.h"

namespace tomekeep_ffi {

using json = nlohmann::json;
using tomekeep_core::models::TextBuffer;

// Compact JSON with members in ascending key order (nlohmann's object is a std::map).
// Library text may hold invalid UTF-8 (a damaged database): it is written as U+FFFD
// instead of throwing.
std::string render(const json& value);

// A copy of `text` in memory that tomekeep_string_free releases.
char* to_c_string(std::string_view text);

// {"ok": value} / {"error": message}, handed over as a new C string.
char* ok_json(const json& value);
char* err_json(std::string_view message);

// {"ok": rows} written straight to text, without a JSON tree: the same bytes ok_json gives
// for the rows' serialize() value. TextBuffer::release() hands it over as the C string.
template <typename Value>
TextBuffer ok_text(const Value& value) {
    TextBuffer out;
    out.append(R"({"ok":)");
    tomekeep_core::models::write_json(out, value);
    out.push_back('}');
    return out;
}

inline constexpr std::string_view kNullArgument = "null string argument";
inline constexpr std::string_view kInternalPanic = "internal panic";

// The caller's text copied and decoded as UTF-8, each maximal ill-formed subsequence read
// as one U+FFFD; NULL gives the error "null string argument".
std::expected<std::string, std::string> c_str(const char* text);

// Real arguments are flat objects; deeper nesting than this is refused before parsing.
inline constexpr std::size_t kMaxJsonDepth = 32;

// `text` parsed as JSON. On failure the error is `prefix` followed by the parser's
// description of the fault, without the stretch of input it quotes: the configuration
// carries the SMB password, and error texts end up in the front end's log. Nesting deeper
// than kMaxJsonDepth and a number beyond a double's range are failures too.
std::expected<json, std::string> parse_json(std::string_view text, std::string_view prefix);

// The first of `keys` whose string member holds U+0000, as `prefix` + "\"key\" holds
// U+0000"; none when no such member does. Such a value would be cut short by every file,
// network and C-string call it reaches.
std::optional<std::string> nul_in_members(const json& value,
                                          std::initializer_list<std::string_view> keys,
                                          std::string_view prefix);

// A member of a JSON value as text: "" unless the value is an object whose member is a
// JSON string. Never throws on other shapes.
std::string string_member(const json& value, std::string_view key);

// True only when the member is the JSON string "1".
bool flag_member(const json& value, std::string_view key);

// A signed 64-bit id: one optional "+" or "-", then one or more ASCII digits, in range,
// nothing else (no blanks, no trailing junk).
std::optional<std::int64_t> parse_id(std::string_view text);

// Text without leading and trailing Unicode white space.
std::string_view trim_white(std::string_view text);

// Whole milliseconds of a monotonic duration, truncated.
template <typename Duration>
std::uint64_t whole_ms(Duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000u;
}

}  // namespace tomekeep_ffi
