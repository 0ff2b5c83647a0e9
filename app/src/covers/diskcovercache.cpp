#include "covers/diskcovercache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <unistd.h>

#include "ownfiles/ownfile.h"

namespace {

// A half-written cover must never sit under a key: Qt decodes a cut JPEG as a whole image
// without complaint, so it would show truncated for good. New covers are written beside the
// final name and renamed into place. The name ends in ".jpg" but is no key, so a leftover
// from a crash is counted and pruned like any old cover.
constexpr auto kPartialTemplate = "partial-XXXXXX.jpg";

// What the running total counts of an entry: regular files only, not links to them.
qint64 countedSize(const QFileInfo& info) {
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
}

struct CachedFile {
    QString path;
    QString name;
    qint64 size = 0;
    qint64 mtimeMs = 0;
};

}  // namespace

DiskCoverCache::DiskCoverCache(const QString& root, qint64 maxBytes)
    : m_root(root), m_maxBytes(maxBytes) {
    QDir().mkpath(m_root);
}

QString DiskCoverCache::defaultRoot() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
           QStringLiteral("/tomekeep-covers");
}

QString DiskCoverCache::keyFor(const QString& path) {
    const QByteArray digest =
        QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest) + QStringLiteral(".jpg");
}

qint64 DiskCoverCache::totalBytes() const {
    QMutexLocker lock(&m_mutex);
    return m_totalBytes;
}

bool DiskCoverCache::tryGet(const QString& path, QByteArray& out) {
    QMutexLocker lock(&m_mutex);
    OwnFile::ReadResult entry =
        OwnFile::readRegular(m_root + QLatin1Char('/') + keyFor(path), kMaxEntryBytes);
    if (entry.status != OwnFile::Status::Ok || entry.bytes.isEmpty()) return false;
    out = std::move(entry.bytes);
    return true;
}

void DiskCoverCache::put(const QString& path, const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxEntryBytes) return;
    QMutexLocker lock(&m_mutex);
    const QString finalPath = m_root + QLatin1Char('/') + keyFor(path);
    const qint64 oldSize = countedSize(QFileInfo(finalPath));

    QTemporaryFile partial(m_root + QLatin1Char('/') + QLatin1String(kPartialTemplate));
    if (!partial.open()) return;
    if (partial.write(bytes) != bytes.size() || !partial.flush()) return;  // removed by partial
    partial.close();
    if (partial.error() != QFileDevice::NoError) return;
    const QByteArray from = QFile::encodeName(partial.fileName());
    const QByteArray to = QFile::encodeName(finalPath);
    if (std::rename(from.constData(), to.constData()) != 0) {
        // A folder under the key is no cover of ours; an empty one makes way, anything in one
        // stays (the cover then lives in memory only).
        if (errno != EISDIR || ::rmdir(to.constData()) != 0 ||
            std::rename(from.constData(), to.constData()) != 0) {
            return;
        }
    }
    partial.setAutoRemove(false);  // its name no longer exists

    if (m_totalBytes == -1) {
        m_totalBytes = enforceCap();
    } else {
        // An entry put there behind the cache's back was never counted: the total may run
        // low until the next full count, but never below nothing.
        m_totalBytes = std::max<qint64>(0, m_totalBytes + bytes.size() - oldSize);
    }
    if (m_totalBytes > m_maxBytes) m_totalBytes = enforceCap();
}

qint64 DiskCoverCache::enforceCap() {
    QDir dir(m_root);
    const QFileInfoList infos =
        dir.entryInfoList({QStringLiteral("*.jpg")},
                          QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot);
    QList<CachedFile> files;
    files.reserve(infos.size());
    qint64 sum = 0;
    for (const QFileInfo& info : infos) {
        CachedFile f{info.absoluteFilePath(), info.fileName(), info.size(),
                     info.lastModified().toMSecsSinceEpoch()};
        sum += f.size;
        files.append(f);
    }
    if (sum <= m_maxBytes) return sum;
    std::sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) {
        // A file too large to be a cover (a sparse file of many GiB, say) is never read: it
        // goes first, whatever its time, rather than taking every real cover with it.
        const bool aCover = a.size <= kMaxEntryBytes;
        const bool bCover = b.size <= kMaxEntryBytes;
        if (aCover != bCover) return aCover;
        if (a.mtimeMs != b.mtimeMs) return a.mtimeMs > b.mtimeMs;
        return a.name < b.name;
    });
    for (auto it = files.crbegin(); it != files.crend() && sum > m_maxBytes; ++it) {
        QFile::remove(it->path);
        // A file that would not go still leaves the count: the next full count corrects it.
        sum -= it->size;
    }
    return sum;
}
