/*
 * Builds the details window for one book, then follows the store's device signals. The constructor
 * takes each field from the detail when it is non-empty and from the row otherwise. The series
 * name and its number are taken together from whichever of the two has a series name. The Read
 * button asks the store to open the row's book, and statusChanged, koboProgress and koboOutcome
 * then drive the status label, the progress bar and the stall notice. The progress state (last
 * byte count, stall start, whether a stall is being timed) is set by progress reports and cleared
 * by an outcome, so one copy's timing never carries into the next.
 */
#include "bookdialogs/bookinfodialog.h"

#include <QElapsedTimer>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "store/tomekeepstore.h"

namespace {

// The cover box; setCover scales into it keeping the aspect ratio, so an 800×600 picture becomes
// 160×120.
constexpr int kCoverWidth = 160;
constexpr int kCoverHeight = 240;
constexpr int kBarWidth = 140;
// The bar's resolution: its value is done × 1000 / total, so 524288 of 3145728 gives 166.
constexpr int kBarSteps = 1000;
// sizeText switches to MB only strictly above this, so exactly 1048576 bytes still reads "1024
// KB".
constexpr qint64 kMiB = 1024 * 1024;
// The notice needs the count unchanged for more than this: a report 15000 ms after the last change
// shows no notice, one at 15001 ms does.
constexpr qint64 kStallMs = 15000;

// Library text goes in as plain text, so markup in a title or author is shown as typed. The label
// gets its parent when a layout adds it.
QLabel* textLine(const QString& text, int pointSize, bool gray) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    if (gray) label->setStyleSheet(QStringLiteral("color: gray"));
    return label;
}

// Only differences between two readings are used, so the clock's reference point never matters.
qint64 steadyNowMs() {
    // Milliseconds since the clock's reference: steady, unaffected by clock changes.
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

}  // namespace

// Worked cases: 3145728 gives "3.0 MB"; 5000000 gives "4.8 MB"; 1500 and 0 both give "1 KB", by
// integer division with a floor of 1.
QString BookInfoDialog::sizeText(qint64 bytes) {
    if (bytes > kMiB) {
        return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / double(kMiB), 'f', 1));
    }
    return QStringLiteral("%1 KB").arg(qMax<qint64>(1, bytes / 1024));
}

BookInfoDialog::BookInfoDialog(const BookItem& book, const DetailItem& detail, TomekeepStore* store,
                               QWidget* parent)
    : QDialog(parent), m_book(book), m_store(store), m_clock(steadyNowMs) {
    setWindowTitle(QStringLiteral("Book Details"));
    resize(620, 560);

    // An empty detail field falls back to the row, so an empty DetailItem shows the row's title
    // and author.
    const QString title = detail.title.isEmpty() ? book.title : detail.title;
    // Name and number come from the same source: a detail with a number but no series name never
    // attaches its number to the row's series.
    const bool detailSeries = !detail.series.isEmpty();
    const QString series = detailSeries ? detail.series : book.series;
    const double seriesIndex = detailSeries ? detail.seriesIndex : book.seriesIndex;
    const QString author = detail.author.isEmpty() ? book.author : detail.author;

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* body = new QVBoxLayout(content);

    auto* top = new QHBoxLayout;
    m_cover = new QLabel(QStringLiteral("No cover"));
    m_cover->setObjectName(QStringLiteral("coverLabel"));
    m_cover->setFixedSize(kCoverWidth, kCoverHeight);
    m_cover->setAlignment(Qt::AlignCenter);
    top->addWidget(m_cover, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    // Every line gets an object name so it can be found by name, and an absent field gets no label
    // at all.
    auto add = [column](const QString& name, const QString& text, int pt, bool gray) {
        QLabel* line = textLine(text, pt, gray);
        line->setObjectName(name);
        column->addWidget(line);
    };
    add(QStringLiteral("titleLine"), displayTitle(title, series, seriesIndex), 14, false);
    add(QStringLiteral("authorLine"), author, 11, true);
    // The row's series counts here too, so a book with a series only in its row still gets a
    // series line.
    if (!series.isEmpty()) add(QStringLiteral("seriesLine"), series, 10, true);
    if (!detail.tags.isEmpty()) add(QStringLiteral("tagsLine"), detail.tags, 10, true);
    if (!detail.publisher.isEmpty())
        add(QStringLiteral("publisherLine"), detail.publisher, 10, true);
    if (!detail.isbn.isEmpty()) {
        add(QStringLiteral("isbnLine"), QStringLiteral("ISBN %1").arg(detail.isbn), 10, true);
    }
    column->addStretch();
    top->addLayout(column, 1);
    body->addLayout(top);

    // The comments keep their line breaks and can be selected with the mouse for copying.
    if (!detail.comments.isEmpty()) {
        auto* comments = new QLabel(detail.comments);
        comments->setObjectName(QStringLiteral("commentsLabel"));
        comments->setTextFormat(Qt::PlainText);
        comments->setWordWrap(true);
        comments->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body->addWidget(comments);
    }
    body->addStretch();
    scroll->setWidget(content);

    auto* buttons = new QHBoxLayout;
    auto* read = new QPushButton(QStringLiteral("📖 Read on Kobo"));
    read->setObjectName(QStringLiteral("readButton"));
    read->setDefault(true);
    read->setToolTip(QStringLiteral("Opens this book on the Kobo via KOReader"));
    connect(read, &QPushButton::clicked, this, &BookInfoDialog::onRead);
    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("closeButton"));
    // Close accepts rather than rejects, so closing by button and closing on a device success both
    // end with Accepted.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setTextFormat(Qt::PlainText);
    // A long status (a device's message naming a long file) wraps in the room the buttons
    // leave; it never widens the dialog past the screen. The whole text is its tooltip.
    m_status->setWordWrap(true);
    // The Ignored horizontal policy lets the label shrink below its text's width, so the wrap
    // happens instead of the dialog growing.
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("progressBar"));
    m_bar->setFixedWidth(kBarWidth);
    m_bar->setTextVisible(false);
    m_bar->hide();
    buttons->addWidget(read);
    buttons->addWidget(close);
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_bar);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);

    // With no store, nothing is connected and Read does nothing.
    if (m_store) {
        connect(m_store, &TomekeepStore::statusChanged, this, &BookInfoDialog::onKoboStatus);
        connect(m_store, &TomekeepStore::koboProgress, this, &BookInfoDialog::onKoboProgress);
        connect(m_store, &TomekeepStore::koboOutcome, this, &BookInfoDialog::onKoboOutcome);
    }
}

