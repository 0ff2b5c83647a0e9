#pragma once
// The application's look: Qt's "Fusion" style with a light or a dark palette.

#include <QPalette>

#include <chrono>

// The desktop's preferred colour scheme, as the desktop portal reports it.
enum class ColorScheme { Unknown, Light, Dark };

// Asks the desktop portal (org.freedesktop.portal.Settings, "color-scheme") on the session
// bus, waiting at most `limit`; no bus, no portal or no answer in time is Unknown. Blocks the
// calling thread for up to `limit`, so it is asked only where a theme is applied.
ColorScheme desktopColorScheme(std::chrono::milliseconds limit = std::chrono::seconds(1));

// Preference 2, or 0 while the desktop prefers dark: every other value is light.
bool themeIsDark(int preference, ColorScheme desktop);

QPalette darkPalette();

// Sets "Fusion" and the palette for `preference` (0 system, 1 light, 2 dark). The first form
// asks the desktop only when the preference is 0.
void applyTheme(int preference);
void applyTheme(int preference, ColorScheme desktop);
