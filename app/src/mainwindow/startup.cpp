#include "mainwindow/startup.h"

#include <malloc.h>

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

}  // namespace

void prepareProcess() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void prepareApplication() {
    QApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    initTomekeepResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tomekeep/appicon.ico")));
    applyTheme(AppSettings::load().themePreference);
}
