/*
 * Builds the BusyBox shell commands sent to the device. Every outside value goes through
 * shell_quote: as a single-quoted word for `test` and launch arguments, or double-quoted inside a
 * printf line built by print_line. koreader_open_cmd chains these steps in one subshell: choose a
 * launcher, test the file, launch in the background, wait, list processes and print a result line.
 */
#include "kobo/shell.h"

namespace tomekeep_core::kobo {
namespace {

constexpr std::string_view kLauncher = "/mnt/onboard/.adds/koreader/koreader.sh";
constexpr std::string_view kFallbackLauncher = "/mnt/onboard/koreader/koreader.sh";
constexpr std::string_view kLaunchLog = "/tmp/koreader-open.log";

// printf with '%s\n' prints its argument as is, with no escape or option handling. For example,
// "not found: a$b" becomes printf '%s\n' "not found: a\$b".
std::string print_line(std::string_view line) {
    return "printf '%s\\n' " + shell_quote(line, Quote::Printed);
}

}  // namespace

std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'') {
            // Closes the quoted run, adds a backslashed quote and reopens, so it's becomes it'\''s
            // and the shell rejoins it as the original text.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

std::string shell_quote(std::string_view text, Quote how) {
    if (how == Quote::Word) return "'" + esc(text) + "'";
    // Inside double quotes only these four keep a meaning; a backslash before them makes them
    // literal, and line breaks stay literal as they are.
    std::string out = "\"";
    for (char c : text) {
        // Example: a"b$c becomes "a\"b\$c".
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string file_exists_cmd(std::string_view path) {
    // The test uses the Word form while the printed path uses the Printed form, so the output line
    // shows the path exactly.
    return "if [ -f " + shell_quote(path, Quote::Word) + " ]; then " +
           print_line("exists:" + std::string(path)) + "; else echo missing; fi";
}

std::string koreader_open_cmd(std::string_view path) {
    const std::string word = shell_quote(path, Quote::Word);
    std::string cmd = "( ";
    // The launcher is chosen on the device at run time and kept in K, which is then used
    // double-quoted as "$K".
    cmd += "if [ -x " + std::string(kLauncher) + " ]; then K=" + std::string(kLauncher) +
           "; else K=" + std::string(kFallbackLauncher) + "; fi; ";
    cmd += "if [ ! -f " + word + " ]; then " + print_line("not found: " + std::string(path)) +
           "; exit 1; fi; ";
    // nohup, the redirect to the log and the trailing & keep the launch from holding the session
    // open; the following sleep gives the process a second to show up in ps.
    cmd += "nohup \"$K\" " + word + " > " + std::string(kLaunchLog) + " 2>&1 & ";
    cmd += "sleep 1; ";
    cmd += "ps | grep -E \"koreader|reader.lua\" | head -n 5; ";
    cmd += print_line("launched: " + std::string(path));
    cmd += " )";
    return cmd;
}

}  // namespace tomekeep_core::kobo
