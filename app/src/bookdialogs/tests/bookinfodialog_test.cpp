// The details window: what it shows for a book and its details, and how it follows the
// store's device reports (statuses, the copy's progress, the stall notice, outcomes).

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "bookdialogs/bookinfodialog.h"
#include "store/tomekeepstore.h"

// BookItem is registered so it can be a data column.
Q_DECLARE_METATYPE(BookItem)

namespace {

// A fixed list row: id 41, series "Row Series" #1.5, so values taken from the row are easy to tell
// from the detail's. The title can be changed for the markup case.
BookItem row(const QString& title = QStringLiteral("Emma")) {
    BookItem b;
    b.id = 41;
    b.title = title;
    b.author = QStringLiteral("Austen, Jane");
    b.series = QStringLiteral("Row Series");
    b.seriesIndex = 1.5;
    return b;
}

QString textOf(const QDialog& d, const char* name) {
    auto* label = d.findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<none>");
}

}  // namespace

class BookInfoDialogTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_scratch;

private Q_SLOTS:
    // Home and the XDG folders point into the scratch folder, so settings and caches the store
    // writes stay out of the user's own.
    void initTestCase() {
        QVERIFY(m_scratch.isValid());
        for (const char* var :
             {"HOME", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            qputenv(var, (m_scratch.path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
        }
    }

    // The fixed sizes, the cover's scaling and the initial button and bar states.
    void frame() {
        BookInfoDialog d(row(), DetailItem{}, nullptr);
        QCOMPARE(d.windowTitle(), QStringLiteral("Book Details"));
        QCOMPARE(d.size(), QSize(620, 560));
        auto* cover = d.findChild<QLabel*>(QStringLiteral("coverLabel"));
        QCOMPARE(cover->text(), QStringLiteral("No cover"));
        QCOMPARE(cover->size(), QSize(160, 240));
        // A null pixmap leaves the "No cover" text in place.
        d.setCover(QPixmap());
        QCOMPARE(cover->text(), QStringLiteral("No cover"));
        QPixmap big(800, 600);
        big.fill(Qt::red);
        d.setCover(big);
        // 800×600 fitted into 160×240: the width limit gives the factor 160 / 800 = 0.2, so
        // 160×120.
        QCOMPARE(cover->pixmap().size(), QSize(160, 120));
        auto* read = d.findChild<QPushButton*>(QStringLiteral("readButton"));
        QCOMPARE(read->text(), QStringLiteral("📖 Read on Kobo"));
        QVERIFY(read->isDefault());
        QCOMPARE(read->toolTip(), QStringLiteral("Opens this book on the Kobo via KOReader"));
        QCOMPARE(d.findChild<QPushButton*>(QStringLiteral("closeButton"))->text(),
                 QStringLiteral("Close"));
        auto* bar = d.findChild<QProgressBar*>(QStringLiteral("progressBar"));
        QVERIFY(bar->isHidden());
        QCOMPARE(bar->width(), 140);
        QVERIFY(!bar->isTextVisible());
    }

    // The expected list follows the order of the names in lines(): title, author, series, tags,
    // publisher, isbn, comments.
    void lines_data() {
        QTest::addColumn<BookItem>("book");
        QTest::addColumn<DetailItem>("detail");
        QTest::addColumn<QStringList>(
            "expected");  // title, author, series, tags, publisher, isbn, comments

        DetailItem full;
        full.title = QStringLiteral("Emma (detail)");
        full.author = QStringLiteral("Jane Austen");
        full.series = QStringLiteral("Novels");
        full.seriesIndex = 2;
        full.tags = QStringLiteral("classics, romance");
        full.publisher = QStringLiteral("John Murray");
        full.isbn = QStringLiteral("9780141439587");
        // Markup and a line break, to see both kept as typed in a plain-text label.
        full.comments = QStringLiteral("<b>x</b> & y\nsecond line");
        QTest::newRow("all from the detail")
            << row() << full
            << QStringList{QStringLiteral("Emma (detail) #2"),
                           QStringLiteral("Jane Austen"),
                           QStringLiteral("Novels"),
                           QStringLiteral("classics, romance"),
                           QStringLiteral("John Murray"),
                           QStringLiteral("ISBN 9780141439587"),
                           QStringLiteral("<b>x</b> & y\nsecond line")};

        // With an empty detail, every line comes from the row and the detail-only lines are
        // absent. The title carries the row's number 1.5.
        QTest::newRow("empty detail falls back to the row")
            << row() << DetailItem{}
            << QStringList{QStringLiteral("Emma #1.5"),  QStringLiteral("Austen, Jane"),
                           QStringLiteral("Row Series"), QStringLiteral("<none>"),
                           QStringLiteral("<none>"),     QStringLiteral("<none>"),
                           QStringLiteral("<none>")};

        // A title full of markup, and a row with its series cleared.
        BookItem plain = row(QStringLiteral("<b>Bold</b> & <i>co</i>"));
        plain.series.clear();
        DetailItem markup;
        markup.author = QStringLiteral("<a href=\"x\">A</a>");
        markup.seriesIndex = 4;  // no series name: no number either
        QTest::newRow("no series anywhere, markup shown literally")
            << plain << markup
            << QStringList{QStringLiteral("<b>Bold</b> & <i>co</i>"),
                           QStringLiteral("<a href=\"x\">A</a>"),
                           QStringLiteral("<none>"),
                           QStringLiteral("<none>"),
                           QStringLiteral("<none>"),
                           QStringLiteral("<none>"),
                           QStringLiteral("<none>")};
    }
    // Checks each line's text, that every line and the comments label are plain text, and the
    // title and author styles.
    void lines() {
        QFETCH(BookItem, book);
        QFETCH(DetailItem, detail);
        QFETCH(QStringList, expected);
        BookInfoDialog d(book, detail, nullptr);
        const char* names[] = {"titleLine",     "authorLine", "seriesLine",   "tagsLine",
                               "publisherLine", "isbnLine",   "commentsLabel"};
        // Seven names, seven expected entries.
        for (int i = 0; i < 7; ++i) QCOMPARE(textOf(d, names[i]), expected.at(i));
        for (QLabel* label : d.findChildren<QLabel*>()) {
            if (label->objectName().endsWith(QLatin1String("Line")) ||
                label->objectName() == "commentsLabel") {
                QCOMPARE(label->textFormat(), Qt::PlainText);
            }
        }
        if (auto* comments = d.findChild<QLabel*>(QStringLiteral("commentsLabel"))) {
            QVERIFY(comments->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        QCOMPARE(d.findChild<QLabel*>(QStringLiteral("titleLine"))->font().pointSize(), 14);
        QCOMPARE(d.findChild<QLabel*>(QStringLiteral("authorLine"))->styleSheet(),
                 QStringLiteral("color: gray"));
    }

    // The store's signals are emitted directly; the dialog is shown so its hiding on success can
    // be seen.
    void statuses() {
        TomekeepStore store;
        BookInfoDialog d(row(), DetailItem{}, &store);
        d.show();
        auto* status = d.findChild<QLabel*>(QStringLiteral("statusLabel"));

        // A failed device status: the line break becomes a space, the markup stays literal, and
        // the colour is orange.
        Q_EMIT store.statusChanged(QStringLiteral("Kobo failed: a\nb <b>c</b>"), true, false);
        QCOMPARE(status->text(), QStringLiteral("Kobo failed: a b <b>c</b>"));
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QCOMPARE(status->styleSheet(), QStringLiteral("color: orange"));

        // kobo is false, so the label keeps the earlier text and the window stays open.
        Q_EMIT store.statusChanged(QStringLiteral("1 books"), false, true);  // not a device status
        QCOMPARE(status->text(), QStringLiteral("Kobo failed: a b <b>c</b>"));
        QVERIFY(d.isVisible());

        // Any success closes the window, whichever book it concerns.
        Q_EMIT store.statusChanged(QStringLiteral("Stacking fix installed"), true, true);
        QCOMPARE(status->styleSheet(), QStringLiteral("color: green"));
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    // Worked values: 524288 × 1000 / 3145728 = 166. A done of 0 reads "1 KB", and 5000000 /
    // 1048576 ≈ 4.77 reads "4.8 MB". 1048576 is not above a MiB, so "1024 KB", while 1048577 is,
    // so "1.0 MB"; 1048576000 / 1048577 = 999. A done of 1500 and a total of 2047 both read "1
    // KB", with the bar at 732.
    void progress_data() {
        QTest::addColumn<qlonglong>("done");
        QTest::addColumn<qlonglong>("total");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("KB of MB") << 524288LL << 3145728LL
                                  << QStringLiteral("Syncing — 512 KB of 3.0 MB") << 166;
        QTest::newRow("nothing yet reads 1 KB")
            << 0LL << 5000000LL << QStringLiteral("Syncing — 1 KB of 4.8 MB") << 0;
        QTest::newRow("one MiB still in KB")
            << 1048576LL << 1048577LL << QStringLiteral("Syncing — 1024 KB of 1.0 MB") << 999;
        QTest::newRow("small file")
            << 1500LL << 2047LL << QStringLiteral("Syncing — 1 KB of 1 KB") << 732;
        // done and total are read apart: one poll may show done ahead of total.
        QTest::newRow("done ahead of total")
            << 3145728LL << 1048576LL << QStringLiteral("Syncing — 3.0 MB of 1024 KB") << 1000;
        QTest::newRow("finished") << 5000000LL << 5000000LL
                                  << QStringLiteral("Syncing — 4.8 MB of 4.8 MB") << 1000;
    }
    // One report on a fresh dialog; the bar shows, and its range and value and the status text
    // match the row.
    void progress() {
        QFETCH(qlonglong, done);
        QFETCH(qlonglong, total);
        QFETCH(QString, text);
        QFETCH(int, value);
        TomekeepStore store;
        BookInfoDialog d(row(), DetailItem{}, &store);
        auto* bar = d.findChild<QProgressBar*>(QStringLiteral("progressBar"));
        auto* status = d.findChild<QLabel*>(QStringLiteral("statusLabel"));

        Q_EMIT store.koboProgress(QStringLiteral("Emma"), done, total);
        QVERIFY(!bar->isHidden());
        QCOMPARE(bar->maximum(), 1000);
        QCOMPARE(bar->value(), value);
        QCOMPARE(status->text(), text);
        QCOMPARE(status->styleSheet(), QStringLiteral("color: orange"));
    }

    // The title filter, the busy bar for an unknown total, and an outcome hiding the bar.
    void busyBarAndOtherBooks() {
        TomekeepStore store;
        BookInfoDialog d(row(), DetailItem{}, &store);
        auto* bar = d.findChild<QProgressBar*>(QStringLiteral("progressBar"));
        auto* status = d.findChild<QLabel*>(QStringLiteral("statusLabel"));

        // Another title leaves the bar hidden and the status empty.
        Q_EMIT store.koboProgress(QStringLiteral("emma"), 10, 100);  // another title (case counts)
        QVERIFY(bar->isHidden());
        QCOMPARE(status->text(), QString());

        Q_EMIT store.statusChanged(QStringLiteral("Syncing “Emma” to Kobo…"), true, false);
        // A total of 0 gives the busy range 0–0 and keeps the status text set just before.
        Q_EMIT store.koboProgress(QStringLiteral("Emma"), 0, 0);
        QVERIFY(!bar->isHidden());
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 0);
        QCOMPARE(status->text(), QStringLiteral("Syncing “Emma” to Kobo…"));

        Q_EMIT store.koboOutcome(QJsonObject{{QStringLiteral("status"), QStringLiteral("failed")}});
        QVERIFY(bar->isHidden());
        // After the outcome, another book's report does not bring the bar back.
        Q_EMIT store.koboProgress(QStringLiteral("Other"), 10, 100);
        QVERIFY(bar->isHidden());
    }

    // A settable clock drives the notice. The first report at 1000 starts the timer. 16000 is
    // exactly 15000 ms later, so no notice; 16001 is past it. 16500 brings a new count and
    // restarts the timer; 40000 is full; 90000 repeats the full count, but done equals total.
    void stallNotice() {
        TomekeepStore store;
        BookInfoDialog d(row(), DetailItem{}, &store);
        qint64 now = 1000;
        // The lambda reads now by reference, so each report sets the time the dialog sees.
        d.setClock([&now] { return now; });
        auto* status = d.findChild<QLabel*>(QStringLiteral("statusLabel"));
        const QString stalled =
            QStringLiteral(" (stalled — leave it or force-quit; retry resumes)");
        auto report = [&](qint64 at, qint64 done, qint64 total) {
            now = at;
            Q_EMIT store.koboProgress(QStringLiteral("Emma"), done, total);
            return status->text();
        };
        QCOMPARE(report(1000, 2097152, 4194304), QStringLiteral("Syncing — 2.0 MB of 4.0 MB"));
        QCOMPARE(report(16000, 2097152, 4194304),
                 QStringLiteral("Syncing — 2.0 MB of 4.0 MB"));  // exactly 15 s
        QCOMPARE(report(16001, 2097152, 4194304),
                 QStringLiteral("Syncing — 2.0 MB of 4.0 MB") + stalled);
        QCOMPARE(report(16500, 3145728, 4194304),
                 QStringLiteral("Syncing — 3.0 MB of 4.0 MB"));  // moved on
        QCOMPARE(report(40000, 4194304, 4194304), QStringLiteral("Syncing — 4.0 MB of 4.0 MB"));
        QCOMPARE(report(90000, 4194304, 4194304),
                 QStringLiteral("Syncing — 4.0 MB of 4.0 MB"));  // complete

        // An outcome resets the clock: the next copy of the same count is not stalled at once.
        Q_EMIT store.koboOutcome(QJsonObject{});
        // After the outcome, 4194304 counts as a new value, so the timer starts at 200000 with no
        // notice, although the same count was last seen at 90000.
        QCOMPARE(report(200000, 4194304, 8388608), QStringLiteral("Syncing — 4.0 MB of 8.0 MB"));
    }

    // Clearing both address fields makes a click give the store's address-not-set status.
    void readSendsTheRowNotTheDetail() {
        TomekeepStore store;
        AppSettings s = store.settings();
        s.koboIp.clear();
        s.koboIps.clear();
        store.setSettings(s);
        DetailItem detail;
        detail.id = 99;
        detail.title = QStringLiteral("Detail Title");
        detail.author = QStringLiteral("Detail Author");
        BookInfoDialog d(row(), detail, &store);
        auto* read = d.findChild<QPushButton*>(QStringLiteral("readButton"));
        auto* status = d.findChild<QLabel*>(QStringLiteral("statusLabel"));

        read->click();
        QCOMPARE(status->text(), QStringLiteral("Kobo IP not set — enter it in Settings → Kobo"));

        // An address nothing listens on: the look-up fails quickly and names the row's book.
        s.koboIp = QStringLiteral("127.0.0.9");
        s.koboHandoffPromptDone = true;
        store.setSettings(s);
        QSignalSpy resolved(&store, &TomekeepStore::koboResolved);
        read->click();
        QCOMPARE(status->text(), QStringLiteral("Looking for “Emma” on Kobo…"));
        // The resolved answer carries the row's id 41, title and author, not the detail's id 99.
        QVERIFY(resolved.wait(30000));
        const QJsonObject answer = resolved.first().first().toJsonObject();
        QCOMPARE(answer.value(QStringLiteral("book_id")).toInteger(), 41);
        QCOMPARE(answer.value(QStringLiteral("book_title")).toString(), QStringLiteral("Emma"));
        QCOMPARE(answer.value(QStringLiteral("book_author")).toString(),
                 QStringLiteral("Austen, Jane"));
        // The button stays usable after a failed look-up.
        QVERIFY(read->isEnabled());
    }
};

QTEST_MAIN(BookInfoDialogTest)
#include "bookinfodialog_test.moc"
