#pragma once
// What can take the place of one of the application's own files (settings, error log, cover
// cache entries): each kind planted at a path by name, for tables of cases.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>

#include "testing/testfiles.h"

// Far larger than any bound a reader of an own file keeps; sparse, so it costs no disk.
inline constexpr qint64 kHugeSparseBytes = 100LL << 30;

// Bytes that are no image, no text and no JSON.
inline QByteArray ownFileGarbage() { return QByteArray("\x00\xff\x13garbage\xfe", 11); }

// Puts the named kind of thing at `path` ("missing" puts nothing); false when it could not.
inline bool plantOwnFileKind(const QString& kind, const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (kind == "missing") return true;
    if (kind == "regular") return writeAll(path, "{\"a\":1}");
    if (kind == "empty") return writeAll(path, {});
    if (kind == "garbage") return writeAll(path, ownFileGarbage());
    if (kind == "link to regular")
        return writeAll(path + ".target", "hello") && QFile::link(path + ".target", path);
    if (kind == "fifo") return ::mkfifo(native.constData(), 0644) == 0;
    if (kind == "link to /dev/zero" || kind == "link to /dev/urandom")
        return QFile::link(kind.mid(QStringLiteral("link to ").size()), path);
    if (kind == "folder") return ::mkdir(native.constData(), 0755) == 0;
    if (kind == "huge sparse") {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.resize(kHugeSparseBytes);
    }
    return false;
}
