#include "covers/diskcovercache.h"

#include <algorithm>
#include <cstdio>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {

// A half-written cover must never sit under a key: Qt decodes a cut JPEG as a whole image
// without complaint, so it would show truncated for good. New covers are written beside the
// final name and renamed into place. The name ends in ".jpg" but is no key, so a leftover
// from a crash is counted and pruned like any old cover.
constexpr auto kPartialTemplate = "partial-XXXXXX.jpg";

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
    QFile file(m_root + QLatin1Char('/') + keyFor(path));
    if (!file.open(QIODevice::ReadOnly)) return false;
    out = file.readAll();
    return !out.isEmpty();
}

void DiskCoverCache::put(const QString& path, const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    QMutexLocker lock(&m_mutex);
    const QString finalPath = m_root + QLatin1Char('/') + keyFor(path);
    const QFileInfo existing(finalPath);
    const qint64 oldSize = existing.isFile() ? existing.size() : 0;

    QTemporaryFile partial(m_root + QLatin1Char('/') + QLatin1String(kPartialTemplate));
    if (!partial.open()) return;
    if (partial.write(bytes) != bytes.size() || !partial.flush()) return;  // removed by partial
    partial.close();
    if (partial.error() != QFileDevice::NoError) return;
    if (std::rename(QFile::encodeName(partial.fileName()).constData(),
                    QFile::encodeName(finalPath).constData()) != 0) {
        return;
    }
    partial.setAutoRemove(false);  // its name no longer exists

    if (m_totalBytes == -1) {
        m_totalBytes = enforceCap();
    } else {
        m_totalBytes += bytes.size() - oldSize;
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
