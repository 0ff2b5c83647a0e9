#pragma once
// One book's details with "Read on Kobo", and the progress of the copy to the device that
// reading may start. Library and device texts are shown as plain text: a title or a comment
// holding markup shows the markup, it is never rendered.

#include <QDialog>
#include <QJsonObject>
#include <QPixmap>
#include <QString>

#include <functional>

#include "results/results.h"

class QLabel;
class QProgressBar;
class TomekeepStore;

class BookInfoDialog : public QDialog {
    Q_OBJECT
public:
    BookInfoDialog(const BookItem& book, const DetailItem& detail, TomekeepStore* store,
                   QWidget* parent = nullptr);

    // A null pixmap keeps "No cover".
    void setCover(const QPixmap& pixmap);

    // Milliseconds of a steady clock; the stall notice is measured with it. Replaceable so
    // the notice can be checked without waiting.
    using Clock = std::function<qint64()>;
    void setClock(Clock clock);

    // "%1 MB" with one decimal above 1 MiB, else whole KiB, at least "1 KB".
    static QString sizeText(qint64 bytes);

private Q_SLOTS:
    void onRead();
    void onKoboStatus(const QString& text, bool kobo, bool ok);
    void onKoboProgress(const QString& title, qlonglong done, qlonglong total);
    void onKoboOutcome(const QJsonObject& outcome);

private:
    BookItem m_book;
    TomekeepStore* m_store = nullptr;
    QLabel* m_cover = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_bar = nullptr;
    Clock m_clock;
    bool m_stallRunning = false;
    qint64 m_stallStart = 0;  // clock time of the last new byte count
    qint64 m_lastDone = -1;
};
