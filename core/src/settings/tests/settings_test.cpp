/*
 * Checks the data-folder rules against fake environments built from a variable map and an optional
 * user-database home. The tests cover the order of sources, the 0700 mode, the working-folder
 * fallback, and a plain file standing in the way. One test uses the real process environment in a
 * forked child and checks that a deleted folder is made again.
 */
#include "settings/settings_internal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tomekeep_core::settings {
namespace {

namespace fs = std::filesystem;

class BaseDirTest : public ::testing::Test {
protected:
    // The map and passwd value are captured by value, so the Environment stays usable after the
    // arguments are gone.
    Environment env(const std::map<std::string, std::string>& vars,
                    const std::optional<std::string>& pw) {
        return Environment{
            [vars](const char* name) -> std::optional<std::string> {
                auto it = vars.find(name);
                if (it == vars.end()) return std::nullopt;
                return it->second;
            },
            [pw] { return pw; },
        };
    }

    // Every created folder lives under this temporary root.
    tomekeep_testing::TempDir tmp_{"tomekeep-settings"};
    fs::path root_ = tmp_.path();
};

// HOME wins over the user-database home "/nonexistent", which would otherwise be tried.
TEST_F(BaseDirTest, HomeFolderDecidesAndIsCreatedPrivately) {
    const fs::path home = root_ / "home";
    const fs::path dir = base_dir(env({{"HOME", home.string()}}, "/nonexistent"));
    EXPECT_EQ(dir, home / ".local/share/tomekeep");
    ASSERT_TRUE(fs::is_directory(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BaseDirTest, SourcesOfTheFolderInOrder) {
    const std::string home = (root_ / "h").string();
    const std::string pw = (root_ / "pw").string();
    const std::string xdg = (root_ / "xdg").string();
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> passwd;
        fs::path expected;
    } cases[] = {
        {{{"HOME", home}}, pw, fs::path(home) / ".local/share/tomekeep"},
        {{{"HOME", ""}}, pw, fs::path(pw) / ".local/share/tomekeep"},
        {{}, pw, fs::path(pw) / ".local/share/tomekeep"},
        {{{"HOME", ""}}, "", "."},
        {{}, std::nullopt, "."},
        {{{"HOME", home}, {"XDG_DATA_HOME", xdg}}, pw, fs::path(xdg) / "tomekeep"},
        {{{"HOME", home}, {"XDG_DATA_HOME", "relative/x"}},
         pw,
         fs::path(home) / ".local/share/tomekeep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(base_dir(env(c.vars, c.passwd)), c.expected);
    }
}

// The working folder is changed so that the "." fallback creates covers inside the temporary root.
// It is set back afterwards.
TEST_F(BaseDirTest, CoversLandInTheWorkingFolderWithoutAHome) {
    const fs::path cwd = fs::current_path();
    fs::current_path(root_);
    EXPECT_EQ(covers_dir(env({}, std::nullopt)), fs::path("./covers"));
    EXPECT_TRUE(fs::is_directory(root_ / "covers"));
    fs::current_path(cwd);
}

// mkdir fails with EEXIST on the file, so no error is raised: the path still comes back and the
// file is left untouched.
TEST_F(BaseDirTest, PlainFileInTheWayIsNotReported) {
    const fs::path home = root_ / "home";
    fs::create_directories(home / ".local/share");
    std::ofstream(home / ".local/share/tomekeep") << "x";
    EXPECT_EQ(base_dir(env({{"HOME", home.string()}}, std::nullopt)),
              home / ".local/share/tomekeep");
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/tomekeep"));
}

TEST_F(BaseDirTest, DeletedFolderIsMadeAgainByTheRealProcess) {
    // Runs in a child so the process environment can be changed freely.
    const pid_t pid = ::fork();
    // In the child, the real getenv sees the HOME set just before, and XDG_DATA_HOME is removed so
    // it cannot take precedence.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        const fs::path covers = covers_dir();
        struct stat st {};
        bool ok = covers == root_ / ".local/share/tomekeep/covers" && fs::is_directory(covers) &&
                  ::stat(covers.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700;
        // Removing the whole tree checks that the next covers_dir() call rebuilds every parent,
        // not just the last folder.
        fs::remove_all(root_ / ".local");
        ok = ok && covers_dir() == covers && fs::is_directory(covers);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child reports through its exit code; _exit keeps it from returning into the test
    // framework.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tomekeep_core::settings
