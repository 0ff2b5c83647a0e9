/*
 * Sets the application's look and finds out which colour scheme the desktop wants.
 * desktopColorScheme makes one blocking D-Bus call to the portal's Settings.Read, bounded by a
 * timeout, and maps the reply to a ColorScheme. themeIsDark combines that answer with the user's
 * preference. applyTheme switches to Fusion and then installs either darkPalette or Fusion's own
 * standard palette. The one-argument applyTheme only asks the bus when the preference is 0, so the
 * other preferences never wait on it.
 */
#include "theme/theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyle>
#include <QStyleFactory>

namespace {

// Preference 1 (light) needs no constant: every value that is not dark is light.
constexpr int kPreferenceSystem = 0;
constexpr int kPreferenceDark = 2;
// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr uint kPortalPrefersDark = 1;
constexpr uint kPortalPrefersLight = 2;

const QColor kAccentBlue(42, 130, 218);

}  // namespace

// Any failure gives Unknown rather than an error: no session bus, an error or timeout reply, an
// empty reply, or a value that is not a number.
ColorScheme desktopColorScheme(std::chrono::milliseconds limit) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return ColorScheme::Unknown;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // QDBus::Block waits without running the event loop, for at most `limit`; with the default
    // limit the timeout passed is 1000 ms.
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(limit.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return ColorScheme::Unknown;
    }
    // Read answers a variant that, in most portal versions, holds another variant.
    QVariant value = reply.arguments().constFirst();
    // Unwraps at most three levels. A reply of variant(variant(uint 1)) takes two passes and ends
    // at 1; a plain variant(uint 2) takes one.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    bool isNumber = false;
    // A string such as "unexpected" fails toUInt and gives Unknown; 0 and any number other than 1
    // or 2 also end as Unknown.
    const uint scheme = value.toUInt(&isNumber);
    if (!isNumber) return ColorScheme::Unknown;
    if (scheme == kPortalPrefersDark) return ColorScheme::Dark;
    if (scheme == kPortalPrefersLight) return ColorScheme::Light;
    return ColorScheme::Unknown;
}

// Only 2, or 0 with a dark desktop, is dark: 7 and -1 are light whatever the desktop says.
bool themeIsDark(int preference, ColorScheme desktop) {
    return preference == kPreferenceDark ||
           (preference == kPreferenceSystem && desktop == ColorScheme::Dark);
}

// setColor without a group sets every colour group, so Active, Inactive and Disabled all get the
// same colours.
QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(18, 18, 18));
    palette.setColor(QPalette::AlternateBase, QColor(30, 30, 30));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(45, 45, 45));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Link, kAccentBlue);
    palette.setColor(QPalette::Highlight, kAccentBlue);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    // QPalette::Accent exists only from Qt 6.6, hence the version guard.
    palette.setColor(QPalette::Accent, kAccentBlue);
#endif
    return palette;
}

void applyTheme(int preference, ColorScheme desktop) {
    // Fusion is set first so that style()->standardPalette() below comes from Fusion and not from
    // whatever style came before.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(themeIsDark(preference, desktop)
                                 ? darkPalette()
                                 : QApplication::style()->standardPalette());
}

// Preferences 1 and 2 never query the portal, so they never block for up to a second.
void applyTheme(int preference) {
    applyTheme(preference,
               preference == kPreferenceSystem ? desktopColorScheme() : ColorScheme::Unknown);
}
