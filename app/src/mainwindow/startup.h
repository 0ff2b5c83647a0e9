#pragma once

// What the process sets before its QApplication and before any thread starts: the bound on
// the allocator's arenas (a setting that only threads started afterwards follow), unless the
// user set one through MALLOC_ARENA_MAX or GLIBC_TUNABLES.
void prepareProcess();

// What the application sets up after its QApplication exists and before the main window:
// the names (they decide every per-user folder, so they come before any path is read), the
// resources, the window icon and the theme of the saved settings.
void prepareApplication();
