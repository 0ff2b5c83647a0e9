#pragma once
// Shell text sent to the e-reader (BusyBox ash). Every value that came from a library, a
// device or a user reaches the shell only through shell_quote, so no title, author or file
// name is ever run as shell text. Commands use BusyBox tools and options only.

#include <string>
#include <string_view>

namespace tomekeep_core::kobo {

enum class Quote {
    // A shell word: '…' with each ' written '\''. The word is the text byte for byte.
    Word,
    // Text inside "…" with \ " $ ` backslashed, for the argument of printf '%s\n': the
    // printed line is the text byte for byte (never echo, which would read "-n" or "\c").
    Printed,
};

// The one quoting function: the text as a complete quoted shell word, quotes included.
// A NUL byte cannot reach the shell at all (ash drops it); callers refuse such texts.
std::string shell_quote(std::string_view text, Quote how);

// The text fit to stand between single quotes: each ' becomes '\''. shell_quote(…, Word)
// is this between quotes; prefer it.
std::string esc(std::string_view text);

// Lists every EPUB and KEPUB under /mnt/onboard, sorted, without Kobo's own and macOS's
// hidden files.
inline constexpr std::string_view kFindBooksCmd =
    R"(find /mnt/onboard -type f \( -name "*.kepub.epub" -o -name "*.epub" \) -not -path "*/.kobo/*" -not -name "._*" | sort)";

// Prints "exists:" and the path when it names a regular file, else "missing".
std::string file_exists_cmd(std::string_view path);

// Starts KOReader on `path` in the background (the launcher in .adds/koreader when it is
// executable, else koreader/koreader.sh) and prints a few matching processes and
// "launched: {path}". A path that is not a regular file prints "not found: {path}" and the
// call ends with status 1 at once: the whole command runs in a subshell, so its "exit" never
// ends the login shell before the exit status is reported.
std::string koreader_open_cmd(std::string_view path);

}  // namespace tomekeep_core::kobo
