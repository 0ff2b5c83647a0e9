#pragma once
// What the store's device tests share: a scratch user, a generated library with two
// 5,000,000-byte EPUBs (local, and on the test share when the peers run), the stand-in
// Kobo's files, and a recorder of the store's device signals.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "store/tomekeepstore.h"
#include "testing/testfiles.h"

namespace kobotest {

inline constexpr qint64 kEpubBytes = 5000000;

inline bool peers() { return qEnvironmentVariableIsSet("TEST_PEERS"); }

// HOME, APPDATA and the XDG folders inside `root`, before anything reads them.
inline void scratchUser(const QString& root) {
    for (const char* var :
         {"HOME", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        const QString dir = root + QLatin1Char('/') + QLatin1String(var);
        QDir().mkpath(dir);
        qputenv(var, dir.toUtf8());
    }
    qunsetenv("SSH_AUTH_SOCK");
}

// Writes a library with the books "Sync Me" (id 1) and "Second Copy" (id 2), each EPUB
// replaced by kEpubBytes bytes of its own, and "Unrelated" (id 3). Returns "" or the fault.
inline QString makeLibrary(const QString& dir) {
    const QString description = dir + QStringLiteral(".json");
    writeAll(description, R"({"books": [
      {"id": 1, "title": "Sync Me", "authors": ["Ann Writer"], "formats": [{"format": "EPUB"}]},
      {"id": 2, "title": "Second Copy", "authors": ["Bo Writer"], "formats": [{"format": "EPUB"}]},
      {"id": 3, "title": "Unrelated", "authors": ["Cy Writer"], "formats": [{"format": "EPUB"}]}]})");
    QProcess make;
    make.start(QStringLiteral(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library"),
               {description, dir});
    if (!make.waitForFinished(60000) || make.exitCode() != 0) {
        return QString::fromUtf8(make.readAllStandardError());
    }
    for (const char* title : {"Sync Me", "Second Copy"}) {
        QDirIterator it(dir, {QStringLiteral("%1*.epub").arg(QLatin1String(title))}, QDir::Files,
                        QDirIterator::Subdirectories);
        if (!it.hasNext()) return QStringLiteral("no EPUB for %1").arg(QLatin1String(title));
        QByteArray bytes(kEpubBytes, Qt::Uninitialized);
        QRandomGenerator gen(qHash(QLatin1String(title)));
        for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4) {
            const quint32 v = gen.generate();
            memcpy(bytes.data() + i, &v, 4);
        }
        if (!writeAll(it.next(), bytes)) return QStringLiteral("cannot write the EPUB");
    }
    QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("a+rX"), dir});
    return QString();
}

inline QByteArray epubSha(const QString& libraryDir, const QString& title) {
    QDirIterator it(libraryDir, {title + QStringLiteral("*.epub")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? QCryptographicHash::hash(readAll(it.next()), QCryptographicHash::Sha256)
                        : QByteArray();
}

// The stand-in device's files, seen from this side.
inline QString onboard(const QString& devicePath = QString()) {
    const QString root = qEnvironmentVariable("TEST_KOBO_ONBOARD");
    if (devicePath.isEmpty()) return root;
    return root + devicePath.mid(QStringLiteral("/mnt/onboard").size());
}
inline QString launchesLog() { return onboard() + QStringLiteral("/.adds/koreader/launches.log"); }

// A few books of other titles on the device for the time of a test, so its listing is
// not empty.
class UnrelatedBooks {
public:
    UnrelatedBooks() {
        for (const QString& file : files()) {
            QDir().mkpath(QFileInfo(file).path());
            writeAll(file, QByteArrayLiteral("PK not a book the library has"));
        }
    }
    ~UnrelatedBooks() {
        for (const QString& file : files()) {
            QFile::remove(file);
            QDir().rmdir(QFileInfo(file).path());
        }
    }

private:
    static QStringList files() {
        return {onboard() + QStringLiteral("/Other Shelf/Quiet Harbour - Lena Holm.epub"),
                onboard() + QStringLiteral("/Other Shelf/The Glass Orchard - Mo Reyes.kepub.epub"),
                onboard() + QStringLiteral("/Winter Roads - Ida Berg.epub")};
    }
};

// Settings for the stand-in device and a library folder.
inline AppSettings deviceSettings(AppSettings s, const QString& ip, const QString& libraryDir) {
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = libraryDir;
    s.koboIp = ip;
    s.koboIps = {ip};
    s.setKoboPassword(ip, qEnvironmentVariable("TEST_KOBO_PASS"));
    return s;
}

// The store's device signals in arrival order, one line each.
class Recorder : public QObject {
public:
    explicit Recorder(TomekeepStore* store) {
        connect(store, &TomekeepStore::statusChanged, this,
                [this](const QString& text, bool kobo, bool ok) {
                    statuses << text;
                    events << QStringLiteral("status %1%2 %3")
                                  .arg(kobo ? "k" : "-", ok ? "+" : "-", text);
                    if (!kobo) nonDevice << text;
                });
        connect(store, &TomekeepStore::koboResolved, this, [this](const QJsonObject& r) {
            resolutions << r;
            events
                << QStringLiteral("resolved %1").arg(r.value(QStringLiteral("status")).toString());
        });
        connect(store, &TomekeepStore::koboOutcome, this, [this](const QJsonObject& o) {
            outcomes << o;
            events
                << QStringLiteral("outcome %1").arg(o.value(QStringLiteral("status")).toString());
        });
        connect(store, &TomekeepStore::koboProgress, this,
                [this](const QString& title, qlonglong done, qlonglong total) {
                    progress << std::make_tuple(title, done, total);
                });
        connect(store, &TomekeepStore::handoffOffer, this, [this](const QString& ip) {
            offers << ip;
            events << QStringLiteral("offer %1").arg(ip);
        });
    }
    QStringList statuses, events, nonDevice, offers;
    QList<QJsonObject> resolutions, outcomes;
    QList<std::tuple<QString, qlonglong, qlonglong>> progress;
};

}  // namespace kobotest
