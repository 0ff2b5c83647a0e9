// The stacking fix: the exact texts, the launcher rewrite run by BusyBox (locally and on the
// stand-in Kobo), the install flow on the device, and the Lua patch run by LuaJIT with
// stand-ins for the KOReader modules it uses. Device paths are moved into a per-test folder
// so that tests running side by side never touch the device's real launcher.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "kobo/handoff/handoff.h"
#include "kobo/ssh/ssh.h"
#include "testing/files.h"
#include "testing/kobo_peer.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::kobo::handoff {
namespace {

namespace fs = std::filesystem;

// The block the launcher rewrite inserts before each exec line, as the tests expect it with the
// device paths. When a process named reader.lua is running, a non-empty first argument is written
// to a temporary file named with the shell's PID ($$) and then renamed over the hand-over file, so
// the poller never reads half a path. The launcher exits 0 either way, so no second reader starts.
const std::string kGuard =
    "if pidof reader.lua >/dev/null 2>&1; then\n"
    "  if [ -n \"${1}\" ]; then\n"
    "    printf '%s\\n' \"${1}\" >\"/tmp/koreader-handoff.tmp.$$\"\n"
    "    mv -f \"/tmp/koreader-handoff.tmp.$$\" \"/tmp/koreader-handoff\"\n"
    "  fi\n"
    "  exit 0\n"
    "fi\n";

using tomekeep_testing::read_file;
using tomekeep_testing::write_file;

// The search resumes after the inserted text (at + to.size()), so a replacement that itself
// contains `from` is not replaced again. For example, "/tmp/koreader-handoff" becomes
// "/x/tmp/koreader-handoff" once and is not matched a second time inside the result.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Reads the command's whole standard output through popen. `status` gets the exit code, or -1 when
// the process did not exit normally. When popen fails, an empty string comes back and `status` is
// left as it was.
std::string run_capture(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The fix's texts with its device folders moved: `onboard` stands for /mnt/onboard's
// KOReader folder and `tmp` for /tmp (both as the shell that runs them sees them).
struct Moved {
    std::string onboard, tmp;
    // Only these temporary names are moved. The test launchers' own exec "/tmp/koreader.sh" target
    // stays as written. Because "/tmp/koreader-handoff" is also a prefix of the guard's
    // "/tmp/koreader-handoff.tmp.$$", that temporary file moves too.
    std::string operator()(std::string text) const {
        replace_all(text, "/mnt/onboard/.adds/koreader", onboard);
        replace_all(text, "/tmp/koreader.sh.new", tmp + "/koreader.sh.new");
        replace_all(text, "/tmp/2-handoff.lua.tmp", tmp + "/2-handoff.lua.tmp");
        replace_all(text, "/tmp/koreader-handoff", tmp + "/koreader-handoff");
        return text;
    }
};

std::string unique_name() {
    std::random_device rd;
    return "handoff-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

// ---- exact texts ----

TEST(HandoffText, CheckCommandAndFolderBlockAreExact) {
    const std::string check = is_handoff_check_cmd();
    EXPECT_EQ(
        check,
        "grep -q koreader-handoff /mnt/onboard/.adds/koreader/koreader.sh 2>/dev/null && test -f "
        "/mnt/onboard/.adds/koreader/patches/2-handoff.lua && echo ok || echo missing");
    // The length is pinned as well, so any added or dropped character in the command shows up as a
    // count mismatch too.
    EXPECT_EQ(check.size(), 164u);
    const auto blocks = install_cmds();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], "mkdir -p /mnt/onboard/.adds/koreader/patches");
    EXPECT_EQ(blocks[0].size(), 44u);
}

// The here-document delimiter is quoted, so the shell expands nothing inside the Lua text. The
// patch ends in "\n" and the block adds one more before the delimiter, which is why the device
// copy carries an extra empty line.
TEST(HandoffText, PatchBlockIsAQuotedHereDocument) {
    const std::string patch = patch_lua();
    ASSERT_TRUE(patch.ends_with("\n"));
    EXPECT_EQ(install_cmds()[1],
              "cat > /tmp/2-handoff.lua.tmp <<'KOBO_HO_EOF'\n" + patch +
                  "\nKOBO_HO_EOF\n"
                  "mv -f /tmp/2-handoff.lua.tmp /mnt/onboard/.adds/koreader/patches/2-handoff.lua");
    EXPECT_TRUE(patch.starts_with("-- 2-handoff.lua: stacking-fix drop-in")) << patch.substr(0, 80);
    std::istringstream lines(patch);
    std::string line, last;
    while (std::getline(lines, line)) {
        // A patch line equal to the delimiter would end the here-document early and leave the rest
        // to run as shell commands.
        EXPECT_NE(line, "KOBO_HO_EOF");
        last = line;
    }
    EXPECT_EQ(last, "pcall(Handoff.init, Handoff)") << "the last line arms the patch";
}

// Runs block 3 with BusyBox against a local launcher. It expects a blank line and the guard before
// each exec "/tmp/koreader.sh" line, a backup named koreader.sh.orig-handoff holding the original,
// and the owner-execute bit kept.
TEST(HandoffText, LauncherRewriteByBusyBoxIsExact) {
    const tomekeep_testing::TempDir tmp("tomekeep-handoff");
    const fs::path& dir = tmp.path();
    // Both folders are the same temporary directory, so the rewrite's koreader.sh.new sits next to
    // koreader.sh.
    const Moved moved{dir.string(), dir.string()};
    const std::string launcher =
        "#!/bin/sh\necho started; exec \"/tmp/koreader.sh\" \"$@\"\necho never\n";
    write_file(dir / "koreader.sh", launcher);
    write_file(dir / "block3", moved(install_cmds()[2]));
    int status = -1;
    run_capture("busybox sh " + (dir / "block3").string() + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir / "koreader.sh"),
              "#!/bin/sh\n\n" + moved(kGuard) +
                  "echo started; exec \"/tmp/koreader.sh\" \"$@\"\necho never\n");
    EXPECT_EQ(read_file(dir / "koreader.sh.orig-handoff"), launcher);
    EXPECT_TRUE(fs::status(dir / "koreader.sh").permissions() != fs::perms::none);
    EXPECT_NE(fs::status(dir / "koreader.sh").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // Two exec lines get a guard each; a launcher without one is rewritten unchanged.
    write_file(dir / "koreader.sh",
               "a\nexec \"/tmp/koreader.sh\" 1\nexec \"/tmp/koreader.sh\" 2\n");
    run_capture("busybox sh " + (dir / "block3").string() + " 2>&1", &status);
    EXPECT_EQ(read_file(dir / "koreader.sh"), "a\n\n" + moved(kGuard) +
                                                  "exec \"/tmp/koreader.sh\" 1\n\n" +
                                                  moved(kGuard) + "exec \"/tmp/koreader.sh\" 2\n");
    // With no exec "/tmp/koreader.sh" line there is nowhere to insert the guard, so the file comes
    // back byte for byte. These two extra runs do not check the exit status.
    write_file(dir / "koreader.sh", "#!/bin/sh\nexec /other/reader\n");
    run_capture("busybox sh " + (dir / "block3").string() + " 2>&1", &status);
    EXPECT_EQ(read_file(dir / "koreader.sh"), "#!/bin/sh\nexec /other/reader\n");
}

// ---- on the stand-in Kobo ----

class DeviceHandoffTest : public tomekeep_testing::OnboardTest {
protected:
    void SetUp() override {
        OnboardTest::SetUp();
        if (IsSkipped()) return;
        name_ = unique_name();
        onboard_local_ = kobo_.onboard / name_;
        tmp_local_ = kobo_.tmp / name_;
        fs::create_directories(onboard_local_);
        fs::create_directories(tmp_local_);
        remove_after(onboard_local_);
        remove_after(tmp_local_);
        moved_ = Moved{"/mnt/onboard/" + name_, "/tmp/" + name_};
    }