void BookInfoDialog::setCover(const QPixmap& pixmap) {
    // A null pixmap returns early, so the "No cover" text stays.
    if (pixmap.isNull()) return;
    m_cover->setPixmap(
        pixmap.scaled(kCoverWidth, kCoverHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void BookInfoDialog::setClock(Clock clock) { m_clock = std::move(clock); }

// The row's id, title and author are sent, never the detail's.
void BookInfoDialog::onRead() {
    if (m_store) m_store->openOnKobo(m_book.id, m_book.title, m_book.author);
}

void BookInfoDialog::onKoboStatus(const QString& text, bool kobo, bool ok) {
    // Statuses not about the device, such as library counts, leave the label as it is.
    if (!kobo) return;
    QString shown = text;
    // Line breaks become spaces, e.g. "a\nb" shows as "a b". The tooltip gets the same joined
    // text.
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    m_status->setText(shown);
    m_status->setToolTip(shown);
    m_status->setStyleSheet(ok ? QStringLiteral("color: green") : QStringLiteral("color: orange"));
    // Any successful device status closes the window with Accepted, whichever book it concerns.
    if (ok) accept();
}

void BookInfoDialog::onKoboProgress(const QString& title, qlonglong done, qlonglong total) {
    // An exact, case-sensitive title match: a report for "emma" does not move the bar of "Emma".
    if (title != m_book.title) return;
    // A total below 1 means the size is not known yet: a 0–0 range shows a busy bar, and the
    // status text is left as it is.
    if (total < 1) {
        m_bar->setRange(0, 0);
        m_bar->show();
        return;
    }
    // done and total are read apart from each other: done may briefly run ahead of total.
    const qint64 shownDone = qBound<qint64>(0, done, total);
    m_bar->setRange(0, kBarSteps);
    // Example: 1500 of 2047 gives 1500 × 1000 / 2047 = 732. A done value above total is clamped
    // first, so the bar stops at 1000.
    m_bar->setValue(int(shownDone * kBarSteps / total));
    m_bar->show();

    const qint64 now = m_clock();
    // The stall timer restarts only when the count changes; repeated reports of one count keep the
    // first time. The -1 start makes the first report count as a change.
    if (done != m_lastDone) {
        m_lastDone = done;
        m_stallStart = now;
        m_stallRunning = true;
    }
    // The text uses the raw done, so a report ahead of total reads e.g. "3.0 MB of 1024 KB" while
    // the bar shows full.
    QString text = QStringLiteral("Syncing — %1 of %2").arg(sizeText(done), sizeText(total));
    // A copy that has reached its total never shows the notice, however long it then waits.
    if (m_stallRunning && done < total && now - m_stallStart > kStallMs) {
        text += QStringLiteral(" (stalled — leave it or force-quit; retry resumes)");
    }
    m_status->setText(text);
    m_status->setStyleSheet(QStringLiteral("color: orange"));
}

void BookInfoDialog::onKoboOutcome(const QJsonObject& outcome) {
    Q_UNUSED(outcome);  // the status that comes with it says what happened
    m_bar->hide();
    // -1 never equals a reported count, so the next copy's first report restarts the stall timer
    // even if its count matches the last one.
    m_lastDone = -1;
    m_stallRunning = false;
}
