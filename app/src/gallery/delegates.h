#pragma once
// The painters of the gallery's rows: a 200 x 300 cover tile for the grid and a 196 px row
// for the list, and the tag picture both draw for tag rows.

#include <QRectF>
#include <QStyledItemDelegate>

#include "gallery/bookmodel.h"

class QPainter;

class TileDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kTileWidth = 200;
    static constexpr int kTileHeight = 300;
    // The cover box, the same box the store asks the core to scale covers into.
    static constexpr int kCoverLeft = 6;
    static constexpr int kCoverTop = 4;
    static constexpr int kCoverWidth = BookModel::kCoverWidth;
    static constexpr int kCoverHeight = BookModel::kCoverHeight;
    static constexpr int kAuthorElideWidth = 196;

    explicit TileDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ListDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 196;
    static constexpr int kPictureLeft = 8;
    static constexpr int kPictureSide = 180;

    explicit ListDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// Draws the tag picture fitted and centred in rect; nothing when it cannot be loaded.
void paintTagIcon(QPainter* painter, const QRectF& rect);
