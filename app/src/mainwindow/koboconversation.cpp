/*
 * Turns one device answer into a user decision through modal boxes and returns it as a Choice for
 * the caller to carry out. onResolved reads the answer's "status" and hands off to showFailure,
 * offerSync, chooseCandidate or offerDifferentAuthor. Candidates are device files given as JSON
 * objects with "title", "author" and "path". A Choice carries a device path to open, a library
 * book id to sync, or nothing when the user cancels. askHandoff is a separate yes-or-no question.
 */
#include "mainwindow/koboconversation.h"

#include <QApplication>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonValue>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace KoboConversation {

namespace {

// Binary units: sizeText divides by these, so "MB" and "KB" here mean 2^20 and 2^10 bytes.
constexpr qint64 kMiB = 1048576;
constexpr qint64 kKiB = 1024;
// Up to this many device files get a button of their own; more go into a list.
constexpr int kMaxOpenButtons = 3;

// A button text shows "&" only when doubled; a single one would become a mnemonic.
QString buttonText(const QString& text) {
    // The copy is needed because QString::replace changes the string it is called on, and the
    // argument is const.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString openButtonText(const QJsonObject& candidate) {
    return buttonText(QStringLiteral("Open “%1”").arg(candidateLabel(candidate)));
}

// The path comes from the device file, but the title comes from the library book, so status texts
// name the book the user picked.
Choice openChoice(const QJsonObject& candidate, const Book& book) {
    Choice choice;
    choice.kind = Choice::OpenPath;
    choice.path = candidate.value(QLatin1String("path")).toString();
    choice.title = book.title;
    return choice;
}

// With an empty title this returns a default Choice (Nothing), so no sync is requested for a book
// the answer could not name.
Choice syncChoice(const Book& book) {
    Choice choice;
    if (book.title.isEmpty()) return choice;
    choice.kind = Choice::Sync;
    choice.id = book.id;
    choice.title = book.title;
    return choice;
}

// A missing or non-array "candidates" gives an empty list, and any non-object entry becomes an
// empty object.
QList<QJsonObject> candidatesOf(const QJsonObject& resolution) {
    QList<QJsonObject> candidates;
    const QJsonArray array = resolution.value(QLatin1String("candidates")).toArray();
    for (const QJsonValue& value : array) candidates.append(value.toObject());
    return candidates;
}

}  // namespace

