// applyTheme's palettes, and the desktop scheme read from a stand-in portal on the test's
// private session bus (tools/with-keyring.sh provides one).
#include "theme/theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QThread>

#include <atomic>

// Answers Settings.Read the way the desktop portal does. The test thread writes the atomic fields
// while Read runs on the portal's own thread.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Value returned to the caller: 1 maps to Dark and 2 to Light in desktopColorScheme.
    std::atomic<uint> scheme{1};
    // How long Read holds back its answer; at 0 it answers at once.
    std::atomic<int> delayMs{0};
    // When true, the value is wrapped in a second variant, which desktopColorScheme has to unwrap.
    std::atomic<bool> nested{true};
    QSemaphore answerNow;  // ends a delay early
public Q_SLOTS:
    // Only the appearance/color-scheme key gets the scheme; any other key gets a string, which the
    // reader turns into Unknown.
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        // Blocks only the portal's thread, so the caller's own call timeout is what the test
        // measures; a release of answerNow cuts the wait short.
        if (delayMs > 0) answerNow.tryAcquire(1, delayMs.load());
        if (nameSpace != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme")) {
            return QDBusVariant(QStringLiteral("unexpected"));
        }
        const QVariant value = QVariant::fromValue(scheme.load());
        return nested ? QDBusVariant(QVariant::fromValue(QDBusVariant(value)))
                      : QDBusVariant(value);
    }
};

class ThemeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void palettes_data();
    void palettes();
    void darkPaletteColours();
    void portalScheme();

private:
    static constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
};

// Dark only for preference 2, or 0 with a dark desktop. 2 ignores an unknown desktop, and
// out-of-range preferences such as 7 and -1 fall to light.
void ThemeTest::palettes_data() {
    QTest::addColumn<int>("preference");
    QTest::addColumn<ColorScheme>("desktop");
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark, light desktop") << 2 << ColorScheme::Light << true;
    QTest::newRow("dark, unknown desktop") << 2 << ColorScheme::Unknown << true;
    QTest::newRow("light, dark desktop") << 1 << ColorScheme::Dark << false;
    QTest::newRow("system, dark desktop") << 0 << ColorScheme::Dark << true;
    QTest::newRow("system, light desktop") << 0 << ColorScheme::Light << false;
    QTest::newRow("system, no answer") << 0 << ColorScheme::Unknown << false;
    QTest::newRow("7, dark desktop") << 7 << ColorScheme::Dark << false;
    QTest::newRow("-1, dark desktop") << -1 << ColorScheme::Dark << false;
}

// Before each check a light and a dark theme are applied in turn, with the Windows style set
// before each call, so the check shows that applyTheme restores Fusion and the palette on its own.
void ThemeTest::palettes() {
    QFETCH(int, preference);
    QFETCH(ColorScheme, desktop);
    QFETCH(bool, dark);
    // Whatever came before (another style, the other palette), the result is the same.
    for (int previous : {1, 2}) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
        applyTheme(previous, ColorScheme::Unknown);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
        applyTheme(preference, desktop);
        // Fusion reports its name in lower case.
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        const QPalette palette = QApplication::palette();
        // The light reference is Fusion's standard palette, the same one applyTheme installs for
        // light.
        const QPalette light = QApplication::style()->standardPalette();
        if (dark) {
            QCOMPARE(palette.color(QPalette::Window), QColor(30, 30, 30));
            QCOMPARE(palette.color(QPalette::Base), QColor(18, 18, 18));
        } else {
            QCOMPARE(palette.color(QPalette::Window), light.color(QPalette::Window));
            QCOMPARE(palette.color(QPalette::Base), light.color(QPalette::Base));
            QCOMPARE(palette.color(QPalette::Text), light.color(QPalette::Text));
        }
    }
}

