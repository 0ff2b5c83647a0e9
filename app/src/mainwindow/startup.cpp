#include "mainwindow/startup.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

#include <QApplication>
#include <QIcon>

#include "resources/resources.h"
#include "settings/appsettings.h"
#include "theme/theme.h"

namespace {

// Every load allocates buffers of the library's size several times over (the database bytes,
// the in-memory copy, the JSON text, the rows) on whichever pool or core thread runs it. By
// default glibc gives such threads arenas of their own, up to eight per core, and each keeps
// its high-water mark: after some dozens of reloads the window held four to five times what
// its first load needed, more with more cores. Two arenas (the main one and one the other
// threads share) keep it at about one load's size; loads run one at a time, and six cover
// scalings at once were not slowed by sharing (docs/benchmarks.md has the figures).
constexpr int kMallocArenas = 2;

// Whether the user bounded the arenas already, through either of glibc's own variables: then
// their bound holds, as it would for any other program (mallopt would override it).
bool userSetsArenaLimit() {
    const char* arenaMax = std::getenv("MALLOC_ARENA_MAX");
    if (arenaMax != nullptr && *arenaMax != '\0') return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::string_view rest = tunables != nullptr ? tunables : "";
    constexpr std::string_view kEntry = "glibc.malloc.arena_max=";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (entry.size() > kEntry.size() && entry.starts_with(kEntry)) return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

}  // namespace

void prepareProcess() {
#ifdef M_ARENA_MAX
    if (!userSetsArenaLimit()) mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void prepareApplication() {
    QApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    initTomekeepResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tomekeep/appicon.ico")));
    applyTheme(AppSettings::load().themePreference);
}
