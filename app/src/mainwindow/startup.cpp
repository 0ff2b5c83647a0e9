#include "mainwindow/startup.h"

#include <QApplication>
#include <QIcon>

#include "resources/resources.h"
#include "settings/appsettings.h"
#include "theme/theme.h"

void prepareApplication() {
    QApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    initTomekeepResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tomekeep/appicon.ico")));
    applyTheme(AppSettings::load().themePreference);
}
