#pragma once
// The row types the front end reads from the core's JSON rows. A missing or mistyped key
// gives the member's default, never an error.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

struct BookItem {
    qint64 id = -1;
    QString title;
    QString author;  // as the core sent it: the sort form in book lists, the name elsewhere
    QString path;    // the book folder; the key of both cover caches
    QString coverHash;
    bool hasCover = false;
    QString authorSort;
    QString timestamp;
    QString series;
    double seriesIndex = 0;
    QString tags;  // joined with ", "

    static BookItem fromJson(const QJsonObject& o);
};

struct AuthorItem {
    qint64 id = -1;
    QString name;
    QString subtitle;  // "%1 books"
    QString firstBookPath;

    static AuthorItem fromJson(const QJsonObject& o);
};

struct SeriesItem {
    qint64 id = -1;
    QString name;
    QString subtitle;
    QString firstBookPath;

    static SeriesItem fromJson(const QJsonObject& o);
};

struct TagItem {
    qint64 id = -1;
    QString name;
    QString subtitle;

    static TagItem fromJson(const QJsonObject& o);
};

struct DetailItem {
    qint64 id = -1;
    QString title;
    QString author;
    QString series;
    double seriesIndex = 0;
    QString comments;
    QString tags;
    QString publisher;
    QString isbn;

    static DetailItem fromJson(const QJsonObject& o);
};
Q_DECLARE_METATYPE(DetailItem)

// Read the "ok" value of a list answer; rows keep the core's order, none is dropped.
QList<BookItem> parseBooks(const QJsonValue& v);
QList<AuthorItem> parseAuthors(const QJsonValue& v);
QList<SeriesItem> parseSeries(const QJsonValue& v);
QList<TagItem> parseTags(const QJsonValue& v);

// "%1 #%2" with the series index when the series is not blank and the index is above 0,
// else the title.
QString displayTitle(const QString& title, const QString& series, double seriesIndex);
