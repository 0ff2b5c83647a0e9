// The compiled-in pictures and help page: present once registered, stored uncompressed, and
// the sizes and image formats the windows rely on.
#include "resources/resources.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QStringDecoder>
#include <QTest>

// ResourcesTest checks the registered pictures and help page through Qt's resource and image
// readers, with one slot per concern.
class ResourcesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // initTestCase runs once before every other slot, so each ":/tomekeep/..." lookup below
    // depends on this registration succeeding first.
    void initTestCase() { initTomekeepResources(); }
    void storedUncompressed();
    void donateButton();
    void appIcon();
    void helpPageIsUtf8Html();
};

// Each of the three paths must exist, be non-empty and use NoCompression. The path is passed as
// the failure message, so a failure names the missing entry.
void ResourcesTest::storedUncompressed() {
    for (const char* path :
         {":/tomekeep/appicon.ico", ":/tomekeep/donatel.png", ":/tomekeep/help.html"}) {
        const QResource resource(QString::fromLatin1(path));
        QVERIFY2(resource.isValid(), path);
        QVERIFY(resource.size() > 0);
        QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    }
}

void ResourcesTest::donateButton() {
    QImageReader reader(QStringLiteral(":/tomekeep/donatel.png"));
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(190, 20));
    QVERIFY(image.hasAlphaChannel());
    // Rounded ends: the corners are see-through, the middle is not.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    // Pixel (95, 10) sits at the centre of the 190 by 20 button, so it must be fully opaque.
    QCOMPARE(qAlpha(image.pixel(95, 10)), 255);
}

void ResourcesTest::appIcon() {
    QImageReader reader(QStringLiteral(":/tomekeep/appicon.ico"));
    QCOMPARE(reader.format(), QByteArray("ico"));
    // The icon must hold exactly four frames. Read in file order, each must be square, 32 bits
    // deep and have alpha, and their sides must be 16, 32, 48 and 256 in that order.
    QCOMPARE(reader.imageCount(), 4);
    QList<int> sides;
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.width(), image.height());
        QCOMPARE(image.depth(), 32);
        QVERIFY(image.hasAlphaChannel());
        sides << image.width();
    }
    QCOMPARE(sides, (QList<int>{16, 32, 48, 256}));
}

void ResourcesTest::helpPageIsUtf8Html() {
    QFile file(QStringLiteral(":/tomekeep/help.html"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    // The decoder replaces bad UTF-8 without failing, so hasError is the only way to catch invalid
    // bytes in the page.
    QVERIFY(!utf8.hasError());
    QVERIFY(text.startsWith(QLatin1String("<!DOCTYPE html>")));
    QVERIFY(text.contains(QStringLiteral("✕ Close")));
    QVERIFY2(!text.contains(QLatin1String("@TOMEKEEP")), "every build setting was filled in");
}

QTEST_MAIN(ResourcesTest)
#include "resources_test.moc"
