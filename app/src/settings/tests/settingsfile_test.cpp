// The settings file against what can stand in its place, each time as a start meets it (two
// reads and a save, in a child process of its own): nothing blocks, memory stays small, the
// user's bytes survive whole, and the defaults come up. And a save onto a full file system.
#include "settings/appsettings.h"
#include "testing/ownfilekinds.h"
#include "testing/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kValid = R"({
    "LibrarySource": "local",
    "LocalLibraryDir": "/books/Calibre Library",
    "ThemePreference": 2
})";

constexpr int kChildWaitMs = 15000;
// The unprivileged owner of a settings folder, for a start that root's rights must not help.
constexpr uid_t kOwner = 65534;
// A start reads a few KiB; today's Qt process needs some tens of MiB in all.
constexpr qint64 kPeakKib = 256 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What stands at a path, to tell whether it was left alone.
struct Stamp {
    bool exists = false;
    mode_t mode = 0;
    ino_t inode = 0;
    qint64 size = 0;
};

Stamp lstamp(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return {true, st.st_mode, st.st_ino, st.st_size};
}

bool sameThing(const Stamp& a, const Stamp& b) {
    return a.exists && b.exists && a.mode == b.mode && a.inode == b.inode && a.size == b.size;
}

// Puts the named kind of thing at `path`: a settings text by name ("valid", "trailing comma",
// "cut", "link to valid") or any kind plantOwnFileKind knows. `bytes` are the ones a user
// would want back (empty for what holds none).
bool plant(const QString& kind, const QString& path, QByteArray& bytes) {
    if (kind == "link to valid")
        return plantOwnFileKind("link to regular", path) && writeAll(path + ".target", kValid);
    if (kind == "valid") bytes = kValid;
    if (kind == "trailing comma") bytes = QByteArray(kValid).replace("2\n}", "2,\n}");
    if (kind == "cut") bytes = kValid.left(kValid.size() / 2);
    if (!bytes.isEmpty()) return writeAll(path, bytes);
    if (kind == "garbage") bytes = ownFileGarbage();
    return plantOwnFileKind(kind, path);
}

}  // namespace

class SettingsFileTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void kinds_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("loaded");  // the file's values come up
        QTest::addColumn<bool>("aside");   // kept whole as settings.json.bad
        QTest::addColumn<bool>("saved");   // the start's save replaced it
        QTest::addColumn<int>("lines");    // "settings" lines of the first start
        for (const char* kind : {"fifo", "link to /dev/zero", "link to /dev/urandom", "folder"})
            QTest::newRow(kind) << kind << false << false << false << 2;
        for (const char* kind : {"huge sparse", "garbage", "trailing comma", "cut"})
            QTest::newRow(kind) << kind << false << true << true << 1;
        QTest::newRow("valid") << "valid" << true << false << true << 0;
        QTest::newRow("link to valid") << "link to valid" << true << false << true << 0;
        QTest::newRow("missing") << "missing" << false << false << true << 0;
    }

    // Two starts in a row, each a process of its own.
    void kinds() {
        QFETCH(QString, kind);
        QFETCH(bool, loaded);
        QFETCH(bool, aside);
        QFETCH(bool, saved);
        QFETCH(int, lines);
        const QString appData =
            m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace('/', '_'));
        const QString path = appData + "/com.orvane.Tomekeep/settings.json";
        const QString asidePath = path + ".bad";
        QByteArray bytes;
        QVERIFY(plant(kind, path, bytes));
        const Stamp planted = lstamp(path);

        const QJsonObject first = start(appData);
        QVERIFY(!first.isEmpty());
        QCOMPARE(first.value("source").toString(), loaded ? QString("local") : QString("smb"));
        QCOMPARE(first.value("saved").toBool(), saved);
        QVERIFY2(first.value("peak_kib").toInteger() < kPeakKib,
                 qPrintable(QString::number(first.value("peak_kib").toInteger())));
        const QJsonArray reports = first.value("reports").toArray();
        QCOMPARE(reports.size(), lines);
        for (const QJsonValue& line : reports) {
            QCOMPARE(line[0].toString(), QString("settings"));
            QVERIFY2(line[1].toString().contains(path), qPrintable(line[1].toString()));
        }
        if (aside) {
            QVERIFY2(reports[0][1].toString().contains("kept as " + asidePath),
                     qPrintable(reports[0][1].toString()));
            QVERIFY(sameThing(lstamp(asidePath), planted));
            if (!bytes.isEmpty()) QCOMPARE(readAll(asidePath), bytes);
        } else {
            QVERIFY(!QFileInfo::exists(asidePath));
        }
        if (saved) {
            QVERIFY(QJsonDocument::fromJson(readAll(path)).isObject());
            // A link stays the user's: the file it names is replaced.
            QCOMPARE(QFileInfo(path).isSymLink(), kind == "link to valid");
        } else {
            QVERIFY(sameThing(lstamp(path), planted));
            QVERIFY2(first.value("error").toString().startsWith("settings.json is "),
                     qPrintable(first.value("error").toString()));
            QVERIFY2(reports[1][1].toString().startsWith("could not save the settings to "),
                     qPrintable(reports[1][1].toString()));
        }
        QCOMPARE(QDir(QFileInfo(path).absolutePath())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                     .filter(".new-"),
                 QStringList());

        // The next start: a later good save leaves the kept copy as it was.
        const Stamp kept = lstamp(asidePath);
        const QJsonObject second = start(appData);
        QCOMPARE(second.value("source").toString(), loaded ? QString("local") : QString("smb"));
        QCOMPARE(second.value("saved").toBool(), saved);
        if (aside) {
            QCOMPARE(second.value("reports").toArray(), QJsonArray());
            QVERIFY(sameThing(lstamp(asidePath), kept));
            if (!bytes.isEmpty()) QCOMPARE(readAll(asidePath), bytes);
        }
    }

    // The folder reached through a link, and settings.json a link to ../shared/settings.json:
    // the save lands where the next start reads, not where the link's text alone leads.
    void saveThroughLinks() {
        const QString root = m_dir.filePath("links");
        const QString shared = root + "/real/shared/settings.json";
        QVERIFY(writeAll(shared, "{\"old\":1}"));
        QVERIFY(QDir().mkpath(root + "/real/own"));
        QVERIFY(QDir().mkpath(root + "/appdata/shared"));
        QVERIFY(QFile::link(root + "/real/own", root + "/appdata/com.orvane.Tomekeep"));
        QCOMPARE(::symlink("../shared/settings.json",
                           QFile::encodeName(root + "/real/own/settings.json").constData()),
                 0);
        qputenv("APPDATA", QFile::encodeName(root + "/appdata"));

        AppSettings s = AppSettings::load();
        s.browseMode = 2;
        QString error;
        QVERIFY2(AppSettings::save(s, &error), qPrintable(error));
        QCOMPARE(AppSettings::load().browseMode, 2);
        QCOMPARE(QJsonDocument::fromJson(readAll(shared)).object().value("BrowseMode"),
                 QJsonValue(2));
        QVERIFY(QFileInfo(AppSettings::settingsPath()).isSymLink());
        QCOMPARE(QDir(root + "/appdata/shared")
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    // A file its owner made read-only stays as it is: the save answers no. Root may write any
    // file, so a start from a test run as root runs as an unprivileged owner of the folder.
    void readOnlyFile_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("saved");
        QTest::newRow("read-only") << 0444 << false;
        QTest::newRow("writable") << 0644 << true;
    }

    void readOnlyFile() {
        QFETCH(int, mode);
        QFETCH(bool, saved);
        const bool root = ::geteuid() == 0;
        const QString appData = m_dir.filePath(QStringLiteral("owner-") + QTest::currentDataTag());
        const QString folder = appData + "/com.orvane.Tomekeep";
        const QString path = folder + "/settings.json";
        QVERIFY(writeAll(path, kValid));
        if (root) {
            QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
            for (const QString& p : {appData, folder, path})
                QCOMPARE(::chown(QFile::encodeName(p).constData(), kOwner, kOwner), 0);
        }
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
        const Stamp before = lstamp(path);

        const QJsonObject out = start(appData, root ? kOwner : uid_t(-1));
        QVERIFY(!out.isEmpty());
        QCOMPARE(out.value("source").toString(), QString("local"));
        QCOMPARE(out.value("saved").toBool(), saved);
        QCOMPARE(sameThing(lstamp(path), before), !saved);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"settings.json"});
        if (saved) return;
        QCOMPARE(out.value("error").toString(), QString::fromLocal8Bit(std::strerror(EACCES)));
        QCOMPARE(readAll(path), kValid);
    }

    // A settings folder on a 64 KiB tmpfs, filled up: the save fails and the old file stays
    // whole; an unreadable file is still kept aside, which takes no space.
    void fullFileSystem() {
        if (qEnvironmentVariableIsEmpty("TEST_PEERS") || ::geteuid() != 0)
            QSKIP("needs the private mount namespace of with-test-peers.sh");
        const QString appData = m_dir.filePath("full");
        const QString folder = appData + "/com.orvane.Tomekeep";
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(QProcess::execute(
                     "mount", {"-t", "tmpfs", "-o", "size=64k,mode=0755", "tomekeep-full", folder}),
                 0);
        const auto unmount = qScopeGuard([&] { QProcess::execute("umount", {folder}); });
        qputenv("APPDATA", appData.toUtf8());
        const QString path = AppSettings::settingsPath();
        QCOMPARE(path, folder + "/settings.json");
        QVERIFY(writeAll(path, kValid));
        QVERIFY(fill(folder + "/filler"));

        AppSettings s = AppSettings::load();
        QCOMPARE(s.localLibraryDir, QString("/books/Calibre Library"));
        s.browseMode = 2;
        QString error;
        QVERIFY(!AppSettings::save(s, &error));
        QCOMPARE(error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
        QCOMPARE(readAll(path), kValid);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"filler", "settings.json"}));

        // A typo on a full disk: kept aside all the same, and never written over.
        const QByteArray typo = QByteArray(kValid).replace("2\n}", "2,\n}");
        QVERIFY(QFile::remove(folder + "/filler"));
        QVERIFY(writeAll(path, typo));
        QVERIFY(fill(folder + "/filler"));
        QCOMPARE(AppSettings::load().localLibraryDir, QString());
        QVERIFY(!AppSettings::save(AppSettings()));
        QCOMPARE(readAll(AppSettings::asidePath()), typo);
        QVERIFY(!QFile::exists(path));

        // Room again: the save goes through.
        QVERIFY(QFile::remove(folder + "/filler"));
        QVERIFY(AppSettings::save(s));
        QCOMPARE(AppSettings::load().browseMode, 2);
        QCOMPARE(readAll(AppSettings::asidePath()), typo);
    }

private:
    // Writes until the file system has no room left.
    static bool fill(const QString& path) {
        QFile filler(path);
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        QFile probe(path + "-probe");
        probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        const bool full = probe.write("x") != 1;
        probe.remove();
        return full;
    }

    // One start in a child (as user `uid` unless -1); a child that blocks or breaks gives an
    // empty object.
    static QJsonObject start(const QString& appData, uid_t uid = uid_t(-1)) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", appData);
        p.setProcessEnvironment(env);
        // Without a sanitizer, a runaway read ends at 2 GiB instead of taking the machine.
        p.setChildProcessModifier([uid] {
            if (uid != uid_t(-1) &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(127);
            if (kSanitized) return;
            const rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
            ::setrlimit(RLIMIT_AS, &limit);
        });
        p.start(QStringLiteral(TOMEKEEP_SETTINGS_CHILD), {"start"});
        if (!p.waitForFinished(kChildWaitMs)) {
            qWarning("the start blocked");
            p.kill();
            p.waitForFinished();
            return {};
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning() << "the start failed" << p.exitCode() << p.readAllStandardError();
            return {};
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }
};

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    QCoreApplication app(argc, argv);
    SettingsFileTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "settingsfile_test.moc"
