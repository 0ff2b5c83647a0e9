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
    // One entry: a cover scaled into the gallery's box is some tens of KiB, so 4 MiB is far
    // above any real one. A larger file (or anything but a regular file) under a key is no
    // cover: a lookup misses without reading it, and such bytes are never stored.
    static constexpr qint64 kMaxEntryBytes = 4 << 20;

    DiskCoverCache(const QString& root, qint64 maxBytes);
    DiskCoverCache(const DiskCoverCache&) = delete;
    DiskCoverCache& operator=(const DiskCoverCache&) = delete;

    // "tomekeep-covers" in the per-user cache folder (depends on the application's names).
    static QString defaultRoot();
    // Lower-case hex SHA-256 of the path's UTF-8 bytes followed by ".jpg".
    static QString keyFor(const QString& path);

    // True only when the cover is a regular file of 1 to kMaxEntryBytes bytes (opened so that
    // nothing can block); `out` is left as it was otherwise. Runs on the GUI thread.
    bool tryGet(const QString& path, QByteArray& out);
    // Stores the bytes as the path's cover, in place of whatever carries its name (an empty
    // folder included), and keeps the folder under the cap. Empty bytes, bytes above
    // kMaxEntryBytes, and any write that does not complete, store nothing.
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
