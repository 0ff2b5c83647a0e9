/*
 * Paints the two views over BookModel. TileDelegate draws fixed-size grid tiles holding a cover
 * box, a wrapped title and an elided author line; ListDelegate draws full-width rows with a
 * picture column on the left and title, author, tags, series and date lines beside it. In both,
 * tag rows draw one shared tag picture instead of a cover; it is loaded on first use from the
 * library's resources under a mutex and released by a post routine when the application object
 * goes.
 */
#include "gallery/delegates.h"

#include <mutex>

#include <QCoreApplication>
#include <QDate>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>

#include "gallery/bookmodel.h"
#include "results/results.h"

// Outside any namespace: Q_INIT_RESOURCE names a global function of the static library.
static void initGalleryResources() { Q_INIT_RESOURCE(gallery); }

namespace {

// Black at alpha 20 of 255: a faint box behind each cover, visible where the scaled cover leaves
// margins.
const QColor kPlaceholderFill(0, 0, 0, 20);

// The picture is loaded once per process; it is freed when the application object goes, as
// no pixmap may outlive the GUI application.
std::mutex g_tagMutex;
QPixmap* g_tagPixmap = nullptr;
// Set after the first attempt, so a failed load is not retried on every paint; only freeTagImage
// clears it.
bool g_tagTried = false;

void freeTagImage() {
    std::lock_guard lock(g_tagMutex);
    delete g_tagPixmap;
    g_tagPixmap = nullptr;
    // Clearing the flag lets a later application object load the picture again.
    g_tagTried = false;
}

const QPixmap* loadTagImage() {
    std::lock_guard lock(g_tagMutex);
    if (!g_tagTried) {
        g_tagTried = true;
        // Registers the static library's resources before the ":/" path is read.
        initGalleryResources();
        auto* pixmap = new QPixmap;
        if (pixmap->load(QStringLiteral(":/tomekeep/tag.png"))) {
            g_tagPixmap = pixmap;
        } else {
            delete pixmap;
        }
        // Runs once per attempt, because the flag is set above and cleared only by freeTagImage
        // itself.
        qAddPostRoutine(freeTagImage);
    }
    return g_tagPixmap;
}

QString titleOf(const QModelIndex& index) {
    return displayTitle(index.data(BookModel::TitleRole).toString(),
                        index.data(BookModel::SeriesRole).toString(),
                        index.data(BookModel::SeriesIndexRole).toDouble());
}

void paintHover(QPainter* painter, const QStyleOptionViewItem& option) {
    // Only a row under the mouse gets the AlternateBase fill; others keep the view's background.
    if (option.state & QStyle::State_MouseOver) {
        painter->fillRect(option.rect, option.palette.brush(QPalette::AlternateBase));
    }
}

}  // namespace

void paintTagIcon(QPainter* painter, const QRectF& rect) {
    // A null painter or an empty rectangle draws nothing.
    if (!painter || rect.width() <= 0 || rect.height() <= 0) return;
    const QPixmap* tag = loadTagImage();
    if (!tag || tag->isNull()) return;
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Keeps the picture's aspect; in a 187 by 240 box a 100 by 100 picture becomes 187 by 187 with
    // its top at 26.5, centred with fractional offsets.
    const QSize scaled =
        tag->size().scaled(QSize(qRound(rect.width()), qRound(rect.height())), Qt::KeepAspectRatio);
    const QRectF target(rect.x() + rect.width() / 2 - scaled.width() / 2.0,
                        rect.y() + rect.height() / 2 - scaled.height() / 2.0, scaled.width(),
                        scaled.height());
    painter->drawPixmap(target, *tag, QRectF(tag->rect()));
    painter->restore();
}

TileDelegate::TileDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize TileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {kTileWidth, kTileHeight};
}

void TileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const int x = option.rect.x();
    const int y = option.rect.y();
    painter->save();
    paintHover(painter, option);

    const QRect box(x + kCoverLeft, y + kCoverTop, kCoverWidth, kCoverHeight);
    if (index.data(BookModel::IsTagRole).toBool()) {
        paintTagIcon(painter, box);
    } else {
        // Reading CoverRole may emit coverNeeded when the cover is not held, leaving a null pixmap
        // and the "No cover" text until a batch arrives.
        const QPixmap cover = index.data(BookModel::CoverRole).value<QPixmap>();
        // Filled under the cover too, so the letterbox margins around a scaled cover show the
        // placeholder tint.
        painter->fillRect(box, kPlaceholderFill);
        if (cover.isNull()) {
            painter->setPen(Qt::gray);
            painter->drawText(box, Qt::AlignCenter, QStringLiteral("No cover"));
        } else {
            const QSize scaled = cover.size().scaled(box.size(), Qt::KeepAspectRatio);
            const QPoint centre = box.center();
            const QRect target(centre.x() - scaled.width() / 2, centre.y() - scaled.height() / 2,
                               scaled.width(), scaled.height());
            painter->drawPixmap(target, cover);
        }
    }

    QFont font = painter->font();
    painter->setPen(option.palette.color(QPalette::Text));
    font.setPointSize(9);
    painter->setFont(font);
    // Both corners are inclusive, so the title box is 200 wide and 34 high, wrapping long titles
    // onto several lines.
    painter->drawText(QRect(QPoint(x, y + 246), QPoint(x + 199, y + 279)),
                      Qt::TextWordWrap | Qt::AlignHCenter, titleOf(index));

    painter->setPen(Qt::gray);
    font.setPointSize(8);
    painter->setFont(font);
    const QString author = option.fontMetrics.elidedText(
        index.data(BookModel::AuthorRole).toString(), Qt::ElideRight, kAuthorElideWidth);
    painter->drawText(QRect(QPoint(x, y + 282), QPoint(x + 199, y + 297)), Qt::AlignHCenter,
                      author);
    painter->restore();
}

ListDelegate::ListDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The width follows the view, the height is fixed for every row.
QSize ListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const int left = option.rect.left();
    const int right = option.rect.right();
    const int top = option.rect.top();
    const int textLeft = left + kRowHeight;
    const int textWidth = right - textLeft - 8;

    painter->save();
    paintHover(painter, option);

    if (index.data(BookModel::IsTagRole).toBool()) {
        paintTagIcon(painter, QRectF(left + kPictureLeft, top, kPictureSide, kRowHeight));
    } else {
        const QPixmap thumb = index.data(Qt::DecorationRole).value<QPixmap>();
        if (!thumb.isNull()) {
            // Each side is capped at kPictureSide and the pixmap is drawn into that w by h box,
            // centred in the picture column and vertically in the row.
            const int w = std::min(thumb.width(), kPictureSide);
            const int h = std::min(thumb.height(), kPictureSide);
            painter->drawPixmap(QRect(left + kPictureLeft + (kPictureSide - w) / 2,
                                      top + (kRowHeight - h) / 2, w, h),
                                thumb);
        }
    }

    QFont titleFont = painter->font();
    titleFont.setWeight(QFont::DemiBold);
    painter->setFont(titleFont);
    painter->setPen(option.palette.color(QPalette::Text));
    const QFontMetrics titleMetrics(titleFont);
    painter->drawText(QRect(QPoint(textLeft, top + 78), QPoint(right - 9, top + 99)),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(titleOf(index), Qt::ElideRight, textWidth));

    QFont secondary = painter->font();
    const int titlePoints = secondary.pointSize();
    // One point smaller than the title font when that is 10 pt or more, otherwise 8: 12 gives 11
    // and 9 gives 8; a pixel-sized font reports -1 and also gets 8.
    secondary.setPointSize(titlePoints >= 10 ? titlePoints - 1 : 8);
    painter->setFont(secondary);
    painter->setPen(Qt::gray);
    const QFontMetrics metrics(secondary);
    // Every secondary line fills a fixed vertical band and is elided to the same width as the
    // title.
    const auto line = [&](const QString& text, int from, int to) {
        painter->drawText(QRect(QPoint(textLeft, top + from), QPoint(right - 9, top + to)),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(text, Qt::ElideRight, textWidth));
    };
    line(index.data(BookModel::AuthorRole).toString(), 100, 117);
    const QString tags = index.data(BookModel::TagsRole).toString();
    // Skipped lines leave their bands empty, so later lines keep fixed positions.
    if (!tags.isEmpty()) line(tags, 122, 139);
    const QString series = index.data(BookModel::SeriesRole).toString();
    if (!series.isEmpty()) line(series, 140, 157);
    // Only the first ten characters, a yyyy-MM-dd prefix, are parsed; a timestamp without one
    // yields an invalid date and no "Added" line.
    const QDate added =
        QDate::fromString(index.data(BookModel::TimestampRole).toString().left(10), Qt::ISODate);
    if (added.isValid()) {
        line(QStringLiteral("Added ") + added.toString(Qt::ISODate), 158, 175);
    }
    painter->restore();
}
