#pragma once
// The short conversations that follow a device answer: the failure box, the offer to copy a
// missing book, the choice among several device files, the same title under another author
// and the one-time stacking-fix offer. Each runs its boxes modally and hands back what the
// user decided; the window carries the decision to the store. Every box shows library,
// device and path text as plain text.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QtGlobal>

class QWidget;

namespace KoboConversation {

// The book an answer is about.
struct Book {
    qint64 id = -1;
    QString title;
    QString author;
};

struct Choice {
    enum Kind { Nothing, OpenPath, Sync };
    Kind kind = Nothing;
    QString path;    // OpenPath: the device file
    qint64 id = -1;  // Sync: the library book
    QString title;   // the book's title for the status texts (both kinds)
};

// "4.8 MB" above 1 MiB, else whole KiB and at least "1 KB".
QString sizeText(qint64 bytes);

// A device file as the user sees it: "title — author", or the title alone.
QString candidateLabel(const QJsonObject& candidate);

// The book an answer concerns: the answer's own "book_id", "book_title" and "book_author",
// each taken from `fallback` only when the answer lacks it. The answer may arrive after the
// user has chosen another book, so the one it carries is the one to sync.
Book bookOf(const QJsonObject& answer, const Book& fallback);

// The active modal widget (a details dialog the open began in), else the window.
QWidget* boxParent(QWidget* window);

// A "Kobo" warning with the whole message.
void showFailure(QWidget* parent, const QString& message);

// The whole conversation for one resolution ("failed", "missing" or "found").
Choice onResolved(QWidget* parent, const QJsonObject& resolution, const Book& fallback);

// The pieces onResolved uses, open for the window's tests.
Choice offerSync(QWidget* parent, const QJsonObject& resolution, const Book& book);
Choice chooseCandidate(QWidget* parent, const QList<QJsonObject>& candidates, const Book& book);
Choice offerDifferentAuthor(QWidget* parent, const QList<QJsonObject>& candidates,
                            const Book& book);

// The stacking-fix offer; true only when "Install" was clicked.
bool askHandoff(QWidget* window);

}  // namespace KoboConversation
