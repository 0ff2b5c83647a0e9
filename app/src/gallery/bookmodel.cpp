#include "gallery/bookmodel.h"

namespace {

qint64 bytesOf(const QPixmap& pixmap) {
    return qint64(pixmap.width()) * pixmap.height() * pixmap.depth() / 8;
}

}  // namespace

BookModel::BookModel(QObject* parent) : QAbstractListModel(parent) {}

void BookModel::clearCovers() {
    m_covers.clear();
    m_thumbs.clear();
    m_coverBytes.clear();
    m_coverOrder.clear();
    m_pixmapBytes = 0;
}

void BookModel::setBooks(const QList<BookItem>& books) {
    beginResetModel();
    m_rows.clear();
    clearCovers();
    m_rows.reserve(books.size());
    for (const BookItem& b : books) {
        Row r;
        r.id = b.id;
        r.title = b.title;
        r.author = b.author;
        r.path = b.path;
        r.series = b.series;
        r.seriesIndex = b.seriesIndex;
        r.tags = b.tags;
        r.timestamp = b.timestamp;
        m_rows.append(std::move(r));
    }
    endResetModel();
}

void BookModel::setTiles(const QStringList& names, const QStringList& subtitles,
                         const QList<qint64>& ids, const QStringList& coverKeys, bool isTag) {
    beginResetModel();
    m_rows.clear();
    clearCovers();
    m_rows.reserve(names.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        Row r;
        r.title = names[i];
        r.author = i < subtitles.size() ? subtitles[i] : QString();
        r.id = i < ids.size() ? ids[i] : -1;
        r.path = i < coverKeys.size() ? coverKeys[i] : QString();
        r.isTag = isTag;
        m_rows.append(std::move(r));
    }
    endResetModel();
}

void BookModel::dropCover(const QString& path) {
    m_pixmapBytes -= m_coverBytes.take(path);
    m_covers.remove(path);
    m_thumbs.remove(path);
}

void BookModel::setCoverBatch(const QList<QPair<QString, QImage>>& batch) {
    if (batch.isEmpty() || m_rows.isEmpty()) return;
    for (const auto& [path, image] : batch) {
        if (path.isEmpty() || image.isNull()) continue;
        if (m_coverBytes.contains(path)) {
            dropCover(path);
            m_coverOrder.removeOne(path);
        }
        const QPixmap cover = QPixmap::fromImage(image);
        const QPixmap thumb =
            QPixmap::fromImage(image.scaledToHeight(kThumbHeight, Qt::SmoothTransformation));
        const qint64 bytes = bytesOf(cover) + bytesOf(thumb);
        m_covers.insert(path, cover);
        m_thumbs.insert(path, thumb);
        m_coverBytes.insert(path, bytes);
        m_coverOrder.append(path);
        m_pixmapBytes += bytes;
        while (m_pixmapBytes > m_pixmapCap && !m_coverOrder.isEmpty()) {
            dropCover(m_coverOrder.takeFirst());
        }
    }
    Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {CoverRole, Qt::DecorationRole});
}

BookItem BookModel::bookAt(int row) const {
    BookItem item;
    if (row < 0 || row >= m_rows.size()) return item;
    const Row& r = m_rows[row];
    item.id = r.id;
    item.title = r.title;
    item.author = r.author;
    item.path = r.path;
    item.series = r.series;
    item.seriesIndex = r.seriesIndex;
    item.tags = r.tags;
    item.timestamp = r.timestamp;
    return item;
}

qint64 BookModel::idAt(int row) const {
    if (row < 0 || row >= m_rows.size()) return -1;
    return m_rows[row].id;
}

int BookModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant BookModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size()) return {};
    const Row& r = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return r.title;
    case AuthorRole:
        return r.author;
    case PathRole:
        return r.path;
    case IdRole:
        return QVariant::fromValue<qint64>(r.id);
    case SeriesRole:
        return r.series;
    case SeriesIndexRole:
        return r.seriesIndex;
    case TagsRole:
        return r.tags;
    case IsTagRole:
        return r.isTag;
    case TimestampRole:
        return r.timestamp;
    case Qt::DecorationRole:
    case CoverRole: {
        const auto& cache = role == CoverRole ? m_covers : m_thumbs;
        const auto it = cache.constFind(r.path);
        if (it != cache.constEnd()) return *it;
        if (!r.path.isEmpty()) Q_EMIT coverNeeded(r.path);
        return {};
    }
    default:
        return {};
    }
}
