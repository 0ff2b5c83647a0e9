/*
 * Holds the rows shown by both views and a byte-bounded pixmap cache keyed by path. setBooks and
 * setTiles reset the rows and drop every held cover, so a new listing starts with an empty cache.
 * setCoverBatch turns each arriving image into a full-size pixmap and a thumbnail, records their
 * bytes and arrival order, and evicts the oldest paths until the total is back under m_pixmapCap.
 * data() serves cover roles from the cache or emits coverNeeded for a path not held.
 */
#include "gallery/bookmodel.h"

namespace {

qint64 bytesOf(const QPixmap& pixmap) {
    // Converted to 64 bits before multiplying so the product cannot overflow int; a 187 by 240
    // pixmap of depth 32 gives 187 * 240 * 32 / 8 = 179520 bytes.
    return qint64(pixmap.width()) * pixmap.height() * pixmap.depth() / 8;
}

}  // namespace

BookModel::BookModel(QObject* parent) : QAbstractListModel(parent) {}

void BookModel::clearCovers() {
    m_covers.clear();
    m_thumbs.clear();
    m_coverBytes.clear();
    m_coverOrder.clear();
    // Reset together with the hashes so the running total always equals the sum of m_coverBytes.
    m_pixmapBytes = 0;
}

void BookModel::setBooks(const QList<BookItem>& books) {
    beginResetModel();
    m_rows.clear();
    clearCovers();
    m_rows.reserve(books.size());
    for (const BookItem& b : books) {
        Row r{b};
        // No role shows these and a book's details come from the core afresh: not held.
        r.book.coverHash.clear();
        r.book.hasCover = false;
        r.book.authorSort.clear();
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
        r.book.title = names[i];
        r.book.author = i < subtitles.size() ? subtitles[i] : QString();
        // A missing id becomes -1, the same value idAt gives for a row out of range.
        r.book.id = i < ids.size() ? ids[i] : -1;
        r.book.path = i < coverKeys.size() ? coverKeys[i] : QString();
        r.isTag = isTag;
        m_rows.append(std::move(r));
    }
    endResetModel();
}

void BookModel::dropCover(const QString& path) {
    // take returns 0 for a path not held, so dropping an unknown path leaves the total unchanged.
    m_pixmapBytes -= m_coverBytes.take(path);
    m_covers.remove(path);
    m_thumbs.remove(path);
}

void BookModel::setCoverBatch(const QList<QPair<QString, QImage>>& batch) {
    // With no rows nothing is stored, and no dataChanged is sent over an empty range.
    if (batch.isEmpty() || m_rows.isEmpty()) return;
    for (const auto& [path, image] : batch) {
        if (path.isEmpty() || image.isNull()) continue;
        // A path stored again replaces its old pixmaps and moves to the back of the order, so its
        // bytes are not counted twice.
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
        // Oldest first: with a cap of 100, 60 held and 50 new, the total of 110 drops the 60 and
        // leaves 50; a single cover larger than the cap evicts itself.
        while (m_pixmapBytes > m_pixmapCap && !m_coverOrder.isEmpty()) {
            dropCover(m_coverOrder.takeFirst());
        }
    }
    // Rows are not mapped to paths, so every row is announced for both cover roles.
    Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {CoverRole, Qt::DecorationRole});
}

BookItem BookModel::bookAt(int row) const {
    if (row < 0 || row >= m_rows.size()) return {};
    return m_rows[row].book;
}

qint64 BookModel::idAt(int row) const {
    if (row < 0 || row >= m_rows.size()) return -1;
    return m_rows[row].book.id;
}

int BookModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant BookModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size()) return {};
    const Row& r = m_rows[index.row()];
    const BookItem& b = r.book;
    switch (role) {
        case Qt::DisplayRole:
        case TitleRole: return b.title;
        case AuthorRole: return b.author;
        case PathRole: return b.path;
        case IdRole: return QVariant::fromValue<qint64>(b.id);
        case SeriesRole: return b.series;
        case SeriesIndexRole: return b.seriesIndex;
        case TagsRole: return b.tags;
        case IsTagRole: return r.isTag;
        case TimestampRole: return b.timestamp;
        case Qt::DecorationRole:
        case CoverRole: {
            // CoverRole serves the full-size pixmap for the grid, DecorationRole the thumbnail for
            // the list.
            const auto& cache = role == CoverRole ? m_covers : m_thumbs;
            const auto it = cache.constFind(b.path);
            if (it != cache.constEnd()) return *it;
            // Sent on every paint while the path is not held, so an evicted cover is asked for
            // again; a row with an empty path never asks.
            if (!b.path.isEmpty()) Q_EMIT coverNeeded(b.path);
            return {};
        }
        default: return {};
    }
}
