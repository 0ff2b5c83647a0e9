// The front end's cover folder: keys, lookups, atomic stores, the running total and pruning.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "covers/diskcovercache.h"
#include "testing/ownfilekinds.h"
#include "testing/peakmemory.h"

namespace {

void writeFile(const QString& path, qint64 size, qint64 ageSecs) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    f.close();
    QVERIFY(f.open(QIODevice::ReadWrite));
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000 - ageSecs);
    QVERIFY(f.setFileTime(t, QFileDevice::FileModificationTime));
}

QStringList names(const QString& dir) {
    QStringList n =
        QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden);
    n.sort();
    return n;
}

}  // namespace

class DiskCoverCacheTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keysAreDigestsOfExactPaths() {
        const QString path = QStringLiteral("smb://nas/books/Ann/Été (3)");
        const QString key = DiskCoverCache::keyFor(path);
        QCOMPARE(key,
                 QString::fromLatin1(
                     QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex()) +
                     ".jpg");
        QCOMPARE(key.size(), 68);
        QCOMPARE(key, key.toLower());
        QVERIFY(DiskCoverCache::keyFor("/lib/A/b") != DiskCoverCache::keyFor("/lib/a/b"));
    }

    void lookupsAndStores() {
        QTemporaryDir tmp;
        DiskCoverCache cache(tmp.path() + "/sub/covers", 1 << 20);
        QVERIFY(QDir(cache.root()).exists());  // made with its parents
        QByteArray out = "untouched";
        QVERIFY(!cache.tryGet("/lib/x", out));
        QCOMPARE(out, QByteArray("untouched"));

        // An empty file counts as absent.
        QFile empty(cache.root() + "/" + DiskCoverCache::keyFor("/lib/empty"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QVERIFY(!cache.tryGet("/lib/empty", out));

        cache.put("/lib/x", QByteArray());  // ignored, and nothing is counted yet
        QCOMPARE(cache.totalBytes(), -1);
        cache.put("/lib/x", QByteArray(100, 'a'));
        QVERIFY(cache.tryGet("/lib/x", out));
        QCOMPARE(out, QByteArray(100, 'a'));
        QCOMPARE(cache.totalBytes(), 100);
        // Replacing a file moves the total by the difference only.
        cache.put("/lib/x", QByteArray(40, 'b'));
        QCOMPARE(cache.totalBytes(), 40);
        QVERIFY(cache.tryGet("/lib/x", out));
        QCOMPARE(out, QByteArray(40, 'b'));
        cache.put("/lib/X", QByteArray(7, 'c'));
        QCOMPARE(cache.totalBytes(), 47);
        // No temporary file is left behind.
        QCOMPARE(names(cache.root()).size(), 3);
    }

    // The first store of a process counts the folder (its own file included) and prunes it:
    // newest first, equal times in name order, removed from the oldest end; other names,
    // other case of ".jpg", and folders are handled as the cache's own rules say.
    void firstStorePrunesAnOverfullFolder() {
        QTemporaryDir tmp;
        const QString root = tmp.path();
        writeFile(root + "/old.jpg", 300, 500);
        writeFile(root + "/tie-b.jpg", 300, 100);
        writeFile(root + "/tie-a.jpg", 300, 100);
        writeFile(root + "/UPPER.JPG", 300, 50);
        writeFile(root + "/foreign.png", 5000, 900);
        writeFile(root + "/notes.txt", 5000, 900);
        QVERIFY(QDir(root).mkdir("dir.jpg"));
        writeFile(root + "/new.jpg", 300, 10);

        DiskCoverCache cache(root, 1000);
        QByteArray out;
        QVERIFY(cache.tryGet("ignored", out) == false);
        QCOMPARE(cache.totalBytes(), -1);  // reading never counts
        QCOMPARE(names(root).size(), 8);

        cache.put("/lib/fresh", QByteArray(100, 'n'));
        // 5 x 300 + 100 = 1600 > 1000: old.jpg, then tie-b.jpg (after tie-a in name order) go.
        QCOMPARE(cache.totalBytes(), 1000);
        const QStringList left = names(root);
        QVERIFY(!left.contains("old.jpg"));
        QVERIFY(!left.contains("tie-b.jpg"));
        QVERIFY(left.contains("tie-a.jpg"));
        QVERIFY(left.contains("UPPER.JPG"));
        QVERIFY(left.contains("foreign.png"));
        QVERIFY(left.contains("notes.txt"));
        QVERIFY(left.contains("dir.jpg"));
        QVERIFY(left.contains(DiskCoverCache::keyFor("/lib/fresh")));

        // Passing the cap again prunes from the oldest: 1400 -> tie-a, UPPER.JPG -> 800.
        cache.put("/lib/more", QByteArray(400, 'm'));
        QCOMPARE(cache.totalBytes(), 800);
        QVERIFY(cache.tryGet("/lib/more", out));
        QVERIFY(!names(root).contains("tie-a.jpg"));
        QVERIFY(!names(root).contains("UPPER.JPG"));
        QVERIFY(names(root).contains("new.jpg"));
    }

    // Whatever carries a cover's name, a lookup answers at once (a FIFO never blocks it), holds
    // no more than one entry's bound in memory, and the next store puts a cover in its place.
    void damagedEntries_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("found");  // what the lookup answers; empty: a miss
        QTest::newRow("fifo") << "fifo" << QByteArray();
        QTest::newRow("link to /dev/zero") << "link to /dev/zero" << QByteArray();
        QTest::newRow("huge sparse") << "huge sparse" << QByteArray();
        QTest::newRow("past the entry bound") << "past the entry bound" << QByteArray();
        QTest::newRow("folder") << "folder" << QByteArray();
        QTest::newRow("empty") << "empty" << QByteArray();
        // Not an image, but a regular file of sensible size: handed over, and the store's
        // decoding turns it into a fetch.
        QTest::newRow("garbage") << "garbage" << ownFileGarbage();
    }

    void damagedEntries() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, found);
        QTemporaryDir tmp;
        DiskCoverCache cache(tmp.path(), 1 << 20);
        const QString entry = cache.root() + "/" + DiskCoverCache::keyFor("/lib/x");
        if (kind == "past the entry bound") {
            QFile f(entry);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(DiskCoverCache::kMaxEntryBytes + 1));
        } else {
            QVERIFY(plantOwnFileKind(kind, entry));
        }

        const qint64 peakBefore = peakResidentKib() * 1024;
        QByteArray out = "untouched";
        QCOMPARE(cache.tryGet("/lib/x", out), !found.isEmpty());
        QCOMPARE(out, found.isEmpty() ? QByteArray("untouched") : found);
        QVERIFY(peakResidentKib() * 1024 - peakBefore <= 2 * DiskCoverCache::kMaxEntryBytes);

        const QByteArray cover(300, 'c');
        cache.put("/lib/x", cover);
        QVERIFY(cache.tryGet("/lib/x", out));
        QCOMPARE(out, cover);
        const QFileInfo replaced(entry);
        QVERIFY(replaced.isFile() && !replaced.isSymLink());
        QCOMPARE(cache.totalBytes(), qint64(cover.size()));
    }

    // A folder that holds things other than covers under cover names: only regular files
    // count, and one too large to be a cover goes before any real cover, however new it is.
    void pruningPassesOverNonCovers() {
        QTemporaryDir tmp;
        const QString root = tmp.path();
        writeFile(root + "/a.jpg", 300, 300);
        writeFile(root + "/b.jpg", 300, 200);
        writeFile(root + "/c.jpg", 300, 100);
        QVERIFY(plantOwnFileKind("huge sparse", root + "/sparse.jpg"));  // the newest file
        QVERIFY(plantOwnFileKind("fifo", root + "/fifo.jpg"));
        QVERIFY(plantOwnFileKind("link to /dev/zero", root + "/zero.jpg"));
        QVERIFY(plantOwnFileKind("folder", root + "/folder.jpg"));

        DiskCoverCache cache(root, 1000);
        cache.put("/lib/fresh", QByteArray(100, 'n'));
        QCOMPARE(cache.totalBytes(), 1000);
        const QStringList left = names(root);
        QVERIFY2(!left.contains("sparse.jpg"), qPrintable(left.join(' ')));
        for (const char* kept : {"a.jpg", "b.jpg", "c.jpg", "fifo.jpg", "zero.jpg", "folder.jpg"})
            QVERIFY2(left.contains(kept), kept);
        QVERIFY(left.contains(DiskCoverCache::keyFor("/lib/fresh")));
    }

    // A cover no lookup would take is not written at all.
    void oversizedCoverIsNotStored() {
        QTemporaryDir tmp;
        DiskCoverCache cache(tmp.path(), 64 << 20);
        cache.put("/lib/big", QByteArray(DiskCoverCache::kMaxEntryBytes + 1, 'b'));
        QCOMPARE(names(tmp.path()), QStringList());
        cache.put("/lib/big", QByteArray(DiskCoverCache::kMaxEntryBytes, 'b'));
        QByteArray out;
        QVERIFY(cache.tryGet("/lib/big", out));
        QCOMPARE(qint64(out.size()), DiskCoverCache::kMaxEntryBytes);
    }

    void unusableFolderStoresNothing() {
        QTemporaryDir tmp;
        const QString file = tmp.path() + "/plain-file";
        writeFile(file, 1, 0);
        DiskCoverCache cache(file + "/covers", 1000);  // its folder cannot exist
        cache.put("/lib/x", QByteArray(10, 'a'));
        QByteArray out;
        QVERIFY(!cache.tryGet("/lib/x", out));
        QCOMPARE(cache.totalBytes(), -1);
    }

    // A store that does not fit leaves neither a cut cover nor a partial file.
    void fullDiskLeavesNoCutFile() {
        if (qEnvironmentVariableIsEmpty("TEST_PEERS") || geteuid() != 0) {
            QSKIP("needs the private mount namespace of with-test-peers.sh");
        }
        QTemporaryDir tmp;
        const QString root = tmp.path() + "/small";
        QVERIFY(QDir().mkpath(root));
        QCOMPARE(
            QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tomekeep-full", root}),
            0);
        {
            DiskCoverCache cache(root, 1 << 20);
            cache.put("/lib/a", QByteArray(16 * 1024, 'a'));
            QByteArray out;
            QVERIFY(cache.tryGet("/lib/a", out));
            cache.put("/lib/a", QByteArray(200 * 1024, 'b'));  // replacing: the old one stays
            cache.put("/lib/big", QByteArray(200 * 1024, 'c'));
            QVERIFY(cache.tryGet("/lib/a", out));
            QCOMPARE(out, QByteArray(16 * 1024, 'a'));
            QVERIFY(!cache.tryGet("/lib/big", out));
            QCOMPARE(names(root), QStringList{DiskCoverCache::keyFor("/lib/a")});
        }
        QProcess::execute("umount", {root});
    }
};

QTEST_GUILESS_MAIN(DiskCoverCacheTest)
#include "diskcovercache_test.moc"
