// trace() in a process of its own: its counter starts at 0 here. Cases run in order and
// each call counts toward the 2000 whether it writes or not.
#include "errorlog/trace.h"
#include "testing/ownfilekinds.h"
#include "testing/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

}  // namespace

// Qt Test runs these slots in declaration order, so m_calls grows from case to case and the
// counting case relies on every earlier case above it.
class TraceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every folder the cases use lives under m_dir, which is made before any case changes TMPDIR.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void missingTempFolderWritesNothing() {
        const QString missing = m_dir.filePath(QStringLiteral("missing"));
        qputenv("TMPDIR", missing.toUtf8());
        QCOMPARE(QDir::tempPath(), QString());  // what makes "/qt-sort.txt" a danger
        trace(QStringLiteral("lost"));
        ++m_calls;
        // trace never creates the folder it is told to use.
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/qt-sort.txt")));
    }

    void unwritableTempFolderIsSilent() {
        // Creating a file under /proc fails, and trace must return without any error showing.
        qputenv("TMPDIR", "/proc");  // not even root may create files there
        trace(QStringLiteral("lost"));
        ++m_calls;
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/qt-sort.txt")));
    }

    void plantedLinkIsNotFollowed() {
        const QString folder = m_dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(folder));
        const QString target = m_dir.filePath(QStringLiteral("victim"));
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("keep\n");
        victim.close();
        // A symlink planted at the trace file's name; O_NOFOLLOW makes the open fail, so the
        // target keeps its one line.
        QVERIFY(QFile::link(target, folder + QStringLiteral("/qt-sort.txt")));
        qputenv("TMPDIR", folder.toUtf8());
        trace(QStringLiteral("lost"));
        ++m_calls;
        QCOMPARE(readAll(target), QByteArray("keep\n"));
        QVERIFY(QFileInfo(folder + QStringLiteral("/qt-sort.txt")).isSymLink());
    }

    void foreignFileIsLeftAlone() {
        const QString folder = m_dir.filePath(QStringLiteral("foreign"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/qt-sort.txt");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("theirs\n");
        f.close();
        // Only root can give the file to another user; run as anyone else the file stays our own,
        // trace may append to it, and its contents are not checked.
        if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser), 0);
        qputenv("TMPDIR", folder.toUtf8());
        trace(QStringLiteral("lost"));
        ++m_calls;
        if (::geteuid() == 0) QCOMPARE(readAll(path), QByteArray("theirs\n"));

        QVERIFY(QFile::remove(path));
        // Opening a folder for writing fails, so trace leaves it in place.
        QVERIFY(QDir().mkpath(path));  // a folder in its place
        trace(QStringLiteral("lost"));
        ++m_calls;
        QVERIFY(QFileInfo(path).isDir());
    }

    void plantedFifoDoesNotBlock() {
        const QString folder = m_dir.filePath(QStringLiteral("fifo"));
        const QString path = folder + QStringLiteral("/qt-sort.txt");
        QVERIFY(plantOwnFileKind(QStringLiteral("fifo"), path));
        qputenv("TMPDIR", folder.toUtf8());
        trace(QStringLiteral("lost"));
        ++m_calls;
        // Opening a FIFO write-only with O_NONBLOCK returns at once instead of waiting for a
        // reader, and it is never treated as a regular file.
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
    }

    void firstTwoThousandLinesOnly() {
        const QString folder = m_dir.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/qt-sort.txt");
        {
            QFile earlier(path);  // an earlier run's lines are kept
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier run\n");
        }
        // The earlier file gets the owner-only bits that trace gives a file it creates.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        qputenv("TMPDIR", folder.toUtf8());
        // Starting at m_calls makes this process's calls reach exactly kTraceLineLimit + 5,
        // counting the 6 calls made by the earlier cases.
        for (int i = m_calls; i < kTraceLineLimit + 5; ++i)
            trace(QStringLiteral("load start gen=%1 kind=root").arg(i));

        const QList<QByteArray> lines = readAll(path).split('\n');
        QCOMPARE(lines.first(), QByteArray("earlier run"));
        QCOMPARE(lines.last(), QByteArray());  // ends with a line feed
        const int written = kTraceLineLimit - m_calls;
        // With m_calls at 6, calls 6 to 1999 write, so written is 1994 and the split gives the
        // earlier line, 1994 trace lines and the empty piece after the last line feed: 1996.
        QCOMPARE(lines.size(), 1 + written + 1);
        const QRegularExpression format(
            QStringLiteral(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} load start gen=(\d+) kind=root$)"));
        const auto firstMatch = format.match(QString::fromUtf8(lines[1]));
        QVERIFY2(firstMatch.hasMatch(), lines[1].constData());
        QCOMPARE(firstMatch.captured(1).toInt(), m_calls);
        QCOMPARE(format.match(QString::fromUtf8(lines[written])).captured(1).toInt(),
                 kTraceLineLimit - 1);

        // Past the limit not even a missing file is made again.
        QVERIFY(QFile::remove(path));
        // The counter is already past the limit, so trace returns before opening and O_CREAT never
        // runs.
        trace(QStringLiteral("after the limit"));
        QVERIFY(!QFileInfo::exists(path));
    }

    void newFileIsPrivate() {
        // A new process counts from 0 again; its first line makes a file only we may read.
        QProcess child;
        const QString folder = m_dir.filePath(QStringLiteral("fresh"));
        QVERIFY(QDir().mkpath(folder));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), folder);
        child.setProcessEnvironment(env);
        // The child runs the --one-line branch of main with a fresh counter, so its single call
        // writes.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one-line")});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QFileInfo made(folder + QStringLiteral("/qt-sort.txt"));
        QVERIFY(made.exists());
        // 0x7777 keeps the read, write and execute flags of owner, user, group and other; for a
        // file of the current user Qt reports the user flags as the owner ones, so mode 0600 shows
        // as these four.
        QCOMPARE(int(made.permissions() & 0x7777),
                 int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser));
        QVERIFY(readAll(made.filePath()).endsWith(" one line\n"));
    }

private:
    QTemporaryDir m_dir;
    // Counts this process's trace calls so far, so the counting case knows how many of the limit
    // are used up.
    int m_calls = 0;
};

int main(int argc, char** argv) {
    // Handled before QCoreApplication exists; trace needs only QDir::tempPath and the environment.
    if (argc == 2 && qstrcmp(argv[1], "--one-line") == 0) {
        trace(QStringLiteral("one line"));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TraceTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "trace_test.moc"
