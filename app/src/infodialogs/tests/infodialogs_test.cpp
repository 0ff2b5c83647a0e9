// About, Help and the update check's boxes, against the site stand-in of
// tools/with-test-peers.sh. Links that would open a browser are recorded instead.
#include "infodialogs/aboutdialog.h"
#include "infodialogs/helpdialog.h"
#include "infodialogs/updatechecker.h"
#include "testing/seenboxes.h"
#include "updatecheck/tests/site_standin.h"
#include "updatecheck/updatecheck.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

using namespace std::chrono_literals;

using namespace sitestandin;

// Records what the desktop would open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // The URLs the desktop was asked to open, in order; tests clear the list before each step.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices::setUrlHandler calls this slot by name, with the URL as its argument.
    void open(const QUrl& url) { opened << url; }
};

// Answers every modal box or dialog that comes up, and remembers what it showed.
class ModalPilot : public QObject {
    Q_OBJECT
public:
    // One modal window as it was first seen: title, text and its format, button captions, parent,
    // and whether it was a QMessageBox.
    struct Seen {
        QString title;
        QString text;
        QStringList buttons;
        QWidget* parent = nullptr;
        Qt::TextFormat format = Qt::AutoText;
        bool isBox = false;
    };
    QList<Seen> seen;
    // Used only for dialogs that are not message boxes; if no button has this caption, the dialog
    // stays open.
    QString answer = QStringLiteral("No");  // the update dialog's button to press

    QString describe() const { return describeBoxes(seen); }

    // Polls every 10 ms from the event loop, so it still runs while the code under test waits
    // inside a modal exec.
    ModalPilot() {
        connect(&m_timer, &QTimer::timeout, this, &ModalPilot::look);
        m_timer.start(10);
    }

private:
    void look() {
        QWidget* modal = QApplication::activeModalWidget();
        // The property marks a window once it is handled, so each modal is recorded once even
        // though the timer keeps firing until it closes.
        if (!modal || !modal->isVisible() || modal->property("piloted").toBool()) return;
        modal->setProperty("piloted", true);
        Seen s;
        s.title = modal->windowTitle();
        s.parent = modal->parentWidget();
        // For message boxes, captions lose their mnemonic ampersand and Ok closes the box.
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            s.isBox = true;
            s.text = box->text();
            s.format = box->textFormat();
            for (QAbstractButton* b : box->buttons())
                s.buttons << b->text().remove(QLatin1Char('&'));
            seen << s;
            box->button(QMessageBox::Ok)->click();
            return;
        }
        // For other dialogs, the text comes from the first label found, the captions from every
        // push button, and the button that matches answer is clicked.
        if (auto* label = modal->findChild<QLabel*>()) {
            s.text = label->text();
            s.format = label->textFormat();
        }
        QPushButton* press = nullptr;
        for (QPushButton* b : modal->findChildren<QPushButton*>()) {
            s.buttons << b->text();
            if (b->text() == answer) press = b;
        }
        seen << s;
        if (press) press->click();
    }
    QTimer m_timer;
};

class InfoDialogsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup() { restoreSite(); }
    void checks_data();
    void checks();
    void offerButtons_data();
    void offerButtons();
    void about();
    void aboutGoneBeforeTheAnswer();
    void helpPage();
    void helpLinks_data();
    void helpLinks();

private:
    static void waitDone(UpdateChecker& checker);
    UrlRecorder m_urls;
};

// Every scheme the dialogs may open goes to the recorder instead of a real handler;
// cleanupTestCase removes the same four.
void InfoDialogsTest::initTestCase() {
    for (const char* scheme : {"http", "https", "mailto", "tomekeep"}) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_urls, "open");
    }
}

