/*
 * Pulls the string literals out of C++ source text, so that SQL can be matched against the code
 * that holds it. read_source_literals walks the text one character at a time. It skips comments,
 * preprocessor lines, character literals and digit separators, and joins adjacent literals into
 * one SourceLiteral tagged with its file and first line. read_folder_literals collects these over
 * a folder's .cpp files. find_literal picks one by its fragments, and sql_quote and bind_inline
 * then build a complete statement from its text.
 */
#include "sql_source.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tomekeep_bench {
namespace {

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Decodes the escapes of an ordinary string literal's body; unknown ones are kept.
std::string decode_escapes(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        // A backslash that ends the body has nothing to escape and is kept as it is.
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        const char c = body[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            // Escapes not listed, such as "\x41", keep both the backslash and the letter, so the
            // text remains "\x41".
            default:
                out += '\\';
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace

std::vector<SourceLiteral> read_source_literals(const std::string& path) {
    // A file that cannot be opened leaves src empty and so yields no literals.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    std::vector<SourceLiteral> out;

    // in_group is true while a run of adjacent literals is open; close_group stores the run and
    // clears current.
    bool in_group = false;
    SourceLiteral current;
    int line = 1;
    bool line_start = true;
    auto close_group = [&] {
        if (in_group) out.push_back(current);
        in_group = false;
        current = {};
    };
    size_t i = 0;
    const size_t n = src.size();
    while (i < n) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
            line_start = true;
            continue;
        }
        // White space, newlines and comments do not close a group, so "a" on one line and "b" on
        // the next join, as the compiler joins them.
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            while (i < n && src[i] != '\n') ++i;
            continue;
        }
        // The newlines inside a block comment still count; an unterminated comment runs to the end
        // of the file.
        if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            const size_t end = src.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? n : end + 2;
            line += static_cast<int>(std::count(src.begin() + static_cast<long>(i),
                                                src.begin() + static_cast<long>(stop), '\n'));
            i = stop;
            continue;
        }
        // line_start stays true only across white space since the last newline, so a "#" later in
        // a line is not taken for a directive.
        if (c == '#' && line_start) {  // preprocessor line: an #include "x.h" is no SQL
            close_group();
            while (i < n && src[i] != '\n') ++i;
            continue;
        }
        line_start = false;
        // An apostrophe right after a hex digit is taken as a digit separator, not the start of a
        // character literal.
        if (c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]))) {
            ++i;  // a digit separator: 1'000
            continue;
        }
        if (c == '\'') {  // character literal
            close_group();
            ++i;
            while (i < n && src[i] != '\'') i += (src[i] == '\\') ? 2 : 1;
            ++i;
            continue;
        }
        // A string literal, with an optional encoding prefix and R for raw.
        size_t j = i;
        while (j < n && is_ident(src[j])) ++j;
        const std::string_view prefix(src.data() + i, j - i);
        const bool prefix_ok = prefix.empty() || prefix == "R" || prefix == "u8" ||
                               prefix == "u8R" || prefix == "L" || prefix == "LR" ||
                               prefix == "u" || prefix == "uR" || prefix == "U" || prefix == "UR";
        // The identifier run is read first, so in BAR"x" the prefix is "BAR", not "R", and the
        // text is not read as a raw string.
        if (j < n && src[j] == '"' && prefix_ok) {
            const bool raw = !prefix.empty() && prefix.back() == 'R';
            const int start_line = line;
            std::string text;
            if (raw) {
                // The delimiter lies between the quote and "(": for R"xy(a)xy" the closing
                // sequence is )xy" and the text is "a".
                const size_t paren = src.find('(', j + 1);
                // A raw string with no "(" or no closing sequence stops the scan; the close_group
                // after the loop still stores any open run.
                if (paren == std::string::npos) break;
                std::string delim(1, ')');
                delim.append(src, j + 1, paren - j - 1).push_back('"');
                const size_t end = src.find(delim, paren + 1);
                if (end == std::string::npos) break;
                text = src.substr(paren + 1, end - paren - 1);
                i = end + delim.size();
            } else {
                size_t k = j + 1;
                while (k < n && src[k] != '"') k += (src[k] == '\\') ? 2 : 1;
                text = decode_escapes(std::string_view(src.data() + j + 1, k - j - 1));
                i = k + 1;
            }
            line += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
            // A run takes its file and line from its first literal.
            if (!in_group) {
                in_group = true;
                current.file = path;
                current.line = start_line;
            }
            current.text += text;
            // A user-defined suffix (sv, s) ends the run: "a"sv "b" does not join.
            if (i < n && is_ident(src[i])) {
                while (i < n && is_ident(src[i])) ++i;
                close_group();
            }
            continue;
        }
        // Any other token, such as a comma or an identifier, ends the run; an identifier is
        // skipped whole.
        close_group();
        i = j > i ? j : i + 1;
    }
    close_group();
    return out;
}

std::vector<SourceLiteral> read_folder_literals(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // Passing an error code means a missing folder gives an empty list and does not throw.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".cpp") files.push_back(e.path().string());
    // Sorting makes the order of the results independent of the order the directory lists its
    // entries.
    std::sort(files.begin(), files.end());
    std::vector<SourceLiteral> all;
    for (const auto& f : files) {
        auto lits = read_source_literals(f);
        all.insert(all.end(), lits.begin(), lits.end());
    }
    return all;
}

std::string fold_space(const std::string& s) {
    std::string out;
    bool blank = false;
    for (const char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // blank is set only after some text, so leading white space is dropped, and trailing
            // white space is never written: "  a \n b  " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::optional<SourceLiteral> find_literal(const std::vector<SourceLiteral>& lits,
                                          const std::vector<std::string>& needles) {
    for (const auto& l : lits) {
        const std::string folded = fold_space(l.text);
        // Needles are folded the same way; with no needles the first literal matches, and with no
        // literals nothing does.
        if (std::all_of(needles.begin(), needles.end(), [&](const std::string& nd) {
                return folded.find(fold_space(nd)) != std::string::npos;
            }))
            return l;
    }
    return std::nullopt;
}

std::string sql_quote(const std::string& s) {
    // Each quote is doubled: O'Brien becomes 'O''Brien'.
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::optional<std::string> bind_inline(const std::string& sql,
                                       const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // A "?" inside a quoted SQL string or identifier is copied as it is; a doubled '' closes
        // the quote and opens it again, which keeps the state right.
        if (quote) {
            out += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        if (c != '?') {
            out += c;
            continue;
        }
        size_t k = i + 1;
        while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) ++k;
        size_t index = next;
        if (k > i + 1) {
            // "?2" takes values[1]; "?0" wraps to the largest size_t and fails the bounds check
            // below.
            index = std::stoul(sql.substr(i + 1, k - i - 1)) - 1;
            i = k - 1;
        } else {
            ++next;
        }
        // Example: "a = ? AND b = ?" with values {"1", "'x'"} gives "a = 1 AND b = 'x'".
        if (index >= values.size()) return std::nullopt;
        out += values[index];
    }
    // The plain "?" marks must use every value: two marks with three values give nothing, while
    // numbered marks alone leave next at 0 and skip this check.
    if (next != 0 && next != values.size()) return std::nullopt;
    return out;
}

}  // namespace tomekeep_bench
