/*
 * Reads the core's JSON rows into the plain row structs. Any missing or mistyped key keeps the
 * struct's default. Helpers in the anonymous namespace do all the typing: truncatedInt64 guards
 * each integer conversion, text and number accept only strings and doubles, and joinedTags
 * flattens a tag list. The author, series and tag readers share tileFromJson, and the four list
 * readers share parseRows, which calls each row type's fromJson. displayTitle stands apart and
 * formats a title with its series index.
 */
#include "results/rows.h"

#include <QJsonArray>
#include <QStringList>

#include <cmath>

namespace {

// Doubles outside this range have no signed 64-bit value; casting them is undefined.
constexpr double kInt64Low = -9223372036854775808.0;  // -2^63, exact
constexpr double kInt64High = 9223372036854775808.0;  // 2^63, first value past the range

qint64 truncatedInt64(const QJsonValue& v, qint64 fallback) {
    if (!v.isDouble()) return fallback;
    const double d = v.toDouble();
    // The negated test also rejects NaN, because every comparison with NaN is false. For example,
    // 1e300 and 2^63 give the fallback, while -3.9 passes and becomes -3.
    if (!(d >= kInt64Low && d < kInt64High)) return fallback;
    return static_cast<qint64>(d);  // truncates toward zero
}

// The id is -1 when it is absent, not a number, or outside the 64-bit range.
qint64 idOf(const QJsonObject& o) { return truncatedInt64(o.value(QLatin1String("id")), -1); }

QString text(const QJsonObject& o, QLatin1String key) {
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

double number(const QJsonObject& o, QLatin1String key, double fallback) {
    const QJsonValue v = o.value(key);
    return v.isDouble() ? v.toDouble() : fallback;
}

QString countText(const QJsonObject& o) {
    return QStringLiteral("%1 books").arg(truncatedInt64(o.value(QLatin1String("book_count")), 0));
}

QString joinedTags(const QJsonValue& v) {
    // A single string is taken as already joined, and any other non-array gives an empty string.
    // Inside an array, non-strings and empty strings are dropped, so ["a","",7,"b"] becomes "a,
    // b".
    if (!v.isArray()) return v.isString() ? v.toString() : QString();
    QStringList names;
    for (const QJsonValue& tag : v.toArray()) {
        const QString name = tag.isString() ? tag.toString() : QString();
        if (!name.isEmpty()) names.append(name);
    }
    return names.join(QStringLiteral(", "));
}

// What author, series and tag rows share: an id, a name and a "%1 books" subtitle.
template <typename Tile>
Tile tileFromJson(const QJsonObject& o) {
    Tile t;
    t.id = idOf(o);
    t.name = text(o, QLatin1String("name"));
    t.subtitle = countText(o);
    return t;
}

template <typename Row>
QList<Row> parseRows(const QJsonValue& v) {
    QList<Row> rows;
    const QJsonArray array = v.toArray();  // anything but an array reads as empty
    rows.reserve(array.size());
    for (const QJsonValue& element : array)
        rows.append(Row::fromJson(element.toObject()));  // a non-object reads as {}
    return rows;
}

}  // namespace

BookItem BookItem::fromJson(const QJsonObject& o) {
    BookItem b;
    b.id = idOf(o);
    b.title = text(o, QLatin1String("title"));
    b.author = text(o, QLatin1String("author"));
    b.path = text(o, QLatin1String("path"));
    b.coverHash = text(o, QLatin1String("cover_hash"));
    const QJsonValue hasCover = o.value(QLatin1String("has_cover"));
    // An explicit boolean has_cover wins. Otherwise a cover is assumed exactly when cover_hash is
    // a non-empty string. A non-boolean has_cover such as 1 is ignored.
    b.hasCover = hasCover.isBool() ? hasCover.toBool() : !b.coverHash.isEmpty();
    b.authorSort = text(o, QLatin1String("author_sort"));
    b.timestamp = text(o, QLatin1String("timestamp"));
    b.series = text(o, QLatin1String("series"));
    b.seriesIndex = number(o, QLatin1String("series_index"), 0);
    b.tags = joinedTags(o.value(QLatin1String("tags")));
    return b;
}

AuthorItem AuthorItem::fromJson(const QJsonObject& o) {
    AuthorItem a = tileFromJson<AuthorItem>(o);
    a.firstBookPath = text(o, QLatin1String("first_book_path"));
    return a;
}

SeriesItem SeriesItem::fromJson(const QJsonObject& o) {
    SeriesItem s = tileFromJson<SeriesItem>(o);
    s.firstBookPath = text(o, QLatin1String("first_book_path"));
    return s;
}

TagItem TagItem::fromJson(const QJsonObject& o) { return tileFromJson<TagItem>(o); }

DetailItem DetailItem::fromJson(const QJsonObject& o) {
    DetailItem d;
    d.id = idOf(o);
    d.title = text(o, QLatin1String("title"));
    d.author = text(o, QLatin1String("author"));
    d.series = text(o, QLatin1String("series"));
    d.seriesIndex = number(o, QLatin1String("series_index"), 0);
    d.comments = text(o, QLatin1String("comments"));
    // Unlike BookItem, a detail reads tags only as one string, so an array leaves the field empty.
    d.tags = text(o, QLatin1String("tags"));
    d.publisher = text(o, QLatin1String("publisher"));
    d.isbn = text(o, QLatin1String("isbn"));
    return d;
}

QList<BookItem> parseBooks(const QJsonValue& v) { return parseRows<BookItem>(v); }
QList<AuthorItem> parseAuthors(const QJsonValue& v) { return parseRows<AuthorItem>(v); }
QList<SeriesItem> parseSeries(const QJsonValue& v) { return parseRows<SeriesItem>(v); }
QList<TagItem> parseTags(const QJsonValue& v) { return parseRows<TagItem>(v); }

// A fractional index keeps six significant digits, so 1.1234567 shows as "#1.12346" and 11.5 as
// "#11.5".
QString displayTitle(const QString& title, const QString& series, double seriesIndex) {
    if (series.trimmed().isEmpty() || !(seriesIndex > 0))  // NaN is not above 0 either
        return title;
    // A whole index is printed digit for digit ('f', no decimals), never in exponent form
    // and never through an integer cast that a huge value would overflow.
    const QString index = std::trunc(seriesIndex) == seriesIndex
                              ? QString::number(seriesIndex, 'f', 0)
                              : QString::number(seriesIndex, 'g', 6);
    // Both strings are substituted in a single pass, so a "%2" inside the title is kept rather
    // than replaced by the index.
    return QStringLiteral("%1 #%2").arg(title, index);
}
