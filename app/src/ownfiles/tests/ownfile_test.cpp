// Reading and appending only where a regular file stands: the kinds of thing that can take an
// own file's place, each against both helpers.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "ownfiles/ownfile.h"
#include "testing/ownfilekinds.h"
#include "testing/testfiles.h"

Q_DECLARE_METATYPE(OwnFile::Status)

namespace {

constexpr qint64 kBound = 1 << 20;

}  // namespace

class OwnFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kinds_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<OwnFile::Status>("read");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("appends");
        using S = OwnFile::Status;
        QTest::newRow("missing") << "missing" << S::Missing << QByteArray() << true;
        QTest::newRow("regular") << "regular" << S::Ok << QByteArray("{\"a\":1}") << true;
        QTest::newRow("empty") << "empty" << S::Ok << QByteArray() << true;
        QTest::newRow("link") << "link to regular" << S::Ok << QByteArray("hello") << true;
        QTest::newRow("fifo") << "fifo" << S::NotRegular << QByteArray() << false;
        QTest::newRow("zero") << "link to /dev/zero" << S::NotRegular << QByteArray() << false;
        QTest::newRow("folder") << "folder" << S::NotRegular << QByteArray() << false;
        QTest::newRow("sparse") << "huge sparse" << S::TooLarge << QByteArray() << true;
    }

    void kinds() {
        QFETCH(QString, kind);
        QFETCH(OwnFile::Status, read);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, appends);
        QTemporaryDir dir;
        const QString path = dir.filePath("own");
        QVERIFY(plantOwnFileKind(kind, path));

        const OwnFile::ReadResult r = OwnFile::readRegular(path, kBound);
        QCOMPARE(r.status, read);
        QCOMPARE(r.bytes, bytes);
        QCOMPARE(r.error.isEmpty(), read == OwnFile::Status::Ok);

        QFile file;
        QString why;
        QCOMPARE(OwnFile::openRegularForAppend(file, path, false, &why), appends);
        QCOMPARE(why.isEmpty(), appends);
        QCOMPARE(OwnFile::isReplaceable(path), appends);
    }

    void appendKeepsWhatIsThere() {
        QTemporaryDir dir;
        const QString path = dir.filePath("log");
        QVERIFY(writeAll(path, "one\n"));
        QFile file;
        QVERIFY(OwnFile::openRegularForAppend(file, path, true));
        QVERIFY(file.write("two\n") == 4);
        file.close();
        QCOMPARE(readAll(path), QByteArray("one\ntwo\n"));
    }

    void boundIsExact() {
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        QVERIFY(writeAll(path, QByteArray(100, 'x')));
        QCOMPARE(OwnFile::readRegular(path, 100).status, OwnFile::Status::Ok);
        QCOMPARE(OwnFile::readRegular(path, 99).status, OwnFile::Status::TooLarge);
    }
};

QTEST_GUILESS_MAIN(OwnFileTest)
#include "ownfile_test.moc"
