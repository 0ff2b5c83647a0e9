// Renders the Settings, About and Help windows in the light and the dark theme into PNGs.
#include "infodialogs/aboutdialog.h"
#include "infodialogs/helpdialog.h"
#include "settingsdialog/settingsdialog.h"
#include "theme/theme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>

namespace {

// Shows the window, waits 300 ms so it can lay out and paint, grabs it into a PNG at path, then
// hides it so the same dialog can be shown and shot again.
void shoot(QWidget& window, const QString& path) {
    window.show();
    QTest::qWait(300);
    window.grab().save(path);
    window.hide();
}

// Settings with one server and share, two device addresses with one chosen, and passwords set
// through their setters, so every settings section has something to show.
AppSettings sample() {
    AppSettings s;
    SmbServer server;
    server.host = "nas.local";
    server.user = "reader";
    server.shares = {SmbShare{"library", "calibre"}};
    s.smbServers = {server};
    s.setSmbPassword("nas.local", "secret");
    s.koboIps = {"192.168.1.20", "192.168.1.21"};
    s.koboIp = "192.168.1.20";
    s.setKoboPassword("192.168.1.20", "kobo");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The output folder is the first argument, or the current directory; mkpath creates it when it
    // is missing.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(out);
    // Each window is shot once per theme; theme 2 is named dark and theme 1 light in the file
    // names.
    for (int theme : {1, 2}) {
        applyTheme(theme, ColorScheme::Unknown);
        const QString suffix = theme == 2 ? "dark" : "light";
        {
            SettingsDialog dialog(sample());
            // Pills and status as they look after a few tests.
            dialog.findChild<QLabel*>("serverPill")->setText("Pass");
            dialog.findChild<QLabel*>("serverPill")
                ->setStyleSheet("font-weight: bold; color: green");
            dialog.findChild<QLabel*>("calibrePill")->setText("Fail");
            dialog.findChild<QLabel*>("calibrePill")
                ->setStyleSheet("font-weight: bold; color: red");
            dialog.findChild<QLabel*>("koboStatus")->setText("Added 192.168.1.21");
            shoot(dialog, out + "/settings-" + suffix + ".png");
        }
        {
            AboutDialog dialog;
            shoot(dialog, out + "/about-" + suffix + ".png");
        }
        {
            HelpDialog dialog;
            shoot(dialog, out + "/help-" + suffix + ".png");
            // shoot() hid the dialog, so it is shown again, then scrolled to the bottom for the
            // second shot.
            dialog.show();
            auto* bar = dialog.browser()->verticalScrollBar();
            bar->setValue(bar->maximum());
            shoot(dialog, out + "/help-end-" + suffix + ".png");
        }
    }
    return 0;
}