// Exactly 1 MiB is not above the bound, so it shows as "1024 KB". 5000000 bytes gives 4.77 and
// prints "4.8 MB". 500 bytes gives 0 KiB, which is raised to "1 KB".
QString sizeText(qint64 bytes) {
    if (bytes > kMiB) return QStringLiteral("%1 MB").arg(double(bytes) / double(kMiB), 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(qMax<qint64>(1, bytes / kKiB));
}

QString candidateLabel(const QJsonObject& candidate) {
    const QString title = candidate.value(QLatin1String("title")).toString();
    const QString author = candidate.value(QLatin1String("author")).toString();
    if (author.isEmpty()) return title;
    return QStringLiteral("%1 — %2").arg(title, author);
}

Book bookOf(const QJsonObject& answer, const Book& fallback) {
    Book book = fallback;
    const QJsonValue id = answer.value(QLatin1String("book_id"));
    if (id.isDouble()) book.id = qint64(id.toDouble());
    const QJsonValue title = answer.value(QLatin1String("book_title"));
    if (title.isString()) book.title = title.toString();
    const QJsonValue author = answer.value(QLatin1String("book_author"));
    if (author.isString()) book.author = author.toString();
    return book;
}

QWidget* boxParent(QWidget* window) {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return window;
}

void showFailure(QWidget* parent, const QString& message) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kobo"), message, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

Choice offerSync(QWidget* parent, const QJsonObject& resolution, const Book& book) {
    const qint64 size = qint64(resolution.value(QLatin1String("size_bytes")).toDouble(-1));
    const QString question =
        size >= 0 ? QStringLiteral("Sync this %1 book to Kobo via WiFi?").arg(sizeText(size))
                  : QStringLiteral("Sync this book to Kobo via WiFi? (size unknown)");
    const QString text =
        resolution.value(QLatin1String("message")).toString() + QLatin1String("\n\n") + question;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Not on Kobo"), text,
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setTextFormat(Qt::PlainText);
    // Cancel, Escape or closing the window all count as a refusal.
    if (box.exec() != QMessageBox::Ok) return {};
    return syncChoice(book);
}

// Up to kMaxOpenButtons candidates get one button each. Any more go into a combo box, because that
// many buttons would crowd the box.
Choice chooseCandidate(QWidget* parent, const QList<QJsonObject>& candidates, const Book& book) {
    const QString title = QStringLiteral("Several copies on Kobo");
    if (candidates.size() <= kMaxOpenButtons) {
        QMessageBox box(
            QMessageBox::Question, title,
            QStringLiteral("More than one file on the Kobo matches this book. Open which one?"),
            QMessageBox::NoButton, parent);
        box.setTextFormat(Qt::PlainText);
        QList<QAbstractButton*> openButtons;
        for (const QJsonObject& candidate : candidates)
            openButtons.append(box.addButton(openButtonText(candidate), QMessageBox::ActionRole));
        box.addButton(QMessageBox::Cancel);
        box.exec();
        // Cancel or closing the box leaves a button outside openButtons, so indexOf returns -1 and
        // nothing is chosen.
        const int chosen = openButtons.indexOf(box.clickedButton());
        if (chosen < 0) return {};
        return openChoice(candidates.at(chosen), book);
    }

    // This branch runs only with more than kMaxOpenButtons candidates, so items is never empty
    // when constFirst is read below.
    QStringList items;
    for (const QJsonObject& candidate : candidates) {
        QString item = candidateLabel(candidate);
        // The last two path segments set apart files with the same label; "/mnt/onboard/A/B.epub"
        // gives "A/B.epub".
        const QString tail =
            candidate.value(QLatin1String("path")).toString().section(QLatin1Char('/'), -2, -1);
        if (!tail.isEmpty()) item = QStringLiteral("%1  ·  %2").arg(item, tail);
        items.append(item);
    }
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(QStringLiteral("Open which one?"));
    dialog.setComboBoxItems(items);
    dialog.setComboBoxEditable(false);
    dialog.setTextValue(items.constFirst());
    if (dialog.exec() != QDialog::Accepted) return {};
    // Identical items open the first of them: the text is all the dialog gives back.
    const int chosen = items.indexOf(dialog.textValue());
    if (chosen < 0) return {};
    return openChoice(candidates.at(chosen), book);
}

Choice offerDifferentAuthor(QWidget* parent, const QList<QJsonObject>& candidates,
                            const Book& book) {
    QString text = QStringLiteral("“%1” isn't on the Kobo under this author.").arg(book.title);
    if (!book.author.isEmpty()) text += QStringLiteral(" Library author: %1.").arg(book.author);
    // Only the single-candidate case names the other book; with several, the buttons and the list
    // name them.
    if (candidates.size() == 1)
        text += QStringLiteral("\n\nThe Kobo has a different book with that title: %1.")
                    .arg(candidateLabel(candidates.constFirst()));
    else
        text += QStringLiteral("\n\nDifferent books on the Kobo share that title.");

    QMessageBox box(QMessageBox::Question, QStringLiteral("Not on Kobo"), text,
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QStringLiteral("Sync the library copy, or open one of those instead?"));
    QAbstractButton* syncButton =
        box.addButton(QStringLiteral("Sync this book"), QMessageBox::AcceptRole);
    QList<QAbstractButton*> openButtons;
    for (int i = 0; i < candidates.size() && i < kMaxOpenButtons; ++i)
        openButtons.append(
            box.addButton(openButtonText(candidates.at(i)), QMessageBox::ActionRole));
    // With more candidates than buttons, "Choose…" leads to chooseCandidate with the full list,
    // which therefore takes its combo-box branch.
    QAbstractButton* chooseButton =
        candidates.size() > kMaxOpenButtons
            ? box.addButton(QStringLiteral("Choose…"), QMessageBox::ActionRole)
            : nullptr;
    box.addButton(QMessageBox::Cancel);
    box.exec();

    QAbstractButton* clicked = box.clickedButton();
    // No button at all means the box was dismissed without a choice.
    if (clicked == nullptr) return {};
    if (clicked == syncButton) return syncChoice(book);
    if (chooseButton != nullptr && clicked == chooseButton)
        return chooseCandidate(parent, candidates, book);
    const int chosen = openButtons.indexOf(clicked);
    if (chosen < 0) return {};
    return openChoice(candidates.at(chosen), book);
}

Choice onResolved(QWidget* parent, const QJsonObject& resolution, const Book& fallback) {
    const QString status = resolution.value(QLatin1String("status")).toString();
    // The answer's own book fields override the fallback, because the user may have moved on to
    // another book since the request.
    const Book book = bookOf(resolution, fallback);
    if (status == QLatin1String("failed")) {
        showFailure(parent, resolution.value(QLatin1String("message")).toString());
        return {};
    }
    if (status == QLatin1String("missing")) return offerSync(parent, resolution, book);
    if (status != QLatin1String("found")) return {};

    // A non-empty "auto" path means the device side has already settled on one file, so it opens
    // without asking.
    const QJsonValue autoPath = resolution.value(QLatin1String("auto"));
    if (autoPath.isString() && !autoPath.toString().isEmpty()) {
        Choice choice;
        choice.kind = Choice::OpenPath;
        choice.path = autoPath.toString();
        choice.title = book.title;
        return choice;
    }
    const QList<QJsonObject> candidates = candidatesOf(resolution);
    if (candidates.isEmpty()) return {};
    // A missing "author_matched" counts as false, which leads to the different-author offer.
    if (resolution.value(QLatin1String("author_matched")).toBool(false))
        return chooseCandidate(parent, candidates, book);
    return offerDifferentAuthor(parent, candidates, book);
}

// Escape is mapped to "Not Now", and closing the box also leaves "Install" unclicked, so every way
// out except that button answers false.
bool askHandoff(QWidget* window) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("KOReader stacking fix"),
                    QStringLiteral("KOReader can pile up reader instances when opening book after "
                                   "book. Install a tiny, reversible fix on the Kobo so each new "
                                   "book replaces the last? Reading goes ahead either way."),
                    QMessageBox::NoButton, window);
    QAbstractButton* install = box.addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
    QAbstractButton* notNow = box.addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    box.setEscapeButton(notNow);
    box.exec();
    return box.clickedButton() == install;
}

}  // namespace KoboConversation