// Checks every role that darkPalette sets, in all three colour groups, because setColor without a
// group sets each of them.
void ThemeTest::darkPaletteColours() {
    applyTheme(2);
    const QPalette p = QApplication::palette();
    const struct {
        QPalette::ColorRole role;
        QColor colour;
    } expected[] = {
        {QPalette::Window, QColor(30, 30, 30)},
        {QPalette::WindowText, Qt::white},
        {QPalette::Base, QColor(18, 18, 18)},
        {QPalette::AlternateBase, QColor(30, 30, 30)},
        {QPalette::Text, Qt::white},
        {QPalette::Button, QColor(45, 45, 45)},
        {QPalette::ButtonText, Qt::white},
        {QPalette::BrightText, Qt::red},
        {QPalette::Link, QColor(42, 130, 218)},
        {QPalette::Highlight, QColor(42, 130, 218)},
        {QPalette::HighlightedText, Qt::white},
        {QPalette::PlaceholderText, QColor(150, 150, 150)},
    };
    for (const auto& e : expected) {
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(p.color(group, e.role), e.colour);
        }
    }
}

void ThemeTest::portalScheme() {
    QDBusConnection probe = QDBusConnection::sessionBus();
    // Needs a session bus; the cases below register a service on it.
    if (!probe.isConnected()) QSKIP("no session bus (run inside tools/with-keyring.sh)");

    // No portal on the bus: unknown, and quickly.
    QElapsedTimer clock;
    clock.start();
    // No owner for the portal's name yet, so the call fails quickly instead of running to its
    // one-second limit.
    QCOMPARE(desktopColorScheme(), ColorScheme::Unknown);
    QVERIFY(clock.elapsed() < 1500);

    // The stand-in answers from its own connection and thread, as a real portal would.
    QThread thread;
    // The portal lives on its own thread: desktopColorScheme blocks the test thread without an
    // event loop, so a slot on that thread could never answer.
    FakePortal portal;
    portal.moveToThread(&thread);
    thread.start();
    // A second, named connection makes the call go through the bus to another peer instead of back
    // into the caller's own connection.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                               QDBusConnection::ExportAllSlots));
    // Claims the well-known name that desktopColorScheme addresses.
    QVERIFY(bus.registerService(QString::fromLatin1(kPortalService)));

    // Covers both wrappings, and 0 and 7, which must come out Unknown.
    const struct {
        uint value;
        bool nested;
        ColorScheme expected;
    } cases[] = {
        {1, true, ColorScheme::Dark},    {2, true, ColorScheme::Light},
        {0, true, ColorScheme::Unknown}, {1, false, ColorScheme::Dark},
        {7, true, ColorScheme::Unknown},
    };
    for (const auto& c : cases) {
        portal.scheme = c.value;
        portal.nested = c.nested;
        QCOMPARE(desktopColorScheme(), c.expected);
    }

    // What applyTheme(0) makes of it.
    portal.scheme = 1;
    // Preference 0 asks the portal, which answers 1 (dark) here; preference 1 then gives light
    // without asking.
    applyTheme(0);
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(30, 30, 30));
    applyTheme(1);
    QCOMPARE(QApplication::palette().color(QPalette::Window),
             QApplication::style()->standardPalette().color(QPalette::Window));

    // A portal that never answers in time: unknown after about a second, not a frozen start
    // (the portal would answer after a minute; a loaded machine may add a few seconds).
    portal.delayMs = 60000;
    // desktopColorScheme's default limit is one second, so the call ends well before the portal's
    // 60 s delay.
    clock.restart();
    QCOMPARE(desktopColorScheme(), ColorScheme::Unknown);
    // The lower bound shows the call really waited; the upper bound allows for a slow machine.
    QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 10000,
             qPrintable(QString::number(clock.elapsed())));

    // Releasing first wakes the Read still waiting out its 60 s, so quit and wait do not hang for
    // that long.
    portal.answerNow.release();
    thread.quit();
    thread.wait();
    // Frees the name and drops the connection so later tests see no portal.
    bus.unregisterService(QString::fromLatin1(kPortalService));
    QDBusConnection::disconnectFromBus("fake-portal");
}

QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
