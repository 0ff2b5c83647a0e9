#pragma once
// The one list model behind the cover grid and the compact list: one row per book, or per
// author, series or tag tile, with the covers that have arrived as pixmaps (full size for the
// grid, 180 px high thumbnails for the list). A row whose cover is not held asks for it with
// coverNeeded each time it is painted; covers come back in batches.

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "results/results.h"

class BookModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Roles {
        TitleRole = Qt::UserRole + 1,
        AuthorRole,
        PathRole,
        CoverRole,
        IdRole,
        SeriesRole,
        SeriesIndexRole,
        TagsRole,
        IsTagRole,
        TimestampRole,
    };

    // A tile is held as a book: its id, its name as the title, its book count text as the
    // author and its cover key as the path; the rest stays empty.
    struct Row {
        BookItem book;  // an empty path: the row has no cover
        bool isTag = false;
    };

    // Thumbnails for the list are this high.
    static constexpr int kThumbHeight = 180;
    // A grid tile's cover box; the store asks the core for covers scaled into it.
    static constexpr int kCoverWidth = 187;
    static constexpr int kCoverHeight = 240;
    // The pixmaps held for the current rows (full size and thumbnails together) stay under
    // this; the oldest stored go first and their rows ask again when painted.
    static constexpr qint64 kPixmapCapBytes = 268435456;

    explicit BookModel(QObject* parent = nullptr);

    void setBooks(const QList<BookItem>& books);
    void setTiles(const QStringList& names, const QStringList& subtitles, const QList<qint64>& ids,
                  const QStringList& coverKeys, bool isTag);
    void setCoverBatch(const QList<QPair<QString, QImage>>& batch);

    BookItem bookAt(int row) const;
    qint64 idAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void setPixmapCapForTesting(qint64 bytes) { m_pixmapCap = bytes; }
    qint64 pixmapBytes() const { return m_pixmapBytes; }

Q_SIGNALS:
    // Emitted from inside data() while a view paints: receivers must not touch the model.
    void coverNeeded(const QString& path) const;

private:
    void clearCovers();
    void dropCover(const QString& path);

    QList<Row> m_rows;
    QHash<QString, QPixmap> m_covers;
    QHash<QString, QPixmap> m_thumbs;
    QHash<QString, qint64> m_coverBytes;  // both pixmaps of a path
    QList<QString> m_coverOrder;          // paths in the order stored, oldest first
    qint64 m_pixmapBytes = 0;
    qint64 m_pixmapCap = kPixmapCapBytes;
};
