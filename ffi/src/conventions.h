#pragma once
// What every export shares: reading C text arguments, the result envelope, JSON argument
// parsing without echoing the input, and the texts that name ids.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files/clock.h"
#include "models/models.h"

namespace tomekeep_ffi {

using json = nlohmann::json;
using tomekeep_core::models::TextBuffer;

// Compact JSON with members in ascending key order (nlohmann's object is a std::map).
// Library text may hold invalid UTF-8 (a damaged database): it is written as U+FFFD
// instead of throwing. The core's writer, so an envelope and the rows inside it agree.
using tomekeep_core::models::to_json_text;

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

// How a failure to read the configuration (or a device request) starts.
inline constexpr std::string_view kBadConfigJson = "bad config json: ";

// An export's configuration, parsed, and its other text arguments, decoded.
template <std::size_t N>
// NOLINTNEXTLINE(bugprone-exception-escape): only json's destructor, whose stack may bad_alloc
struct Arguments {
    json cfg;
    std::array<std::string, N> texts;
};

// Every text is read before the configuration is parsed: a NULL argument is reported
// ahead of a malformed configuration, whatever their order.
template <typename... Texts>
std::expected<Arguments<sizeof...(Texts)>, std::string> read_arguments(const char* cfg,
                                                                       Texts... texts) {
    auto cfg_text = c_str(cfg);
    if (!cfg_text) return std::unexpected(cfg_text.error());
    Arguments<sizeof...(Texts)> out;
    const std::array<const char*, sizeof...(Texts)> raw{texts...};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto text = c_str(raw[i]);
        if (!text) return std::unexpected(text.error());
        out.texts[i] = std::move(*text);
    }
    auto parsed = parse_json(*cfg_text, kBadConfigJson);
    if (!parsed) return std::unexpected(parsed.error());
    out.cfg = std::move(*parsed);
    return out;
}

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

using tomekeep_core::files::whole_ms;

}  // namespace tomekeep_ffi
