// Reading and appending only where a regular file stands: the kinds of thing that can take an
// own file's place, each against both helpers.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "ownfiles/ownfile.h"
#include "testing/ownfilekinds.h"
#include "testing/testfiles.h"

// Registers the enum as a metatype so that QTest::addColumn can take it as the "read" column of
// kinds_data.
Q_DECLARE_METATYPE(OwnFile::Status)

namespace {

// One MiB: the "huge sparse" row expects readRegular to answer TooLarge at this bound.
constexpr qint64 kBound = 1 << 20;

// Each "f" file holds these bytes, so the before-and-after snapshot shows any file the save wrote.
const QByteArray kOld = "{\"old\":1}";

// Builds a tree under `root` from lines "d FOLDER", "f FILE" (holding kOld) and
// "l LINK TEXT" ("$ROOT" in TEXT stands for `root`).
bool build(const QString& root, const QStringList& lines) {
    QDir dir(root);
    for (const QString& line : lines) {
        // Fields are split on single spaces, so names and link texts cannot hold a space. w[1] and
        // w[2] are indexed unchecked, so each line must carry the fields its letter needs.
        const QStringList w = line.split(' ');
        if (w[0] == "d" && !dir.mkpath(w[1])) return false;
        if (w[0] == "f" && !writeAll(dir.filePath(w[1]), kOld)) return false;
        if (w[0] == "l") {
            // "$ROOT" becomes the temporary root, so a link can point at an absolute path inside
            // the tree, as in the "link to a link" row.
            const QByteArray text = QString(w[2]).replace("$ROOT", root).toLocal8Bit();
            const QByteArray link = QFile::encodeName(dir.filePath(w[1]));
            if (::symlink(text.constData(), link.constData()) != 0) return false;
        }
    }
    return true;
}

// Every regular file under `root` (links not followed) with its bytes.
QMap<QString, QByteArray> regularFiles(const QString& root) {
    QMap<QString, QByteArray> files;
    // NoSymLinks keeps a link out of the map, so a file reached through a link is listed once,
    // under its real path. Keys are relative to the root, so they match the rows' "written"
    // column.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readAll(path));
    }
    return files;
}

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
        // Columns per row: readRegular's status and bytes, then whether openRegularForAppend
        // succeeds. The same flag is expected from isReplaceable.
        QTest::newRow("missing") << "missing" << S::Missing << QByteArray() << true;
        QTest::newRow("regular") << "regular" << S::Ok << QByteArray("{\"a\":1}") << true;
        QTest::newRow("empty") << "empty" << S::Ok << QByteArray() << true;
        QTest::newRow("link") << "link to regular" << S::Ok << QByteArray("hello") << true;
        QTest::newRow("fifo") << "fifo" << S::NotRegular << QByteArray() << false;
        QTest::newRow("zero") << "link to /dev/zero" << S::NotRegular << QByteArray() << false;
        QTest::newRow("folder") << "folder" << S::NotRegular << QByteArray() << false;
        // The sparse file is still a regular file, so append and replace accept it. Only the read
        // refuses it, from st_size and before reading a byte.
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
        // The error text is empty exactly when the read is Ok.
        QCOMPARE(r.error.isEmpty(), read == OwnFile::Status::Ok);

        QFile file;
        QString why;
        QCOMPARE(OwnFile::openRegularForAppend(file, path, false, &why), appends);
        QCOMPARE(why.isEmpty(), appends);
        QCOMPARE(OwnFile::isReplaceable(path), appends);
    }

    // A save through links writes the file the next read of the same path finds, and nothing
    // anywhere else; the links stay.
    void replaceThroughLinks_data() {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("written");  // under the root; "": the save fails
        // The link's ".." taken from the text would land in "shared" beside "app".
        QTest::newRow("relative link in a linked folder")
            << QStringList{"d real/app/own", "f real/app/shared/settings.json", "d shared",
                           "l app real/app/own",
                           "l real/app/own/settings.json ../shared/settings.json"}
            << "app/settings.json"
            << "real/app/shared/settings.json";
        // Trace: settings.json reads "a/first" in the root, giving root/a/first. Its folder a
        // resolves to deep/x/a, so the link is deep/x/a/first. Its "../second" is taken in
        // deep/x/a, giving deep/x/second. That link's absolute text ends at b/third, a regular
        // file.
        QTest::newRow("link to a link") << QStringList{"d deep/x/a",
                                                       "f b/third",
                                                       "l settings.json a/first",
                                                       "l a deep/x/a",
                                                       "l deep/x/a/first ../second",
                                                       "l deep/x/second $ROOT/b/third"}
                                        << "settings.json"
                                        << "b/third";
        // "../data" is read in real/folder, so it names real/data/settings.json, which gets
        // created. The top-level data folder, which the text would name from "linked", stays
        // empty.
        QTest::newRow("link to a missing file in a linked folder")
            << QStringList{"d real/folder", "d real/data", "d data", "l linked real/folder",
                           "l real/folder/settings.json ../data/settings.json"}
            << "linked/settings.json"
            << "real/data/settings.json";
        QTest::newRow("link to a missing file")
            << QStringList{"d data", "l settings.json data/settings.json"} << "settings.json"
            << "data/settings.json";
        // realpath of the missing folder "nowhere" fails with ENOENT, which is the error checked
        // below.
        QTest::newRow("link into a missing folder")
            << QStringList{"l settings.json nowhere/settings.json"} << "settings.json"
            << "";
    }

    void replaceThroughLinks() {
        QFETCH(QStringList, tree);
        QFETCH(QString, path);
        QFETCH(QString, written);
        QTemporaryDir dir;
        QVERIFY(build(dir.path(), tree));
        // Snapshot before the save. Afterwards only `written` may differ, so a leftover ".new-"
        // file or a write elsewhere fails the final compare.
        QMap<QString, QByteArray> expected = regularFiles(dir.path());
        const QString linkPath = dir.filePath(path);
        const QByteArray bytes = "{\"new\":2}";

        QString why;
        QCOMPARE(OwnFile::replaceWhole(linkPath, bytes, &why), !written.isEmpty());
        // The rename replaced the link's target, not the link itself.
        QVERIFY(QFileInfo(linkPath).isSymLink());
        if (written.isEmpty()) {
            QCOMPARE(why, QString::fromLocal8Bit(std::strerror(ENOENT)));
        } else {
            QVERIFY2(why.isEmpty(), qPrintable(why));
            // A read through the same path finds the new bytes, so the file written is the one the
            // next open reaches.
            QCOMPARE(OwnFile::readRegular(linkPath, kBound).bytes, bytes);
            expected.insert(written, bytes);
        }
        QCOMPARE(regularFiles(dir.path()), expected);
    }

    void appendKeepsWhatIsThere() {
        QTemporaryDir dir;
        const QString path = dir.filePath("log");
        QVERIFY(writeAll(path, "one\n"));
        QFile file;
        QVERIFY(OwnFile::openRegularForAppend(file, path, true));
        QVERIFY(file.write("two\n") == 4);
        file.close();
        // The append left the existing line in front of the new one.
        QCOMPARE(readAll(path), QByteArray("one\ntwo\n"));
    }

    void boundIsExact() {
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        QVERIFY(writeAll(path, QByteArray(100, 'x')));
        // At a bound equal to the size the read is Ok. At 99, st_size 100 exceeds the bound and
        // the read answers TooLarge.
        QCOMPARE(OwnFile::readRegular(path, 100).status, OwnFile::Status::Ok);
        QCOMPARE(OwnFile::readRegular(path, 99).status, OwnFile::Status::TooLarge);
    }
};

QTEST_GUILESS_MAIN(OwnFileTest)
#include "ownfile_test.moc"
