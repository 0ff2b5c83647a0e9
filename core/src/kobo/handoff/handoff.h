#pragma once
// The KOReader stacking fix, as shell text for the device: a guard in KOReader's launcher
// turns a second launch into a hand-over file, and a KOReader patch polls that file and
// opens the book in the reader already on screen. Pure: the texts never change.

#include <string>
#include <vector>

namespace tomekeep_core::kobo::handoff {

// Prints "ok" when the launcher carries the guard and the patch file exists, else "missing".
std::string is_handoff_check_cmd();

// The three install blocks, for one shell in this order: make the patches folder, write the
// patch file, guard the launcher (once; a guarded launcher is left alone), then "sync".
// Safe to run again; the run's status is that of the final "sync", so only a second check
// tells whether the install worked.
std::vector<std::string> install_cmds();

// The patch file's text (the device copy has one more empty line at its end).
std::string patch_lua();

}  // namespace tomekeep_core::kobo::handoff
