// The row readers on hand-made rows, and on the real core's answers for a generated library.
#include "results/results.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Any text that does not parse to a JSON object gives an empty object.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

// The library the core reads: every reader's interesting field once.
const char* const kLibrary = R"({"books": [
  {"id": 3, "title": "Harbour Lights", "authors": ["Ann Veil"], "series": "Coast", "series_index": 2,
   "tags": ["sea", "night"], "publisher": "Gull Press", "isbn": "9780000000002",
   "comments": "<p>Lamps <b>on</b> the quay.</p>", "cover": {"width": 40, "height": 60, "color": [1, 2, 3]}},
  {"id": 7, "title": "Tide %2 Table", "authors": ["Ann Veil", "Bo Crane"], "series": "Coast",
   "series_index": 11.5, "tags": ["sea"], "has_cover": false},
  {"id": 12, "title": "Quiet", "authors": ["Bo Crane"], "tags": []}
]})";

// The outcome of one core call, as ffiOk reports it.
struct Loaded {
    bool ok = false;
    QJsonValue value;
    QString error;
};

}  // namespace

class RowsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Writes kLibrary to a temporary folder and has the tool build a library from it under "lib".
    // The tool must finish within 60 s and exit with 0, and its stderr becomes the failure
    // message. m_cfg then points the core at that folder.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        const QString description = m_dir.filePath(QStringLiteral("library.json"));
        QFile file(description);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kLibrary);
        file.close();
        m_root = m_dir.filePath(QStringLiteral("lib"));
        QProcess make;
        make.start(QStringLiteral(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library"),
                   {description, m_root});
        QVERIFY(make.waitForFinished(60000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        m_cfg = QJsonDocument(QJsonObject{{"source", "local"}, {"local_dir", m_root}})
                    .toJson(QJsonDocument::Compact);
    }

    // Edge cases for BookItem::fromJson, one field type at a time, each compared against the
    // struct defaults.
    void books_data() {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("hasCover");
        QTest::addColumn<QString>("tags");
        QTest::addColumn<double>("seriesIndex");
        QTest::newRow("no keys") << QByteArray("{}") << qint64(-1) << false << QString() << 0.0;
        QTest::newRow("fraction truncated")
            << QByteArray(R"({"id":3.9})") << qint64(3) << false << QString() << 0.0;
        QTest::newRow("negative fraction toward zero")
            << QByteArray(R"({"id":-3.9})") << qint64(-3) << false << QString() << 0.0;
        QTest::newRow("id as text")
            << QByteArray(R"({"id":"3"})") << qint64(-1) << false << QString() << 0.0;
        QTest::newRow("id beyond 64 bits")
            << QByteArray(R"({"id":1e300})") << qint64(-1) << false << QString() << 0.0;
        // 2^63 is the first double past the qint64 range, and the half-open upper bound rejects
        // it.
        QTest::newRow("id just past 2^63") << QByteArray(R"({"id":9223372036854775808.0})")
                                           << qint64(-1) << false << QString() << 0.0;
        QTest::newRow("cover from hash")
            << QByteArray(R"({"cover_hash":"ab12"})") << qint64(-1) << true << QString() << 0.0;
        QTest::newRow("has_cover wins") << QByteArray(R"({"cover_hash":"ab","has_cover":false})")
                                        << qint64(-1) << false << QString() << 0.0;
        // has_cover 1 is not a boolean, so the cover falls back to the hash, which is empty,
        // giving false.
        QTest::newRow("has_cover not bool") << QByteArray(R"({"cover_hash":"","has_cover":1})")
                                            << qint64(-1) << false << QString() << 0.0;
        QTest::newRow("tags joined without empties")
            << QByteArray(R"({"tags":["a","",7,"b"]})") << qint64(-1) << false
            << QStringLiteral("a, b") << 0.0;
        QTest::newRow("tags as one text") << QByteArray(R"({"tags":"x, y"})") << qint64(-1) << false
                                          << QStringLiteral("x, y") << 0.0;
        QTest::newRow("tags as number")
            << QByteArray(R"({"tags":5})") << qint64(-1) << false << QString() << 0.0;
        // A string index is not a double, so series_index keeps its default of 0.
        QTest::newRow("index as text")
            << QByteArray(R"({"series_index":"2"})") << qint64(-1) << false << QString() << 0.0;
        QTest::newRow("index") << QByteArray(R"({"series_index":2.5})") << qint64(-1) << false
                               << QString() << 2.5;
    }

    void books() {
        QFETCH(QByteArray, row);
        QFETCH(qint64, id);
        QFETCH(bool, hasCover);
        QFETCH(QString, tags);
        QFETCH(double, seriesIndex);
        const BookItem b = BookItem::fromJson(object(row.constData()));
        QCOMPARE(b.id, id);
        QCOMPARE(b.hasCover, hasCover);
        QCOMPARE(b.tags, tags);
        QCOMPARE(b.seriesIndex, seriesIndex);
    }

    // A text field given a number, null, array or object reads as empty. hasCover also stays
    // false, because the hash is empty.
    void mistypedTextsGiveEmpty() {
        const BookItem b = BookItem::fromJson(object(
            R"({"title":1,"author":null,"path":[],"series":null,"cover_hash":null,"timestamp":{}})"));
        QVERIFY(b.title.isEmpty() && b.author.isEmpty() && b.path.isEmpty());
        QVERIFY(b.series.isEmpty() && b.coverHash.isEmpty() && b.timestamp.isEmpty());
        QCOMPARE(b.hasCover, false);
        const DetailItem d = DetailItem::fromJson(object(R"({"tags":["a","b"],"comments":null})"));
        QCOMPARE(d.tags, QString());  // details carry one text; an array is not read
        QCOMPARE(d.id, qint64(-1));
    }

    // book_count goes through truncatedInt64 with a fallback of 0: 4.7 becomes 4, while 1e30 and
    // the string "4" both give 0. The subtitle has no singular form, so a count of 1 shows "1
    // books".
    void tileCounts_data() {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("missing") << QByteArray("{}") << QStringLiteral("0 books");
        QTest::newRow("one") << QByteArray(R"({"book_count":1})") << QStringLiteral("1 books");
        QTest::newRow("fraction") << QByteArray(R"({"book_count":4.7})")
                                  << QStringLiteral("4 books");
        QTest::newRow("as text") << QByteArray(R"({"book_count":"4"})")
                                 << QStringLiteral("0 books");
        QTest::newRow("huge") << QByteArray(R"({"book_count":1e30})") << QStringLiteral("0 books");
        QTest::newRow("large exact")
            << QByteArray(R"({"book_count":12000000})") << QStringLiteral("12000000 books");
    }

    // The same rows apply to all three tile types, because they share tileFromJson.
    void tileCounts() {
        QFETCH(QByteArray, row);
        QFETCH(QString, subtitle);
        const QJsonObject o = object(row.constData());
        QCOMPARE(AuthorItem::fromJson(o).subtitle, subtitle);
        QCOMPARE(SeriesItem::fromJson(o).subtitle, subtitle);
        QCOMPARE(TagItem::fromJson(o).subtitle, subtitle);
    }

    // The non-objects 7 and null read as empty objects with id -1, yet all five elements are kept
    // in order.
    void listReadersKeepEverything() {
        const QJsonValue rows =
            QJsonDocument::fromJson(
                R"([{"id":9,"name":"b"},7,{"id":2,"name":"a"},null,{"id":9,"name":"b"}])")
                .array();
        const QList<AuthorItem> authors = parseAuthors(rows);
        QCOMPARE(authors.size(), 5);
        QCOMPARE(authors[0].id, qint64(9));
        QCOMPARE(authors[1].id, qint64(-1));
        QCOMPARE(authors[2].name, QStringLiteral("a"));  // core order, not sorted
        QCOMPARE(authors[3].id, qint64(-1));
        QCOMPARE(authors[4].id, qint64(9));  // duplicates stay
        QCOMPARE(parseBooks(rows).size(), 5);
        QCOMPARE(parseSeries(rows).size(), 5);
        QCOMPARE(parseTags(rows).size(), 5);
        // Each non-array value gives an empty list, including the string "[]", which is never
        // parsed.
        for (const QJsonValue& notList :
             {QJsonValue(), QJsonValue(3), QJsonValue(QJsonObject{{"id", 1}}),
              QJsonValue(QStringLiteral("[]"))}) {
            QVERIFY(parseBooks(notList).isEmpty());
            QVERIFY(parseTags(notList).isEmpty());
        }
    }

    // A whole index is printed with 'f' and a fractional one with 'g' and six digits. A zero,
    // negative or NaN index, or a blank series, gives the bare title.
    void displayTitles_data() {
        QTest::addColumn<QString>("series");
        QTest::addColumn<double>("index");
        QTest::addColumn<QString>("shown");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("index 2") << "Coast" << 2.0 << "Harbour Lights #2";
        QTest::newRow("index 1.0") << "Coast" << 1.0 << "Harbour Lights #1";
        QTest::newRow("index 2.5") << "Coast" << 2.5 << "Harbour Lights #2.5";
        QTest::newRow("six digits") << "Coast" << 1.1234567 << "Harbour Lights #1.12346";
        QTest::newRow("large whole") << "Coast" << 12000000.0 << "Harbour Lights #12000000";
        // 1e19 is past the qint64 range but is whole, so 'f' prints all twenty digits without any
        // integer cast.
        QTest::newRow("beyond int64") << "Coast" << 1e19 << "Harbour Lights #10000000000000000000";
        QTest::newRow("small fraction") << "Coast" << 0.001 << "Harbour Lights #0.001";
        QTest::newRow("zero") << "Coast" << 0.0 << "Harbour Lights";
        QTest::newRow("negative") << "Coast" << -1.0 << "Harbour Lights";
        QTest::newRow("nan") << "Coast" << nan << "Harbour Lights";
        QTest::newRow("blank series") << " \t" << 3.0 << "Harbour Lights";
        QTest::newRow("no series") << "" << 3.0 << "Harbour Lights";
    }

    void displayTitles() {
        QFETCH(QString, series);
        QFETCH(double, index);
        QFETCH(QString, shown);
        QCOMPARE(displayTitle(QStringLiteral("Harbour Lights"), series, index), shown);
    }

    // The title's "%2" survives because the title and index are substituted in one pass.
    void displayTitleKeepsPercentInTitle() {
        QCOMPARE(displayTitle(QStringLiteral("Tide %2 Table"), QStringLiteral("Coast"), 3),
                 QStringLiteral("Tide %2 Table #3"));
    }

    // The real core reads the generated library. The test asserts three books ordered by title,
    // with author names in sort form.
    void coreBookList() {
        const Loaded r = call(tomekeep_fetch_books(m_cfg.constData(), "", false, false, false));
        QVERIFY2(r.ok, qPrintable(r.error));
        const QList<BookItem> books = parseBooks(r.value);
        QCOMPARE(books.size(), 3);
        QCOMPARE(books[0].title, QStringLiteral("Harbour Lights"));  // by title sort
        QCOMPARE(books[1].title, QStringLiteral("Quiet"));
        QCOMPARE(books[2].title, QStringLiteral("Tide %2 Table"));

        const BookItem& harbour = books[0];
        QCOMPARE(harbour.id, qint64(3));
        QCOMPARE(harbour.author, QStringLiteral("Veil, Ann"));  // the sort form in book lists
        QCOMPARE(harbour.series, QStringLiteral("Coast"));
        QCOMPARE(harbour.seriesIndex, 2.0);
        const QStringList tags = harbour.tags.split(QStringLiteral(", "));
        // Compared as sets, because the order of tags within the joined text is not asserted.
        QCOMPARE(QSet<QString>(tags.begin(), tags.end()),
                 QSet<QString>({QStringLiteral("sea"), QStringLiteral("night")}));
        QVERIFY(harbour.hasCover);
        // For this library the book folder is the author name and then "title (id)" under the
        // root, and the folder must really exist.
        QCOMPARE(harbour.path, m_root + QStringLiteral("/Ann Veil/Harbour Lights (3)"));
        QVERIFY(QDir(harbour.path).exists());
        QVERIFY(!harbour.timestamp.isEmpty());

        const BookItem& tide = books[2];
        QCOMPARE(tide.id, qint64(7));
        QCOMPARE(tide.seriesIndex, 11.5);
        // The library description sets has_cover to false for this book, so no cover is reported.
        QCOMPARE(tide.hasCover, false);
        QCOMPARE(displayTitle(tide.title, tide.series, tide.seriesIndex),
                 QStringLiteral("Tide %2 Table #11.5"));

        const BookItem& quiet = books[1];
        QCOMPARE(quiet.id, qint64(12));
        QVERIFY(quiet.series.isEmpty());
        QVERIFY(quiet.tags.isEmpty());
        QCOMPARE(displayTitle(quiet.title, quiet.series, quiet.seriesIndex),
                 QStringLiteral("Quiet"));
    }

    // Browsing "authors", "series" and "tags" returns tiles whose subtitles count the books in the
    // library: both authors have two books, and the one series has two.
    void coreTiles() {
        Loaded r = call(tomekeep_browse(m_cfg.constData(), "authors", false, false));
        QVERIFY2(r.ok, qPrintable(r.error));
        const QList<AuthorItem> authors = parseAuthors(r.value);
        QCOMPARE(authors.size(), 2);
        QCOMPARE(authors[0].name, QStringLiteral("Bo Crane"));  // by sort name: Crane, Veil
        QCOMPARE(authors[0].subtitle, QStringLiteral("2 books"));
        QCOMPARE(authors[1].subtitle, QStringLiteral("2 books"));
        QVERIFY(authors[0].id > 0);
        QVERIFY(authors[0].firstBookPath.startsWith(m_root));

        r = call(tomekeep_browse(m_cfg.constData(), "series", false, false));
        QVERIFY2(r.ok, qPrintable(r.error));
        const QList<SeriesItem> series = parseSeries(r.value);
        QCOMPARE(series.size(), 1);
        QCOMPARE(series[0].name, QStringLiteral("Coast"));
        QCOMPARE(series[0].subtitle, QStringLiteral("2 books"));
        QVERIFY(series[0].firstBookPath.startsWith(m_root));

        r = call(tomekeep_browse(m_cfg.constData(), "tags", false, false));
        QVERIFY2(r.ok, qPrintable(r.error));
        const QList<TagItem> tags = parseTags(r.value);
        QCOMPARE(tags.size(), 2);
        QCOMPARE(tags[0].name, QStringLiteral("night"));
        // "night" is on one book and "sea" on two, so the tags come back in name order with those
        // counts.
        QCOMPARE(tags[0].subtitle, QStringLiteral("1 books"));
        QCOMPARE(tags[1].name, QStringLiteral("sea"));
        QCOMPARE(tags[1].subtitle, QStringLiteral("2 books"));

        // A drill-in carries the display name, not the sort form.
        r = call(tomekeep_browse(
            m_cfg.constData(),
            QByteArray("author_books:" + QByteArray::number(authors[1].id)).constData(), false,
            false));
        QVERIFY2(r.ok, qPrintable(r.error));
        const QList<BookItem> drilled = parseBooks(r.value);
        // authors[1] is Ann Veil (sorted after Crane), who has two books. Her name must appear in
        // display form here.
        QCOMPARE(drilled.size(), 2);
        QVERIFY2(drilled[0].author.contains(QStringLiteral("Ann Veil")),
                 qPrintable(drilled[0].author));
    }

    // Detail for book 3 reads every DetailItem field. An unknown id, 999, must fail with a message
    // that names the id.
    void coreDetail() {
        Loaded r = call(tomekeep_detail(m_cfg.constData(), 3));
        QVERIFY2(r.ok, qPrintable(r.error));
        const DetailItem d = DetailItem::fromJson(r.value.toObject());
        QCOMPARE(d.id, qint64(3));
        QCOMPARE(d.title, QStringLiteral("Harbour Lights"));
        QCOMPARE(d.author, QStringLiteral("Ann Veil"));
        QCOMPARE(d.series, QStringLiteral("Coast"));
        QCOMPARE(d.seriesIndex, 2.0);
        QVERIFY2(d.comments.contains(QStringLiteral("Lamps on the quay.")), qPrintable(d.comments));
        // The library's "<p>…<b>on</b>…" comments come back as plain text, with no markup left.
        QVERIFY(!d.comments.contains(QLatin1Char('<')));
        QVERIFY(d.tags.contains(QStringLiteral("sea")) && d.tags.contains(QStringLiteral("night")));
        QCOMPARE(d.publisher, QStringLiteral("Gull Press"));
        QCOMPARE(d.isbn, QStringLiteral("9780000000002"));

        r = call(tomekeep_detail(m_cfg.constData(), 999));
        QVERIFY(!r.ok);
        QVERIFY2(r.error.contains(QStringLiteral("999")), qPrintable(r.error));
    }

    // Q_DECLARE_METATYPE lets DetailItem be stored in and read back from a QVariant, which is what
    // queued signal delivery needs.
    void detailTravelsThroughSignals() {
        QVERIFY(QMetaType::fromType<DetailItem>().isValid());
        DetailItem d;
        d.title = QStringLiteral("x");
        const QVariant v = QVariant::fromValue(d);
        QCOMPARE(v.value<DetailItem>().title, QStringLiteral("x"));
    }

private:
    // ffiOk takes ownership of the text, so each core answer is released inside this call.
    static Loaded call(char* text) {
        Loaded r;
        r.ok = ffiOk(text, r.value, r.error);
        return r;
    }

    // The temporary folder holding the description and the generated library; it lives as long as
    // the test object.
    QTemporaryDir m_dir;
    QString m_root;
    QByteArray m_cfg;
};

QTEST_GUILESS_MAIN(RowsTest)
#include "rows_test.moc"