void InfoDialogsTest::cleanupTestCase() {
    for (const char* scheme : {"http", "https", "mailto", "tomekeep"}) {
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

void InfoDialogsTest::waitDone(UpdateChecker& checker) {
    // Waits until the checker owns no network replies, for up to 40 s, then pauses briefly for any
    // box the answer raises.
    QTRY_VERIFY_WITH_TIMEOUT(checker.findChildren<QNetworkReply*>().isEmpty(), 40000);
    QTest::qWait(50);  // a box would be up by now
}

// Each row runs twice. A silent check shows only the offer; an asked check also reports "up to
// date" and errors. The current version is 1.09, so both 1.10 and 1.08 are offered, and an empty
// file counts as up to date. detail is a case-insensitive piece of the error text after its fixed
// head, or the offered version.
void InfoDialogsTest::checks_data() {
    QTest::addColumn<QString>("setup");  // "file", "none" (404), "stopped", "frozen"
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("shown");  // "", "up to date", "error", "offer"
    QTest::addColumn<QString>("detail");
    struct Row {
        const char* name;
        const char* setup;
        QByteArray body;
        const char* whenSilent;
        const char* whenAsked;
        const char* detail;
    };
    const Row rows[] = {
        {"same version", "file", "1.09\n", "", "up to date", ""},
        {"newer", "file", "1.10", "offer", "offer", "1.10"},
        {"older counts as new", "file", "1.08\r\n", "offer", "offer", "1.08"},
        {"empty file", "file", "", "", "up to date", ""},
        {"html sent with 200", "file", "<html><body>Log in to the hotspot</body></html>", "",
         "error", kNotAVersionNumber},
        {"404", "none", "", "", "error", "not found"},
        {"server stopped", "stopped", "", "", "error", "refused"},
        {"server stalled", "frozen", "", "", "error", "no answer within 1 s"},
    };
    for (const Row& r : rows) {
        for (bool silent : {true, false}) {
            QTest::addRow("%s, %s", r.name, silent ? "silent" : "asked")
                << r.setup << r.body << silent << (silent ? r.whenSilent : r.whenAsked) << r.detail;
        }
    }
}

void InfoDialogsTest::checks() {
    // Rows that need the network are skipped, with the reason, when the site cannot be reached.
    if (const QString why = siteMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    QFETCH(QString, setup);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    QFETCH(QString, shown);
    QFETCH(QString, detail);
    // A null body publishes no file, and the site answers that request with 404.
    publish(setup == "file" ? &body : nullptr);
    // The site is stopped or frozen before the check and restarted after waitDone, so later rows
    // find it running; cleanup() restores it as well.
    if (setup == "stopped") QVERIFY(siteCtl("stop"));
    if (setup == "frozen") QVERIFY(siteCtl("freeze"));

    QWidget window;
    ModalPilot pilot;
    m_urls.opened.clear();
    UpdateChecker checker;
    // A one-second transfer timeout ends the frozen row quickly, with the "no answer within 1 s"
    // detail.
    checker.setTransferTimeout(1s);
    checker.check(&window, silent);
    waitDone(checker);
    if (setup == "stopped") QVERIFY(siteCtl("start"));
    if (setup == "frozen") QVERIFY(siteCtl("thaw"));

    // No row opens a URL, because the offer is answered with the default No.
    QVERIFY(m_urls.opened.isEmpty());
    if (shown.isEmpty()) {
        QVERIFY2(pilot.seen.size() == 0, qPrintable(pilot.describe()));
        return;
    }
    QVERIFY2(pilot.seen.size() == 1, qPrintable(pilot.describe()));
    const ModalPilot::Seen& s = pilot.seen.first();
    // Every box is parented to the window passed to check.
    QCOMPARE(s.parent, &window);
    QCOMPARE(s.format, Qt::PlainText);
    if (shown == "up to date") {
        QVERIFY(s.isBox);
        QCOMPARE(s.title, QStringLiteral("Check for Updates"));
        QCOMPARE(s.text, QStringLiteral("Orvane Tomekeep 1.09 is up to date."));
    } else if (shown == "error") {
        QVERIFY(s.isBox);
        QCOMPARE(s.title, QStringLiteral("Check for Updates"));
        const QString head = "Could not reach " + updatesite::versionFile().toString() + ":\n";
        QVERIFY2(s.text.startsWith(head), qPrintable(s.text));
        QVERIFY2(s.text.mid(head.size()).contains(detail, Qt::CaseInsensitive), qPrintable(s.text));
    } else {
        QVERIFY(!s.isBox);
        QCOMPARE(s.title, QStringLiteral("Tomekeep Update"));
        QCOMPARE(s.text,
                 QStringLiteral("Orvane Tomekeep version %1 is ready. Download?").arg(detail));
        // The captions are compared as sets, so their order is not checked.
        QCOMPARE(QSet<QString>(s.buttons.begin(), s.buttons.end()),
                 (QSet<QString>{"Yes", "No", "Changelog"}));
    }
}

void InfoDialogsTest::offerButtons_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<QList<QUrl>>("opened");
    QTest::newRow("Yes") << "Yes" << QList<QUrl>{updatesite::downloadPage()};
    QTest::newRow("No") << "No" << QList<QUrl>{};
    QTest::newRow("Changelog") << "Changelog" << QList<QUrl>{updatesite::changelog()};
}

// Runs a silent check with no parent and answers the offer with press. Yes and Changelog each open
// one page, No opens none, and every choice closes the dialog.
void InfoDialogsTest::offerButtons() {
    if (const QString why = siteMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    QFETCH(QString, press);
    QFETCH(QList<QUrl>, opened);
    const QByteArray body("1.10\n");
    publish(&body);
    ModalPilot pilot;
    pilot.answer = press;
    m_urls.opened.clear();
    UpdateChecker checker;
    checker.check(nullptr, true);
    waitDone(checker);
    QVERIFY2(pilot.seen.size() == 1, qPrintable(pilot.describe()));
    QCOMPARE(m_urls.opened, opened);
    QVERIFY(!QApplication::activeModalWidget());  // every button ends the dialog
}

void InfoDialogsTest::about() {
    AboutDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About Orvane Tomekeep"));
    QCOMPARE(dialog.minimumSize(), QSize(380, 340));
    QCOMPARE(dialog.maximumSize(), QSize(380, 340));
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains("Orvane Tomekeep"));
    QVERIFY(texts.contains("Version 1.09"));
    QVERIFY(texts.contains("Donations defray server costs and fund development."));
    // Compared against the base and host without HTML escaping.
    const QString link =
        QStringLiteral("<a href=\"%1\">%2</a>").arg(updatesite::base(), updatesite::host());
    QVERIFY2(texts.contains(link), qPrintable(texts.join(" | ")));

    auto* donate = dialog.findChild<QPushButton*>("donateButton");
    QVERIFY(donate);
    QCOMPARE(donate->iconSize(), QSize(190, 20));
    QCOMPARE(donate->icon().availableSizes().value(0), QSize(190, 20));
    m_urls.opened.clear();
    donate->click();
    QCOMPARE(m_urls.opened, QList<QUrl>{updatesite::donationPage()});

    // The network part is skipped here when the site is missing, after the offline checks have
    // already run.
    if (const QString why = siteMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    QPushButton* check = nullptr;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == "Check for Updates") check = b;
    }
    QVERIFY(check);
    const QByteArray current("1.09\n");
    publish(&current);
    ModalPilot pilot;
    check->click();
    QTRY_VERIFY2_WITH_TIMEOUT(pilot.seen.size() == 1, qPrintable(pilot.describe()), 30000);
    QCOMPARE(pilot.seen[0].text, QStringLiteral("Orvane Tomekeep 1.09 is up to date."));
    QCOMPARE(pilot.seen[0].parent, &dialog);

    // With the site stopped, the second click brings up the error box. The site is restarted
    // before the text is inspected, so a failed check still leaves it running.
    QVERIFY(siteCtl("stop"));
    check->click();
    QTRY_VERIFY2_WITH_TIMEOUT(pilot.seen.size() == 2, qPrintable(pilot.describe()), 30000);
    QVERIFY(siteCtl("start"));
    QVERIFY2(pilot.seen[1].text.startsWith("Could not reach " +
                                           updatesite::versionFile().toString() + ":\n"),
             qPrintable(pilot.seen[1].text));
}

// The request hangs on the frozen site while the dialog is deleted, and the checker is deleted
// with it; after the thaw, no box appears for the 1.10 offer.
void InfoDialogsTest::aboutGoneBeforeTheAnswer() {
    if (const QString why = siteMissing(); !why.isEmpty()) QSKIP(qPrintable(why));
    const QByteArray newer("1.10");
    publish(&newer);
    QVERIFY(siteCtl("freeze"));
    ModalPilot pilot;
    auto* dialog = new AboutDialog;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "Check for Updates") b->click();
    }
    QTest::qWait(100);
    delete dialog;
    QVERIFY(siteCtl("thaw"));
    QTest::qWait(500);
    QVERIFY2(pilot.seen.size() == 0, qPrintable(pilot.describe()));
}

