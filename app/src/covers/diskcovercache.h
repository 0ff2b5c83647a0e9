#pragma once
// The front end's own cover cache on disk: what the core returned for the gallery's cover box,
// one file per book, named by the SHA-256 of the book path. Shared between the GUI thread
// (lookups) and the cover tasks on the pool (stores); every access holds one lock.

#include <QByteArray>
#include <QMutex>
#include <QString>

class DiskCoverCache {
public:
    // 256 MiB: about a thousand covers at the gallery's box, far more than a screenful.
    static constexpr qint64 kDefaultMaxBytes = 268435456;

    DiskCoverCache(const QString& root, qint64 maxBytes);
    DiskCoverCache(const DiskCoverCache&) = delete;
    DiskCoverCache& operator=(const DiskCoverCache&) = delete;

    // "tomekeep-covers" in the per-user cache folder (depends on the application's names).
    static QString defaultRoot();
    // Lower-case hex SHA-256 of the path's UTF-8 bytes followed by ".jpg".
    static QString keyFor(const QString& path);

    // True only when the cover file opened and holds at least one byte; `out` is left as it
    // was when the file cannot be opened.
    bool tryGet(const QString& path, QByteArray& out);
    // Stores the bytes as the path's cover and keeps the folder under the cap. Empty bytes,
    // and any write that does not complete, store nothing.
    void put(const QString& path, const QByteArray& bytes);

    QString root() const { return m_root; }
    qint64 maxBytes() const { return m_maxBytes; }
    // The running total; -1 until the first store of the process has counted the folder.
    qint64 totalBytes() const;

private:
    qint64 enforceCap();

    QString m_root;
    qint64 m_maxBytes;
    mutable QMutex m_mutex;
    qint64 m_totalBytes = -1;
};