    ssh::SshResult run(const std::vector<std::string>& blocks, std::uint64_t limit = 30) {
        std::vector<std::string> moved;
        moved.reserve(blocks.size());
        for (const auto& b : blocks) moved.push_back(moved_(b));
        return ssh::run_shell_blocks(ssh::SshAuth{ssh::SshAuth::Key{kobo_.key}}, kobo_.host, moved,
                                     limit);
    }
    std::string check() { return run({is_handoff_check_cmd()}, 6).output; }
    fs::path launcher() const { return onboard_local_ / "koreader.sh"; }

    fs::path onboard_local_, tmp_local_;
    std::string name_;
    Moved moved_;
};

TEST_F(DeviceHandoffTest, InstallMakesTheCheckSayOkAndIsIdempotent) {
    const std::string original =
        "#!/bin/sh\necho started; exec \"/tmp/koreader.sh\" \"$@\"\necho never\n";
    write_file(launcher(), original);
    EXPECT_EQ(check(), "missing");

    const auto blocks = install_cmds();
    // Only the folder and patch blocks run here. The check must still say "missing", because the
    // launcher does not carry the guard yet.
    ssh::SshResult partial = run({blocks[0], blocks[1]});
    ASSERT_EQ(partial.code, 0) << partial.output;
    EXPECT_EQ(check(), "missing");  // patch file alone is not enough

    ssh::SshResult installed = run(blocks);
    ASSERT_EQ(installed.code, 0) << installed.output;
    EXPECT_EQ(check(), "ok");
    const std::string patched = read_file(launcher());
    EXPECT_EQ(patched, "#!/bin/sh\n\n" + moved_(kGuard) +
                           "echo started; exec \"/tmp/koreader.sh\" \"$@\"\necho never\n");
    EXPECT_EQ(read_file(onboard_local_ / "koreader.sh.orig-handoff"), original);
    const fs::path patch = onboard_local_ / "patches" / "2-handoff.lua";
    EXPECT_EQ(read_file(patch), moved_(patch_lua()) + "\n");

    // Overwriting the patch with "stale" shows that block 2 rewrites the patch on every run. The
    // already guarded launcher and its backup must come out unchanged, with no second guard.
    write_file(patch, "stale");
    ssh::SshResult again = run(blocks);
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(read_file(launcher()), patched);
    EXPECT_EQ(read_file(onboard_local_ / "koreader.sh.orig-handoff"), original);
    EXPECT_EQ(read_file(patch), moved_(patch_lua()) + "\n");
    EXPECT_EQ(check(), "ok");
}

// First, with no reader.lua process, the guard lets the launcher run on ("started") and writes no
// hand-over file. Then a fake reader.lua script that sleeps is started so pidof finds it. Both
// launches must exit 0 without reaching "started": the one with a path writes it, and the one
// without arguments writes nothing. The space in "a b.epub" checks the quoting.
TEST_F(DeviceHandoffTest, GuardHandsOverToARunningReader) {
    write_file(launcher(), "#!/bin/sh\necho started; exec \"/tmp/koreader.sh\" \"$@\"\n");
    ASSERT_EQ(run(install_cmds()).code, 0);
    const std::string launch = moved_("/mnt/onboard/.adds/koreader/koreader.sh");
    const fs::path handoff = tmp_local_ / "koreader-handoff";

    ssh::SshResult alone = run({launch + " '/mnt/onboard/a b.epub' 2>/dev/null; echo rc=$?"});
    EXPECT_NE(alone.output.find("started"), std::string::npos) << alone.output;
    EXPECT_FALSE(fs::exists(handoff));

    const std::string reader = "/tmp/" + name_ + "/reader.lua";
    ssh::SshResult with_reader = run({
        "printf '#!/bin/sh\\nsleep 30\\n' >" + reader + "; chmod +x " + reader,
        reader + " >/dev/null 2>&1 & R=$!; sleep 0.3",
        launch + " '/mnt/onboard/a b.epub'; echo rc=$?",
        launch + "; echo rc=$?",
        "kill $R",
    });
    // Nothing but the two exit codes appears, so neither launch printed "started".
    EXPECT_EQ(with_reader.output, "rc=0\nrc=0");
    EXPECT_EQ(read_file(handoff), "/mnt/onboard/a b.epub\n");
}

// ---- the Lua patch, run by LuaJIT with stand-in KOReader modules ----

const char* kStubs[][2] = {
    {"libs/libkoreader-lfs.lua", "return require('lfs')\n"},
    {"logger.lua",
     "local L = {}\n"
     "local function log(level, ...) local t = {level} for _, v in ipairs({...}) do t[#t + 1] = "
     "tostring(v) end\n"
     "  print('log ' .. table.concat(t, ' ')) end\n"
     "function L.info(...) log('info', ...) end\nfunction L.warn(...) log('warn', ...) end\n"
     "function L.dbg(...) end\nreturn L\n"},
    {"ui/uimanager.lua",
     "SCHEDULED = {}\nlocal U = {}\n"
     "function U:scheduleIn(secs, fn) SCHEDULED[#SCHEDULED + 1] = {secs, fn} end\nreturn U\n"},
    {"apps/reader/readerui.lua", "READER = {}\nreturn READER\n"},
    {"apps/filemanager/filemanager.lua", "FM = {}\nreturn FM\n"},
    {"apps/filemanager/filemanagerutil.lua",
     "return { openFile = function(fm, path) print('openFile ' .. tostring(fm.name) .. ' ' .. "
     "path) end }\n"},
};

// tick runs the most recently scheduled callback, then prints how many new entries it scheduled
// and the delay of the entry it ran. The expected "scheduled 1 after 1" lines therefore show that
// each poll schedules exactly one more poll after a delay of 1.
const char* kDriver = R"LUA(
package.path = STUBS .. '/?.lua;' .. package.path
local function tick()
  local n = #SCHEDULED
  local entry = SCHEDULED[n]
  entry[2]()
  print('scheduled ' .. (#SCHEDULED - n) .. ' after ' .. entry[1])
end
local function put(text) local f = io.open(HANDOFF, 'w') f:write(text) f:close() end
local function exists(p) local f = io.open(p, 'r') if f then f:close() return true end return false end
dofile(PATCH)
print('armed ' .. #SCHEDULED .. ' after ' .. SCHEDULED[1][1])
tick()                                            -- no hand-over file: nothing happens
put(BOOK .. '\n') tick()                          -- neither reader nor file browser: kept
print('kept ' .. tostring(exists(HANDOFF)))
READER.instance = { switchDocument = function(self, p) print('switch ' .. p) end }
tick()
print('gone ' .. tostring(not exists(HANDOFF)))
READER.instance = nil
FM.instance = { name = 'browser' }
put(BOOK .. '\nignored\n') tick()
put('\n') tick()
print('empty gone ' .. tostring(not exists(HANDOFF)))
put('/nonexistent/book.epub\n') tick()
print('missing gone ' .. tostring(not exists(HANDOFF)))
READER.instance = { switchDocument = function() error('boom', 0) end }
put(BOOK .. '\n') tick()                          -- an error is logged and polling goes on
)LUA";

// Each stub replaces a KOReader module with the least the patch touches. The logger prints "log
// <level> ...", the UI manager records calls in SCHEDULED, the reader and file browser are global
// tables whose `instance` the driver sets, and openFile prints its arguments. Paths reach the
// driver as globals set with -e before it runs.
TEST(HandoffLua, PatchPollsAndHandsOver) {
    const tomekeep_testing::TempDir tmp("tomekeep-handoff-lua");
    const fs::path& dir = tmp.path();
    for (const auto& stub : kStubs) write_file(dir / "stubs" / stub[0], stub[1]);
    // Only the /tmp names matter to the patch here, so the onboard folder is replaced by a path
    // that is never used.
    const Moved moved{"/unused", dir.string()};
    write_file(dir / "2-handoff.lua", moved(patch_lua()));
    write_file(dir / "book.epub", "x");
    write_file(dir / "driver.lua", kDriver);
    const std::string book = (dir / "book.epub").string();
    const std::string handoff = (dir / "koreader-handoff").string();
    int status = -1;
    const std::string out =
        run_capture("luajit -e \"STUBS='" + (dir / "stubs").string() + "' PATCH='" +
                        (dir / "2-handoff.lua").string() + "' HANDOFF='" + handoff + "' BOOK='" +
                        book + "'\" " + (dir / "driver.lua").string() + " 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << out;
    // The trace shows the whole sequence. An empty file, a reader, a file browser that uses only
    // the first line, an empty line, and a missing target each leave the hand-over file deleted,
    // except when neither UI is open. The error case ends in a warning and one more scheduled
    // poll.
    EXPECT_EQ(out,
              "armed 1 after 1\n"
              "scheduled 1 after 1\n"
              "scheduled 1 after 1\n"
              "kept true\n"
              "log info Handoff: switching to " +
                  book +
                  "\n"
                  "switch " +
                  book +
                  "\n"
                  "scheduled 1 after 1\n"
                  "gone true\n"
                  "log info Handoff from filemanager " +
                  book +
                  "\n"
                  "openFile browser " +
                  book +
                  "\n"
                  "scheduled 1 after 1\n"
                  "scheduled 1 after 1\n"
                  "empty gone true\n"
                  "log warn Handoff target missing: /nonexistent/book.epub\n"
                  "scheduled 1 after 1\n"
                  "missing gone true\n"
                  "log info Handoff: switching to " +
                  book +
                  "\n"
                  "log warn Handoff: boom\n"
                  "scheduled 1 after 1\n");
}

// The UI manager's scheduleIn raises an error. Because the patch's last line wraps init in pcall,
// dofile still returns and "loaded" is the only output. The patch is written unmoved, since
// nothing is polled.
TEST(HandoffLua, LoadingSurvivesABrokenUiManager) {
    const tomekeep_testing::TempDir tmp("tomekeep-handoff-lua");
    const fs::path& dir = tmp.path();
    for (const auto& stub : kStubs) write_file(dir / "stubs" / stub[0], stub[1]);
    write_file(dir / "stubs" / "ui" / "uimanager.lua",
               "return { scheduleIn = function() error('no ui') end }\n");
    write_file(dir / "2-handoff.lua", patch_lua());
    int status = -1;
    const std::string out =
        run_capture("luajit -e \"package.path='" + (dir / "stubs").string() +
                        "/?.lua;' .. package.path dofile('" + (dir / "2-handoff.lua").string() +
                        "') print('loaded')\" 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "loaded\n");
}

}  // namespace
}  // namespace tomekeep_core::kobo::handoff
