#include "conventions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "text/numbers.h"
#include "text/utf8.h"

namespace tomekeep_ffi {

char* to_c_string(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

char* ok_json(const json& value) {
    // The envelope's text is the value's text inside {"ok":...}: writing it that way spares
    // a deep copy of the value into an envelope object.
    const std::string text = to_json_text(value);
    TextBuffer out;
    out.reserve(text.size() + 8);
    out.append(R"({"ok":)");
    out.append(text);
    out.push_back('}');
    return out.release();
}

char* err_json(std::string_view message) {
    json envelope = json::object();
    envelope["error"] = std::string(message);
    return to_c_string(to_json_text(envelope));
}

std::expected<std::string, std::string> c_str(const char* text) {
    if (text == nullptr) return std::unexpected(std::string(kNullArgument));
    return tomekeep_core::text::lossy_utf8(std::string_view(text));
}

namespace {

// nlohmann's message is "[json.exception.parse_error.N] parse error at line L, column C:
// syntax error while parsing X - Y; last read: '<input>'[; expected Z]". Keep the part
// before the quoted input and drop the exception's id.
std::string describe(const json::parse_error& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    const auto quoted = what.find("; last read:");
    if (quoted != std::string_view::npos) what = what.substr(0, quoted);
    return std::string(what);
}

// How deep arrays and objects nest in the text, counted without building anything: strings
// are skipped (an escaped quote stays inside), so brackets inside them do not count. Stops
// counting once past `limit`. Malformed text is left to the parser to describe.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::expected<json, std::string> parse_json(std::string_view text, std::string_view prefix) {
    // Copying, comparing and rendering a value recurse once per level: a deeply nested
    // argument would overflow the stack long after parsing, so it is refused here.
    if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
        return std::unexpected(std::string(prefix) + "nested deeper than " +
                               std::to_string(kMaxJsonDepth) + " levels");
    }
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        return std::unexpected(std::string(prefix) + describe(e));
    } catch (const json::out_of_range&) {
        // Its text would quote the number as written.
        return std::unexpected(std::string(prefix) + "number out of range");
    }
}

std::optional<std::string> nul_in_members(const json& value,
                                          std::initializer_list<std::string_view> keys,
                                          std::string_view prefix) {
    for (const std::string_view key : keys) {
        if (string_member(value, key).find('\0') != std::string::npos) {
            return std::string(prefix) + "\"" + std::string(key) + "\" holds U+0000";
        }
    }
    return std::nullopt;
}

std::string string_member(const json& value, std::string_view key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get_ref<const json::string_t&>();
}

bool flag_member(const json& value, std::string_view key) {
    if (!value.is_object()) return false;
    const auto it = value.find(key);
    return it != value.end() && it->is_string() && it->get_ref<const json::string_t&>() == "1";
}

std::optional<std::int64_t> parse_id(std::string_view text) {
    return tomekeep_core::text::parse_integer<std::int64_t>(text);
}

std::string_view trim_white(std::string_view text) { return tomekeep_core::text::trim(text); }

}  // namespace tomekeep_ffi