void InfoDialogsTest::helpPage() {
    HelpDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Orvane Tomekeep Help"));
    QCOMPARE(dialog.size(), QSize(760, 600));
    QTextBrowser* browser = dialog.browser();
    QCOMPARE(browser->source(), QUrl("qrc:/tomekeep/help.html"));
    const QString text = browser->toPlainText();
    QVERIFY(text.contains("✕ Close"));
    const QStringList headings = {"Orvane Tomekeep Help",
                                  "1. Getting started",
                                  "2. Kobo setup (do this once)",
                                  "3. Browsing the library",
                                  "4. Searching",
                                  "5. Book details",
                                  "6. Reading on Kobo",
                                  "7. Settings reference",
                                  "8. Menus & shortcuts",
                                  "9. Your data & passwords",
                                  "10. Troubleshooting",
                                  "Donations defray server costs and fund development."};
    // Each heading is searched from the end of the previous match, so a heading out of order fails
    // as missing.
    qsizetype at = 0;
    for (const QString& heading : headings) {
        const qsizetype found = text.indexOf(heading, at);
        QVERIFY2(found >= 0, qPrintable("missing or out of order: " + heading));
        at = found + heading.size();
    }
    // What this build does on Linux.
    for (const char* fact :
         {"Ctrl", "Secret Service", "~/.local/share/Orvane Software/Orvane Tomekeep", "port 22",
          "2222 is a different server"}) {
        QVERIFY2(text.contains(QString::fromUtf8(fact)), fact);
    }
    QVERIFY(!text.contains("Consolas"));

    // The footer picture comes from the resources, under its relative name.
    const QVariant picture =
        browser->loadResource(QTextDocument::ImageResource, QUrl("donatel.png"));
    QVERIFY(picture.isValid());
    QImage image;
    if (picture.typeId() == QMetaType::QImage)
        image = picture.value<QImage>();
    else if (picture.typeId() == QMetaType::QPixmap)
        image = picture.value<QPixmap>().toImage();
    else
        image = QImage::fromData(picture.toByteArray());
    QCOMPARE(image.size(), QSize(190, 20));

    // Every link in the page: the close link, or an outside https page; the picture links to
    // the donation page.
    QFile page(":/tomekeep/help.html");
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(page.readAll());
    // Collects every href value in the raw page; each one must be the close link or an https
    // address.
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    QStringList links;
    for (const auto& m : href.globalMatch(html)) links << m.captured(1);
    QVERIFY(links.contains("tomekeep:close"));
    QVERIFY(links.contains(updatesite::donationPage().toString()));
    for (const QString& link : links) {
        QVERIFY2(link == "tomekeep:close" || link.startsWith("https://"), qPrintable(link));
    }
}

