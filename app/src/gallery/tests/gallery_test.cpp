// The gallery model's rows, roles and cover caches, and the two painters drawn into images.

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>

#include "gallery/bookmodel.h"
#include "gallery/delegates.h"

namespace {

// Builds a minimal book: only id, title, path and an author made from the id are set, so id 42
// gets author "Author 42"; every other field keeps its BookItem default.
BookItem book(qint64 id, const QString& title, const QString& path) {
    BookItem b;
    b.id = id;
    b.title = title;
    b.author = QStringLiteral("Author %1").arg(id);
    b.path = path;
    return b;
}

// An image of one flat colour, so colourBox can find exactly where the delegate put it; red unless
// another colour is given.
QImage solid(int w, int h, QColor c = Qt::red) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

// Every painted image starts as this white, and ink() counts any pixel that differs from it as
// drawn, antialiased edges included.
const QColor kBackground(255, 255, 255);

// Paints one row with the delegate into a white image of the given size.
QImage paintRow(const QStyledItemDelegate& delegate, const QModelIndex& index, QSize size,
                const QFont* viewFont = nullptr, QStyle::State extra = {}) {
    // The option mimics what a view hands the delegate: a rect covering the whole image, the
    // enabled state plus any extra flags such as hover, and the application palette as it is at
    // call time, so a palette change must come before the call.
    QImage img(size, QImage::Format_RGB32);
    img.fill(kBackground);
    QPainter p(&img);
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(0, 0), size);
    option.state = QStyle::State_Enabled | extra;
    option.palette = QApplication::palette();
    // A view font changes what the delegate measures text with, while the painter keeps its own
    // font; without one, the option's font and metrics both come from the painter.
    if (viewFont) {
        option.font = *viewFont;
        option.fontMetrics = QFontMetrics(*viewFont);
    } else {
        option.font = p.font();
        option.fontMetrics = QFontMetrics(p.font());
    }
    delegate.paint(&p, option, index);
    // Ending the painter finishes the drawing into img before it is returned.
    p.end();
    return img;
}

