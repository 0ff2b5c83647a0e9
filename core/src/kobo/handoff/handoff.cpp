#include "kobo/handoff/handoff.h"

#include <initializer_list>
#include <string_view>

namespace tomekeep_core::kobo::handoff {
namespace {

// KOReader's launcher on the user storage, which the guard goes into, and the patch file in
// KOReader's patches folder.
constexpr std::string_view kLauncher = "/mnt/onboard/.adds/koreader/koreader.sh";
constexpr std::string_view kPatchesDir = "/mnt/onboard/.adds/koreader/patches";
constexpr std::string_view kPatchFile = "/mnt/onboard/.adds/koreader/patches/2-handoff.lua";
static_assert(kPatchFile.starts_with(kPatchesDir));
// In /tmp: the script the launcher ends by exec'ing (the guard goes before that line), the
// hand-over file with the book's path, and the files written whole before a rename.
constexpr std::string_view kReaderScript = "/tmp/koreader.sh";
constexpr std::string_view kHandoffFile = "/tmp/koreader-handoff";
constexpr std::string_view kLauncherScratch = "/tmp/koreader.sh.new";
constexpr std::string_view kPatchScratch = "/tmp/2-handoff.lua.tmp";
// Every guarded launcher holds this word: the guard names the hand-over file.
constexpr std::string_view kGuardMark = "koreader-handoff";
static_assert(kHandoffFile.ends_with(kGuardMark));

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out += part;
    return out;
}

// The here-document that carries the patch ends at this word, quoted so that the shell
// expands nothing in the Lua text; the text must never hold a line with just this word.
constexpr const char* kEndWord = "KOBO_HO_EOF";

constexpr const char* kPatch =
    R"LUA(-- 2-handoff.lua: stacking-fix drop-in. A second launch of KOReader leaves the book's path
-- in /tmp/koreader-handoff; this opens it in the reader that is already running.
local lfs = require("libs/libkoreader-lfs")
local logger = require("logger")
local UIManager = require("ui/uimanager")

local Handoff = {
    path = "/tmp/koreader-handoff",
    interval = 1.0,
    armed = false,
}

function Handoff:init()
    if self.armed then return end
    self.armed = true
    UIManager:scheduleIn(self.interval, function() self:tick() end)
end

function Handoff:tick()
    if self.armed then
        UIManager:scheduleIn(self.interval, function() self:tick() end)
    end
    local ok, err = pcall(self.check, self)
    if not ok then
        logger.warn("Handoff:", err)
    end
end

function Handoff:check()
    if lfs.attributes(self.path, "mode") ~= "file" then return end
    local f = io.open(self.path, "r")
    if not f then return end
    local target = f:read("*l")
    f:close()
    if not target or target == "" then
        os.remove(self.path)
        return
    end
    if lfs.attributes(target, "mode") ~= "file" then
        logger.warn("Handoff target missing:", target)
        os.remove(self.path)
        return
    end
    local has_reader, ReaderUI = pcall(require, "apps/reader/readerui")
    if has_reader and ReaderUI and ReaderUI.instance then
        logger.info("Handoff: switching to", target)
        os.remove(self.path)
        ReaderUI.instance:switchDocument(target)
        return
    end
    local has_fm, FileManager = pcall(require, "apps/filemanager/filemanager")
    if has_fm and FileManager and FileManager.instance then
        local filemanagerutil = require("apps/filemanager/filemanagerutil")
        logger.info("Handoff from filemanager", target)
        os.remove(self.path)
        filemanagerutil.openFile(FileManager.instance, target)
        return
    end
    -- Neither a reader nor the file browser yet: leave the file for a later tick.
end

function Handoff:quit()
    self.armed = false
end

pcall(Handoff.init, Handoff)
)LUA";
// The patch polls the file the guard writes.
static_assert(std::string_view(kPatch).find(kHandoffFile) != std::string_view::npos);

// Block 3. The awk program inserts the guard before every line that execs the reader script;
// the guard's single quotes come from the awk variable q, since the program itself is
// single-quoted for the shell, and "\\n" in awk is the two characters printf needs.
std::string launcher_block() {
    // One line of shell per line of source, as the device runs it.
    // clang-format off
    return joined({
        "L=", kLauncher, "; ",
        "if ! grep -q ", kGuardMark, " \"$L\" 2>/dev/null; then ",
        "cp -p \"$L\" \"$L.orig-handoff\" 2>/dev/null; ",
        "awk -v q=\"'\" 'index($0, \"exec \\\"", kReaderScript, "\\\"\") > 0 { print \"\"; ",
        "print \"if pidof reader.lua >/dev/null 2>&1; then\"; ",
        "print \"  if [ -n \\\"${1}\\\" ]; then\"; ",
        "print \"    printf \" q \"%s\\\\n\" q \" \\\"${1}\\\" >\\\"", kHandoffFile, ".tmp.$$\\\"\"; ",
        "print \"    mv -f \\\"", kHandoffFile, ".tmp.$$\\\" \\\"", kHandoffFile, "\\\"\"; ",
        "print \"  fi\"; print \"  exit 0\"; print \"fi\" } { print }' \"$L\" >", kLauncherScratch, " && ",
        "mv ", kLauncherScratch, " \"$L\" && chmod +x \"$L\"; ",
        "fi; sync",
    });
    // clang-format on
}

}  // namespace

std::string is_handoff_check_cmd() {
    return joined({"grep -q ", kGuardMark, " ", kLauncher, " 2>/dev/null && ", "test -f ",
                   kPatchFile, " && echo ok || echo missing"});
}

std::string patch_lua() { return kPatch; }

std::vector<std::string> install_cmds() {
    std::string patch_block = joined({"cat > ", kPatchScratch, " <<'", kEndWord, "'\n", kPatch,
                                      "\n", kEndWord, "\nmv -f ", kPatchScratch, " ", kPatchFile});
    return {joined({"mkdir -p ", kPatchesDir}), std::move(patch_block), launcher_block()};
}

}  // namespace tomekeep_core::kobo::handoff
