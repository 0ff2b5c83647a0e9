#pragma once

// Registers the compiled-in pictures and help page (":/tomekeep/appicon.ico",
// ":/tomekeep/donatel.png", ":/tomekeep/help.html"). A static library's resources are only
// reachable once this has run; call it at start, before anything loads them. Calling it
// again does no harm.
void initTomekeepResources();