// The bounding box of every pixel that is not the background.
QRect ink(const QImage& img, QRect within) {
    // Starts from impossible bounds; if no pixel differs, right stays -1 and a null QRect comes
    // back, which isValid() reports false. A single differing pixel at (5, 7) gives QRect(5, 7, 1,
    // 1), because both corner points are inclusive.
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
            if (img.pixelColor(x, y) != kBackground) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The bounding box of the pixels of exactly one colour.
QRect colourBox(const QImage& img, QColor c) {
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            // Only exact matches count, so pixels blended with the background are left out of the
            // box.
            if (img.pixelColor(x, y) == c) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

// Each private slot runs as one QTest case, and each builds its own model.
class GalleryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The row count follows the name list; the shorter lists are padded per row, ids with -1 and
    // the text roles with an empty string.
    void tilesPadMissingValues() {
        BookModel model;
        // The tester checks the model's structural rules on every change and fails the running
        // test on a breach.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The arguments, as the checks below read them: display names, the text shown in the
        // author role, ids, paths, and whether the rows are tags.
        model.setTiles({"a", "b", "c"}, {"1 books", "2 books"}, {7}, {}, false);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.idAt(0), 7);
        QCOMPARE(model.idAt(1), -1);
        QCOMPARE(model.idAt(2), -1);
        QCOMPARE(model.index(1).data(BookModel::AuthorRole).toString(), QStringLiteral("2 books"));
        QCOMPARE(model.index(2).data(BookModel::AuthorRole).toString(), QString());
        QCOMPARE(model.index(2).data(BookModel::PathRole).toString(), QString());
        // A row has no children: the model is a flat list.
        QCOMPARE(model.rowCount(model.index(0)), 0);
    }

    void rolesOfABookRow() {
        BookModel model;
        BookItem b = book(42, "Harbour Lights", "/lib/A/H (42)");
        b.series = "Coast";
        b.seriesIndex = 2.5;
        b.tags = "sea, night";
        b.timestamp = "2024-03-05T10:11:12+00:00";
        b.coverHash = "x";
        model.setBooks({b});
        const QModelIndex i = model.index(0);
        QCOMPARE(i.data(Qt::DisplayRole).toString(), QStringLiteral("Harbour Lights"));
        QCOMPARE(i.data(BookModel::IdRole).toLongLong(), 42);
        QCOMPARE(i.data(BookModel::SeriesIndexRole).toDouble(), 2.5);
        QCOMPARE(i.data(BookModel::TagsRole).toString(), QStringLiteral("sea, night"));
        QCOMPARE(i.data(BookModel::IsTagRole).toBool(), false);
        QCOMPARE(i.data(BookModel::TimestampRole).toString(), b.timestamp);
        // The edit role yields nothing, and so does a row past the end, whose index is invalid.
        QVERIFY(!i.data(Qt::EditRole).isValid());
        QVERIFY(!model.index(5).data().isValid());
        const BookItem back = model.bookAt(0);
        QCOMPARE(back.path, b.path);
        QCOMPARE(back.coverHash, QString());  // not kept
        // Rows out of range, negative or past the end, give an empty book marked by id -1.
        QCOMPARE(model.bookAt(-1).id, -1);
        QCOMPARE(model.bookAt(1).id, -1);
        QCOMPARE(model.idAt(1), -1);
    }

    // Reading a cover that is not loaded emits coverNeeded with its path and returns nothing; a
    // row without a path never asks.
    void coversAskUntilTheyArrive() {
        BookModel model;
        model.setBooks({book(1, "One", "/p/1"), book(2, "Two", ""), book(3, "Three", "/p/3")});
        QSignalSpy asked(&model, &BookModel::coverNeeded);
        QSignalSpy changed(&model, &BookModel::dataChanged);

        QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
        QVERIFY(!model.index(0).data(Qt::DecorationRole).isValid());
        model.index(1).data(BookModel::CoverRole);  // no path: never asks
        // Row 0 asks twice, once per role read: a pending request is not remembered, so every read
        // of a missing cover asks again.
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.at(0).at(0).toString(), QStringLiteral("/p/1"));

        // Skipped entries, a replaced entry, one change notice over all rows.
        model.setCoverBatch({{"/p/1", solid(40, 60, Qt::red)},
                             {"", solid(5, 5)},
                             {"/p/3", QImage()},
                             {"/p/1", solid(50, 60, Qt::blue)}});
        // Entries with an empty path or a null image are skipped, and the second /p/1 replaces the
        // first; the single notice spans rows 0 to 2 and names both cover roles.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(changed.at(0).at(1).value<QModelIndex>().row(), 2);
        QCOMPARE(changed.at(0).at(2).value<QList<int>>(),
                 (QList<int>{BookModel::CoverRole, Qt::DecorationRole}));
        asked.clear();
        const QPixmap cover = model.index(0).data(BookModel::CoverRole).value<QPixmap>();
        // The later blue 50 x 60 image won, and the decoration role gives a thumbnail scaled to
        // 180 pixels high.
        QCOMPARE(cover.size(), QSize(50, 60));
        QCOMPARE(cover.toImage().pixelColor(0, 0), QColor(Qt::blue));
        QCOMPARE(model.index(0).data(Qt::DecorationRole).value<QPixmap>().height(), 180);
        QCOMPARE(asked.size(), 0);
        model.index(2).data(BookModel::CoverRole);
        QCOMPARE(asked.size(), 1);  // the null image was not stored

        // A batch of nothing storable still notifies once; an empty one does not.
        model.setCoverBatch({{"", solid(5, 5)}});
        QCOMPARE(changed.size(), 2);
        model.setCoverBatch({});
        QCOMPARE(changed.size(), 2);

        // A reset forgets every pixmap.
        model.setTiles({"x"}, {}, {}, {"/p/1"}, false);
        asked.clear();
        QVERIFY(!model.index(0).data(BookModel::CoverRole).isValid());
        QCOMPARE(asked.size(), 1);
    }

    // A batch that arrives while the model has no rows sends no notice, and the cover is not there
    // once a book with that path is loaded.
    void batchForAnEmptyModelIsLost() {
        BookModel model;
        QSignalSpy changed(&model, &BookModel::dataChanged);
        model.setCoverBatch({{"/p/1", solid(10, 10)}});
        QCOMPARE(changed.size(), 0);
        model.setBooks({book(1, "One", "/p/1")});
        QSignalSpy asked(&model, &BookModel::coverNeeded);
        model.index(0).data(BookModel::CoverRole);
        QCOMPARE(asked.size(), 1);
    }

    // Tag rows request no cover for either role; both painters draw the tag picture for them
    // instead.
    void tagRowsNeverAsk() {
        BookModel model;
        model.setTiles({"sea"}, {"3 books"}, {5}, {}, true);
        QSignalSpy asked(&model, &BookModel::coverNeeded);
        model.index(0).data(BookModel::CoverRole);
        model.index(0).data(Qt::DecorationRole);
        QCOMPARE(asked.size(), 0);
        QVERIFY(model.index(0).data(BookModel::IsTagRole).toBool());
    }

    // The pixmaps held stay under the cap, oldest out; an evicted row asks again.
    void pixmapCapEvictsOldest() {
        BookModel model;
        QList<BookItem> books;
        for (int i = 0; i < 4; ++i) books << book(i, "b", QStringLiteral("/p/%1").arg(i));
        model.setBooks(books);
        // 100x180 RGB32: 72000 bytes full size plus the same again as thumbnail.
        const qint64 perCover = 2 * 100 * 180 * 4;
        // The cap holds three covers, 432000 bytes; four stored covers, 576000 bytes, push out the
        // oldest, /p/0, which leaves exactly the cap.
        model.setPixmapCapForTesting(3 * perCover);
        model.setCoverBatch({{"/p/0", solid(100, 180)}, {"/p/1", solid(100, 180)}});
        model.setCoverBatch({{"/p/2", solid(100, 180)}, {"/p/3", solid(100, 180)}});
        QCOMPARE(model.pixmapBytes(), 3 * perCover);
        QSignalSpy asked(&model, &BookModel::coverNeeded);
        // Only the evicted row asks; the other three are still held.
        for (int i = 0; i < 4; ++i) model.index(i).data(BookModel::CoverRole);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.at(0).at(0).toString(), QStringLiteral("/p/0"));
        // Storing a path again makes it the newest.
        model.setCoverBatch({{"/p/1", solid(100, 180)}, {"/p/0", solid(100, 180)}});
        asked.clear();
        for (int i = 0; i < 4; ++i) model.index(i).data(BookModel::CoverRole);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.at(0).at(0).toString(), QStringLiteral("/p/2"));
    }

    // Covers are fitted into the 187 x 240 cover box with their aspect kept: 100 x 100 grows to
    // 187 x 187, and 374 x 240 halves to 187 x 120 and sits centred in the box at y 63.
    void tileCoverPlacement_data() {
        QTest::addColumn<QSize>("cover");
        QTest::addColumn<QRect>("drawn");
        QTest::newRow("small square enlarged") << QSize(100, 100) << QRect(6, 30, 187, 187);
        QTest::newRow("exact box, one pixel up") << QSize(187, 240) << QRect(6, 3, 187, 240);
        QTest::newRow("wide") << QSize(374, 240) << QRect(6, 63, 187, 120);
    }
    void tileCoverPlacement() {
        QFETCH(QSize, cover);
        QFETCH(QRect, drawn);
        BookModel model;
        model.setBooks({book(1, "T", "/p/1")});
        const QColor green(0, 200, 0);
        model.setCoverBatch({{"/p/1", solid(cover.width(), cover.height(), green)}});
        TileDelegate delegate;
        // The tile reports 200 x 300 even for a default option.
        QCOMPARE(delegate.sizeHint(QStyleOptionViewItem(), model.index(0)), QSize(200, 300));
        const QImage img = paintRow(delegate, model.index(0), QSize(200, 300));
        QCOMPARE(colourBox(img, green), drawn);
    }

    void tilePlaceholderAndText() {
        BookModel model;
        BookItem b = book(1, "Title", "");
        b.author = QString(60, QLatin1Char('W'));
        model.setBooks({b});
        TileDelegate delegate;
        const QImage img = paintRow(delegate, model.index(0), QSize(200, 300));
        // The placeholder: black at alpha 20 over white, exactly the cover box.
        const QColor shade = QColor(255 - 20, 255 - 20, 255 - 20);
        // The shaded box spans x 6 to 192 and y 4 to 243, the 187 x 240 cover box, and the pixels
        // just outside it stay white.
        QCOMPARE(img.pixelColor(6, 4), shade);
        QCOMPARE(img.pixelColor(192, 243), shade);
        QCOMPARE(img.pixelColor(5, 4), kBackground);
        QCOMPARE(img.pixelColor(193, 243), kBackground);
        QVERIFY(ink(img, QRect(60, 100, 80, 40)).isValid());  // "No cover"
        QVERIFY(ink(img, QRect(0, 246, 200, 34)).isValid());  // title
        // The author is elided by the view's font: a large view font leaves few characters,
        // drawn in the small author font.
        const QRect authorBand(0, 282, 200, 16);
        const QRect normal = ink(img, authorBand);
        QFont big = QApplication::font();
        big.setPointSize(40);
        const QImage bigImg = paintRow(delegate, model.index(0), QSize(200, 300), &big);
        const QRect elided = ink(bigImg, authorBand);
        QVERIFY(normal.isValid() && elided.isValid());
        QVERIFY2(elided.width() < normal.width() / 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(elided.width()).arg(normal.width())));
    }

    // Hover fills the row with the palette's alternate base colour. The application palette is set
    // before painting because paintRow copies it, and it is reset afterwards so later tests see
    // the default.
    void hoverFillsTheRow() {
        BookModel model;
        model.setBooks({book(1, "T", "")});
        TileDelegate delegate;
        QPalette pal = QApplication::palette();
        pal.setColor(QPalette::AlternateBase, QColor(10, 20, 30));
        QApplication::setPalette(pal);
        const QImage img =
            paintRow(delegate, model.index(0), QSize(200, 300), nullptr, QStyle::State_MouseOver);
        QCOMPARE(img.pixelColor(1, 1), QColor(10, 20, 30));
        QApplication::setPalette(QPalette());
    }

    // For a tag row, the tile keeps the picture inside the cover box and wider than 120 pixels,
    // and the list keeps it within the picture column from x 8 to 188.
    void tagPictureInBothPainters() {
        BookModel model;
        model.setTiles({"sea"}, {"3 books"}, {5}, {}, true);
        TileDelegate tile;
        const QImage t = paintRow(tile, model.index(0), QSize(200, 300));
        const QRect tileInk = ink(t, QRect(6, 4, 187, 240));
        QVERIFY(tileInk.isValid());
        QVERIFY(QRect(6, 4, 187, 240).contains(tileInk));
        QVERIFY(tileInk.width() > 120);  // fitted to the box
        ListDelegate list;
        const QImage l = paintRow(list, model.index(0), QSize(600, 196));
        const QRect listInk = ink(l, QRect(8, 0, 180, 196));
        QVERIFY(listInk.isValid());
        QVERIFY(listInk.left() >= 8 && listInk.right() <= 188);
    }

    void listRowLayout() {
        BookModel model;
        BookItem b = book(1, "Title", "/p/1");
        b.tags = "sea";
        b.timestamp = "2024-03-05T10:11:12+00:00";
        BookItem plain = book(2, "Plain", "/p/2");
        plain.timestamp = "not a date";
        model.setBooks({b, plain});
        const QColor green(0, 200, 0);
        model.setCoverBatch({{"/p/1", solid(140, 180, green)}});
        ListDelegate delegate;
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 600, 50);
        // The list row keeps the width the view offers and sets the height to 196.
        QCOMPARE(delegate.sizeHint(option, model.index(0)), QSize(600, 196));

        const QImage img = paintRow(delegate, model.index(0), QSize(600, 196));
        // The 140 x 180 cover is centred in the 180 pixel square that starts at x 8 and top 8: 8 +
        // (180 - 140) / 2 = 28.
        QCOMPARE(colourBox(img, green), QRect(28, 8, 140, 180));
        // The text column starts at x 196, and its bands run from top to bottom: title, author,
        // tags, series, date.
        const int textLeft = 196;
        QVERIFY(ink(img, QRect(textLeft, 78, 395, 22)).isValid());    // title
        QVERIFY(ink(img, QRect(textLeft, 100, 395, 18)).isValid());   // author
        QVERIFY(ink(img, QRect(textLeft, 122, 395, 18)).isValid());   // tags
        QVERIFY(!ink(img, QRect(textLeft, 140, 395, 18)).isValid());  // no series: empty band
        QVERIFY(ink(img, QRect(textLeft, 158, 395, 18)).isValid());   // Added 2024-03-05
        // Nothing is drawn past the text width.
        QVERIFY(!ink(img, QRect(591, 0, 9, 196)).isValid());

        const QImage other = paintRow(delegate, model.index(1), QSize(600, 196));
        // Unlike the tile, a list row without a cover draws no placeholder, and a timestamp that
        // cannot be parsed gives no date line.
        QVERIFY(!ink(other, QRect(0, 0, 196, 196)).isValid());          // no thumbnail yet
        QVERIFY(!ink(other, QRect(textLeft, 158, 395, 18)).isValid());  // no date
    }

    // At both widths the long title and author end at or before width - 10, which is 590 for a 600
    // row. The author also reaches within 30 pixels of that point, so it is elided to fill the
    // width, not cut far short.
    void listTextElidedToWidth() {
        BookModel model;
        BookItem b = book(1, QString(80, QLatin1Char('W')), "");
        b.author = QString(120, QLatin1Char('W'));
        b.tags = QString(120, QLatin1Char('W'));
        model.setBooks({b});
        ListDelegate delegate;
        for (int width : {420, 600}) {
            const QImage img = paintRow(delegate, model.index(0), QSize(width, 196));
            const int textRight = width - 1 - 9;
            const QRect title = ink(img, QRect(196, 78, width - 196, 22));
            const QRect author = ink(img, QRect(196, 100, width - 196, 18));
            QVERIFY(title.right() <= textRight);
            QVERIFY(author.right() <= textRight);
            QVERIFY2(author.right() > textRight - 30, qPrintable(QString::number(author.right())));
        }
    }
};

// QTEST_MAIN supplies main, which creates the application object that painting and pixmaps need,
// then runs each slot.
QTEST_MAIN(GalleryTest)
#include "gallery_test.moc"
