#pragma once
// The application's own files (settings, error log, cover cache) sit where other programs,
// crashes and users can put anything in their place: a FIFO, a link to /dev/zero, a folder, a
// sparse file of many GiB. These helpers touch only a regular file (a link to one is
// followed), never block on the open, and bound what they read.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QFile;

namespace OwnFile {

enum class Status {
    Ok,          // the whole file is in `bytes`
    Missing,     // nothing carries the name
    NotRegular,  // a FIFO, device, socket or folder
    TooLarge,    // larger than the caller's bound
    Failed,      // any other error (permissions, I/O)
};

struct ReadResult {
    Status status = Status::Failed;
    QByteArray bytes;
    QString error;  // why not, for a log line; empty when Ok
};

// Reads the whole of `path` when it is a regular file of at most `maxBytes`; the memory held
// never exceeds the bound by more than one byte, whatever the file claims or grows to.
ReadResult readRegular(const QString& path, qint64 maxBytes);

// Opens `path` in `file` for appending (read and write when `alsoRead`), creating it when
// missing. Anything but a regular file is refused without blocking, and so is a failed open;
// `error` then says why.
bool openRegularForAppend(QFile& file, const QString& path, bool alsoRead = false,
                          QString* error = nullptr);

// Whether a save may put a new file at `path`: true when nothing is there or a regular file
// is (links followed). A FIFO or device in its place stays untouched; `error` says why.
bool isReplaceable(const QString& path, QString* error = nullptr);

// Puts `bytes` at `path` in one step: they go to a new file beside it, which replaces the old
// one only once every byte is known written (a full disk or a failed flush leaves the old file
// as it was and no new file behind). A link is followed and the file it names replaced: the
// file the next open of `path` reads, each link's text taken in the real folder it stands in
// (a link to a missing file creates that file; into a missing folder, nothing is written).
// Where isReplaceable refuses, the old file is one the running user may not write, or the
// folder takes no new file, nothing is written: an old file is never rewritten in place, so no
// failure can leave it cut. `error` says why not.
bool replaceWhole(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace OwnFile