// Only the exact close string closes the window; with a query it becomes an ordinary link for the
// desktop. Web links go out and leave the page shown, while relative, qrc and file links replace
// the browser's source, the relative one resolved against the help page.
void InfoDialogsTest::helpLinks_data() {
    QTest::addColumn<QUrl>("link");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QUrl>("source");  // what the browser shows afterwards
    QTest::addColumn<bool>("toDesktop");
    const QUrl help("qrc:/tomekeep/help.html");
    QTest::newRow("close") << QUrl("tomekeep:close") << true << help << false;
    QTest::newRow("close, not exactly") << QUrl("tomekeep:close?now") << false << help << true;
    QTest::newRow("web page") << QUrl("https://example.org/kobo") << false << help << false;
    QTest::newRow("relative") << QUrl("donatel.png") << false << QUrl("qrc:/tomekeep/donatel.png")
                              << false;
    QTest::newRow("qrc") << QUrl("qrc:/tomekeep/help.html#top") << false
                         << QUrl("qrc:/tomekeep/help.html#top") << false;
    QTest::newRow("file") << QUrl::fromLocalFile(QDir::tempPath() + "/page.html") << false
                          << QUrl::fromLocalFile(QDir::tempPath() + "/page.html") << false;
}

void InfoDialogsTest::helpLinks() {
    QFETCH(QUrl, link);
    QFETCH(bool, closes);
    QFETCH(QUrl, source);
    QFETCH(bool, toDesktop);
    HelpDialog dialog;
    dialog.show();
    m_urls.opened.clear();
    // Emitting the signal runs the dialog's handler directly, with no layout or mouse involved.
    Q_EMIT dialog.browser()->anchorClicked(link);
    QCOMPARE(dialog.isVisible(), !closes);
    if (closes) QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.browser()->source(), source);
    // https links and rows marked toDesktop must reach the recorder exactly once; all other links
    // must not reach it.
    const bool outside = link.scheme() == "https" || toDesktop;
    QCOMPARE(m_urls.opened, outside ? QList<QUrl>{link} : QList<QUrl>{});
}

// QTEST_MAIN supplies main, which creates the QApplication the dialogs need and runs each slot.
QTEST_MAIN(InfoDialogsTest)
#include "infodialogs_test.moc"
