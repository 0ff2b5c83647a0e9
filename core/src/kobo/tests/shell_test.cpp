// The quoting of paths in shell text, run by BusyBox ash itself (the e-reader's shell) on
// this machine: hostile names come through literally and nothing in them runs.
#include "kobo/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tomekeep_core::kobo {
namespace {

namespace fs = std::filesystem;

// Names that would run something, end a quote, or change what printf or echo print.
const std::vector<std::string> kHostile = {
    "it's",
    "\"double\"",
    "$(touch pwned)",
    "`touch pwned`",
    "$HOME ${PATH} $1 $$",
    "a\nb",
    "x\ntouch pwned\n",
    "-n",
    "-e \\c",
    "\\c",
    "back\\slash\\",
    "; touch pwned;",
    "&& touch pwned || touch pwned",
    "| touch pwned",
    "'$(touch pwned)'",
    "\"; touch pwned; echo \"",
    "' ; touch pwned ; '",
    "*",
    "~root",
    "%s %d %n \\n",
    "  spaced  \t",
    "\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD !bang #hash",
    "\\\n",
};

struct AshRun {
    std::string out;
    int status = -1;
};

class AshTest : public ::testing::Test {
protected:
    // Feeds `script` to BusyBox ash on its standard input, as the SSH transport does.
    AshRun ash(const std::string& script) {
        const fs::path in = dir_ / "script.sh", out = dir_ / "out.txt";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << script << "\n";
        const std::string cmd = "cd '" + dir_.str() + "' && busybox sh < script.sh > out.txt 2>&1";
        const int rc = std::system(cmd.c_str());
        std::ifstream f(out, std::ios::binary);
        AshRun r{std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()),
                 WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
        fs::remove(in);
        fs::remove(out);
        return r;
    }
    void expect_no_canary() {
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            ADD_FAILURE() << "left behind: " << e.path();
        }
    }
    tomekeep_testing::TempDir dir_{"tomekeep-shell"};
};

// One shell run per test, each name's commands one after the other: a quote that leaked
// would run something, end the script early or garble every later line.
TEST_F(AshTest, QuotedWordsAndPrintedLinesAreLiteral) {
    std::string script, expected;
    for (const std::string& name : kHostile) {
        script += "printf '%s' " + shell_quote(name, Quote::Word) + "; echo '|'\n";
        script += "printf '%s\\n' " + shell_quote(name, Quote::Printed) + "\n";
        script += "printf '%s' '" + esc(name) + "'; echo '|'\n";
        expected.append(name).append("|\n").append(name).append("\n").append(name).append("|\n");
    }
    EXPECT_EQ(ash(script).out, expected);
    expect_no_canary();
}

TEST_F(AshTest, ExistsCheck) {
    const fs::path files = dir_.path() / "files";
    fs::create_directory(files);
    std::string script, missing, exists;
    for (const std::string& name : kHostile) {
        const std::string path = (files / name).string();
        script += file_exists_cmd(path) + "\n";
        missing += "missing\n";
        exists += "exists:" + path + "\n";
    }
    EXPECT_EQ(ash(script).out, missing);
    for (const std::string& name : kHostile) std::ofstream(files / name) << "x";
    EXPECT_EQ(ash(script).out, exists);
    fs::remove_all(files);
    expect_no_canary();
}

TEST_F(AshTest, LaunchOfAMissingFileAnswersAtOnce) {
    // Nothing is under /mnt/onboard here, so every launch stops at the missing book; the
    // subshell ends with status 1 and the login shell goes on to report it.
    std::string script, expected;
    for (const std::string& name : kHostile) {
        const std::string path = "/mnt/onboard/none/" + name;
        script += koreader_open_cmd(path) + "\necho \"status:$?\"\n";
        expected += "not found: " + path + "\nstatus:1\n";
    }
    EXPECT_EQ(ash(script).out, expected);
    expect_no_canary();
}

TEST(ShellText, FixedForms) {
    EXPECT_EQ(shell_quote("it's", Quote::Word), "'it'\\''s'");
    EXPECT_EQ(esc("a'b'"), "a'\\''b'\\''");
    EXPECT_EQ(shell_quote("a\\\"$`b'", Quote::Printed), "\"a\\\\\\\"\\$\\`b'\"");
    EXPECT_EQ(
        std::string(kFindBooksCmd),
        "find /mnt/onboard -type f \\( -name \"*.kepub.epub\" -o -name \"*.epub\" \\) -not -path "
        "\"*/.kobo/*\" -not -name \"._*\" | sort");
    const std::string cmd = koreader_open_cmd("/mnt/onboard/A/b.epub");
    EXPECT_TRUE(cmd.starts_with("( ") && cmd.ends_with(" )")) << cmd;
    for (const char* part :
         {"[ -x /mnt/onboard/.adds/koreader/koreader.sh ]", "K=/mnt/onboard/koreader/koreader.sh",
          "nohup \"$K\" '/mnt/onboard/A/b.epub' > /tmp/koreader-open.log 2>&1 &", "sleep 1",
          "ps | grep -E \"koreader|reader.lua\" | head -n 5",
          "printf '%s\\n' \"launched: /mnt/onboard/A/b.epub\""}) {
        EXPECT_NE(cmd.find(part), std::string::npos) << part << "\n" << cmd;
    }
}

}  // namespace
}  // namespace tomekeep_core::kobo
