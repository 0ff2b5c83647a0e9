// The device conversations: which box each answer opens, its texts, and what the user's
// choice hands back to the window.

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QWidget>

#include "mainwindow/koboconversation.h"
#include "modalhelper.h"

using KoboConversation::Book;
using KoboConversation::Choice;

namespace {

// Every candidate built here has tier "exact", so the tests vary only title, author and path.
QJsonObject candidate(const QString& title, const QString& author, const QString& path) {
    return {{"title", title}, {"author", author}, {"path", path}, {"tier", "exact"}};
}

// autoPath is a QJsonValue so tests can pass a path, null, an empty string, an object or a number
// and see which of them open at once.
QJsonObject found(const QJsonValue& autoPath, bool authorMatched,
                  const QList<QJsonObject>& candidates) {
    QJsonArray array;
    for (const QJsonObject& c : candidates) array.append(c);
    return {{"status", "found"},
            {"auto", autoPath},
            {"author_matched", authorMatched},
            {"candidates", array}};
}

// The second candidate has no author and the third another spelling of it, so the list items show
// how each case is written.
QList<QJsonObject> fourCandidates() {
    return {candidate("Emma", "Jane Austen", "/mnt/onboard/Austen, Jane/Emma.epub"),
            candidate("Emma", "", "/mnt/onboard/Emma.epub"),
            candidate("Emma", "J. Austen", "/mnt/onboard/books/austen/Emma - J.epub"),
            candidate("Emma", "Jane Austen", "/mnt/onboard/x/Emma (1).epub")};
}

// The fallback book, id 7, with its author in "Last, First" form; that form shows in a
// different-author text only when the answer carries no author of its own.
const Book kPending{7, "Emma", "Austen, Jane"};

}  // namespace

// Each test queues answers on a ModalAnswerer before the call that opens boxes, then checks what
// it recorded: titles, texts, buttons and list items.
class ConversationTest : public StrayBoxTest {
    Q_OBJECT

private Q_SLOTS:
    void sizeTexts_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // 5,000,000 bytes is about 4.77 MiB, shown with one decimal as 4.8 MB.
        QTest::newRow("5,000,000") << qint64(5000000) << "4.8 MB";
        QTest::newRow("2,000") << qint64(2000) << "1 KB";
        // Zero and 100 bytes both read 1 KB, and 2,000 bytes (1.95 KiB) reads 1 KB too.
        QTest::newRow("zero") << qint64(0) << "1 KB";
        QTest::newRow("100") << qint64(100) << "1 KB";
        // The switch to MB comes only above 1,048,576 bytes: that exact size still reads 1024 KB,
        // one byte more reads 1.0 MB.
        QTest::newRow("exactly 1 MiB") << qint64(1048576) << "1024 KB";
        QTest::newRow("1 MiB + 1") << qint64(1048577) << "1.0 MB";
    }
    void sizeTexts() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(KoboConversation::sizeText(bytes), text);
    }

    // The sync offer: the question by size, and a sync only on OK with a title.
    void syncOffer_data() {
        QTest::addColumn<QJsonValue>("size");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("bookTitle");
        QTest::addColumn<bool>("syncs");
        // Negative, missing and non-numeric sizes all share this question.
        const QString unknown = "Sync this book to Kobo via WiFi? (size unknown)";
        QTest::newRow("5 MB, OK") << QJsonValue(5000000)
                                  << "Sync this 4.8 MB book to Kobo via WiFi?"
                                  << "OK"
                                  << "Emma" << true;
        // Zero is a known size, unlike -1, and gets the 1 KB question.
        QTest::newRow("0, OK") << QJsonValue(0) << "Sync this 1 KB book to Kobo via WiFi?"
                               << "OK"
                               << "Emma" << true;
        QTest::newRow("-1, Cancel") << QJsonValue(-1) << unknown << "Cancel"
                                    << "Emma" << false;
        QTest::newRow("missing size") << QJsonValue(QJsonValue::Undefined) << unknown << "OK"
                                      << "Emma" << true;
        // A size sent as a string counts as unknown even though it holds digits.
        QTest::newRow("size as text") << QJsonValue("12") << unknown << "OK"
                                      << "Emma" << true;
        // Without a title nothing is synced, even on OK.
        QTest::newRow("no title") << QJsonValue(2000) << "Sync this 1 KB book to Kobo via WiFi?"
                                  << "OK"
                                  << "" << false;
    }
    void syncOffer() {
        QFETCH(QJsonValue, size);
        QFETCH(QString, question);
        QFETCH(QString, answer);
        QFETCH(QString, bookTitle);
        QFETCH(bool, syncs);
        // The answer's message comes first in the box, then a blank line, then the question.
        QJsonObject missing{{"status", "missing"}, {"message", "Not on the Kobo: Emma"}};
        // An undefined column stands for an answer with no size_bytes key at all.
        if (!size.isUndefined()) missing.insert("size_bytes", size);
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickText(answer));
        // The answer names no book, so a sync takes id 9 and the title from the book passed in.
        const Choice choice = KoboConversation::onResolved(nullptr, missing, {9, bookTitle, "A"});
        QVERIFY2(answerer.seen().size() == 1, qPrintable(answerer.describe()));
        QCOMPARE(answerer.seen()[0].title, QString("Not on Kobo"));
        QCOMPARE(answerer.seen()[0].text, "Not on the Kobo: Emma\n\n" + question);
        QCOMPARE(choice.kind, syncs ? Choice::Sync : Choice::Nothing);
        if (syncs) {
            QCOMPARE(choice.id, qint64(9));
            QCOMPARE(choice.title, bookTitle);
        }
    }

    // The answer names its own book: a later choice in the window must not be synced instead.
    void carriedBookBeatsPending() {
        // The carried id 42 differs from kPending's 7, so the result shows which book won.
        const QJsonObject missing{{"status", "missing"},        {"message", "m"},
                                  {"size_bytes", 10},           {"book_id", 42},
                                  {"book_title", "Persuasion"}, {"book_author", "Jane Austen"}};
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickText("OK"));
        Choice choice = KoboConversation::onResolved(nullptr, missing, kPending);
        QCOMPARE(choice.kind, Choice::Sync);
        QCOMPARE(choice.id, qint64(42));
        QCOMPARE(choice.title, QString("Persuasion"));

        // The different-author text and its sync use the carried book too.
        QJsonObject other =
            found(QJsonValue::Null, false, {candidate("Persuasion", "Someone", "/a.epub")});
        other.insert("book_id", 42);
        other.insert("book_title", "Persuasion");
        other.insert("book_author", "Jane Austen");
        answerer.then(ModalAnswerer::clickText("Sync this book"));
        choice = KoboConversation::onResolved(nullptr, other, kPending);
        QCOMPARE(
            answerer.seen().last().text,
            QString("“Persuasion” isn't on the Kobo under this author. Library author: Jane Austen."
                    "\n\nThe Kobo has a different book with that title: Persuasion — Someone."));
        QCOMPARE(choice.kind, Choice::Sync);
        QCOMPARE(choice.id, qint64(42));
        // An open passes the carried title on for the status line.
        answerer.then(ModalAnswerer::clickText("Open “Persuasion — Someone”"));
        // The path comes from the candidate, the title from the carried book.
        choice = KoboConversation::onResolved(nullptr, other, kPending);
        QCOMPARE(choice.kind, Choice::OpenPath);
        QCOMPARE(choice.path, QString("/a.epub"));
        QCOMPARE(choice.title, QString("Persuasion"));
    }

    void foundWithoutChoice() {
        ModalAnswerer answerer;
        // "auto" opens at once.
        Choice choice =
            KoboConversation::onResolved(nullptr, found("/mnt/onboard/E.epub", true, {}), kPending);
        QCOMPARE(choice.kind, Choice::OpenPath);
        QCOMPARE(choice.path, QString("/mnt/onboard/E.epub"));
        QCOMPARE(choice.title, QString("Emma"));
        // Null or empty "auto" and no candidates, a non-array, an unknown status: nothing at all.
        for (const QJsonObject& answer :
             {found(QJsonValue::Null, true, {}), found("", false, {}),
              QJsonObject{{"status", "found"}, {"auto", QJsonObject{}}, {"candidates", "x"}},
              QJsonObject{{"status", "found"}, {"auto", 5}}, QJsonObject{{"status", "odd"}},
              QJsonObject{}}) {
            // Each of these answers yields Nothing; the count checked below shows that none opened
            // a box either.
            QCOMPARE(KoboConversation::onResolved(nullptr, answer, kPending).kind, Choice::Nothing);
        }
        // The wait gives a stray box time to appear before the count is checked.
        QTest::qWait(50);
        QVERIFY2(answerer.seen().size() == 0, qPrintable(answerer.describe()));
    }

    void twoMatchedCandidates() {
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickText("Open “Emma”"));
        // Two matched candidates give a box of buttons; the one with an empty author shows its
        // title alone.
        const QList<QJsonObject> two{candidate("Emma", "Jane Austen", "/mnt/onboard/a/Emma.epub"),
                                     candidate("Emma", "", "/mnt/onboard/Emma.epub")};
        const Choice choice =
            KoboConversation::onResolved(nullptr, found(QJsonValue::Null, true, two), kPending);
        QVERIFY2(answerer.seen().size() == 1, qPrintable(answerer.describe()));
        const SeenBox& box = answerer.seen()[0];
        QCOMPARE(box.title, QString("Several copies on Kobo"));
        QCOMPARE(box.text,
                 QString("More than one file on the Kobo matches this book. Open which one?"));
        QVERIFY(box.buttons.contains("Open “Emma — Jane Austen”"));
        QVERIFY(box.buttons.contains("Open “Emma”"));
        QCOMPARE(box.buttons.size(), 3);  // two opens and Cancel
        QCOMPARE(choice.kind, Choice::OpenPath);
        QCOMPARE(choice.path, QString("/mnt/onboard/Emma.epub"));

        // Cancel on the same box gives Nothing.
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Cancel));
        QCOMPARE(KoboConversation::onResolved(nullptr, found(QJsonValue::Null, true, two), kPending)
                     .kind,
                 Choice::Nothing);
    }

    // Four matched candidates go to a list instead of buttons.
    void fourMatchedCandidatesGoToTheList() {
        ModalAnswerer answerer;
        // Items count from zero: 2 picks the third candidate.
        answerer.then(ModalAnswerer::chooseItem(2));
        const Choice choice = KoboConversation::onResolved(
            nullptr, found(QJsonValue::Null, true, fourCandidates()), kPending);
        QVERIFY2(answerer.seen().size() == 1, qPrintable(answerer.describe()));
        const SeenBox& list = answerer.seen()[0];
        QCOMPARE(list.title, QString("Several copies on Kobo"));
        QCOMPARE(list.text, QString("Open which one?"));
        // Each item is the title, " — author" when there is one, then "  ·  " and the path's last
        // two parts: /mnt/onboard/Emma.epub reads "onboard/Emma.epub".
        QCOMPARE(list.items, QStringList({"Emma — Jane Austen  ·  Austen, Jane/Emma.epub",
                                          "Emma  ·  onboard/Emma.epub",
                                          "Emma — J. Austen  ·  austen/Emma - J.epub",
                                          "Emma — Jane Austen  ·  x/Emma (1).epub"}));
        QCOMPARE(choice.path, QString("/mnt/onboard/books/austen/Emma - J.epub"));
    }

    void identicalItemsOpenTheFirst() {
        // Different files whose items read the same: the choice can only mean the first.
        QList<QJsonObject> same;
        // The roots differ only above the last two path parts, so all four items read "Emma  ·
        // books/Emma.epub".
        for (const char* root : {"/mnt/a", "/mnt/b", "/mnt/c", "/mnt/d"})
            same.append(candidate("Emma", "", QString(root) + "/books/Emma.epub"));
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::chooseItem(3));
        const Choice choice = KoboConversation::chooseCandidate(nullptr, same, kPending);
        QVERIFY2(answerer.seen().size() == 1, qPrintable(answerer.describe()));
        QCOMPARE(answerer.seen()[0].items.last(), QString("Emma  ·  books/Emma.epub"));
        QCOMPARE(choice.kind, Choice::OpenPath);
        // The fourth item was chosen, yet the path is the first candidate's.
        QCOMPARE(choice.path, QString("/mnt/a/books/Emma.epub"));
    }

    // An unmatched author with four candidates opens a button box first; "Choose…" there leads to
    // the list, so two boxes are seen.
    void differentAuthorWithFour() {
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickText("Choose…"));
        // The second queued answer goes to the list and picks its fourth item.
        answerer.then(ModalAnswerer::chooseItem(3));
        const Choice choice = KoboConversation::onResolved(
            nullptr, found(QJsonValue::Null, false, fourCandidates()), kPending);
        QVERIFY2(answerer.seen().size() == 2, qPrintable(answerer.describe()));
        const SeenBox& box = answerer.seen()[0];
        QCOMPARE(box.title, QString("Not on Kobo"));
        QCOMPARE(box.text,
                 QString("“Emma” isn't on the Kobo under this author. Library author: Austen, Jane."
                         "\n\nDifferent books on the Kobo share that title."));
        QCOMPARE(box.informative, QString("Sync the library copy, or open one of those instead?"));
        QCOMPARE(box.buttons.size(), 6);  // sync, three opens, Choose…, Cancel
        QVERIFY(box.buttons.contains("Sync this book"));
        QVERIFY(box.buttons.contains("Choose…"));
        QCOMPARE(answerer.seen()[1].items.size(), 4);
        // The fourth item is x/Emma (1).epub, the candidate with no button in the first box.
        QCOMPARE(choice.path, QString("/mnt/onboard/x/Emma (1).epub"));
    }

    // Library and device text is shown as it is: markup stays text, "&" stays visible.
    void hostileTextsStayPlain() {
        // Markup, an ampersand, quotes and shell syntax in one string, used as both title and
        // candidate.
        const QString hostile = R"(<b>Bold</b> & "Q" $(touch pwned))";
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Cancel));
        // The result is not checked; only the box's texts and format are.
        KoboConversation::onResolved(
            nullptr, found(QJsonValue::Null, false, {candidate(hostile, "A & B", "/x.epub")}),
            {1, hostile, "<i>me</i>"});
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Ok));
        // A "failed" answer shows its message in a box titled Kobo.
        KoboConversation::onResolved(
            nullptr, {{"status", "failed"}, {"message", "<b>ssh</b> & co"}}, kPending);
        QVERIFY2(answerer.seen().size() == 2, qPrintable(answerer.describe()));
        const SeenBox& box = answerer.seen()[0];
        // Plain text format keeps the markup from being rendered.
        QCOMPARE(box.format, Qt::PlainText);
        QVERIFY(box.text.startsWith(
            "“" + hostile + "” isn't on the Kobo under this author. Library author: <i>me</i>."));
        // In button text each & is doubled, as Qt reads a single & as a shortcut marker and would
        // hide it.
        QVERIFY(box.buttons.contains(R"(Open “<b>Bold</b> && "Q" $(touch pwned) — A && B”)"));
        QCOMPARE(answerer.seen()[1].title, QString("Kobo"));
        QCOMPARE(answerer.seen()[1].format, Qt::PlainText);
        QCOMPARE(answerer.seen()[1].text, QString("<b>ssh</b> & co"));
    }

    void failureShowsTheWholeMessage() {
        // A 300-character tail checks that the message is shown whole, not cut short.
        const QString message = QString("ssh connect failed: ") + QString(300, 'x');
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Ok));
        QCOMPARE(KoboConversation::onResolved(nullptr, {{"status", "failed"}, {"message", message}},
                                              kPending)
                     .kind,
                 Choice::Nothing);
        QVERIFY2(answerer.seen().size() == 1, qPrintable(answerer.describe()));
        QCOMPARE(answerer.seen()[0].text, message);
    }

    // The offer is answered once, with "install" only for the Install button.
    void handoffOffer_data() {
        // how picks one of the four answers below, by position.
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("install");
        QTest::newRow("Install") << 0 << true;
        QTest::newRow("Not Now") << 1 << false;
        QTest::newRow("Escape") << 2 << false;
        QTest::newRow("closed") << 3 << false;
    }
    void handoffOffer() {
        QFETCH(int, how);
        QFETCH(bool, install);
        QWidget window;
        ModalAnswerer answerer;
        // In row order: the Install button, the Not Now button, the Escape key, closing the box's
        // window.
        const ModalAnswerer::Answer answers[] = {
            ModalAnswerer::clickText("Install"), ModalAnswerer::clickText("Not Now"),
            ModalAnswerer::escape(), ModalAnswerer::closeWindow()};
        answerer.then(answers[how]);
        // askHandoff returns true only for Install; Escape and closing count as declining.
        QCOMPARE(KoboConversation::askHandoff(&window), install);
        QVERIFY2(answerer.seen().size() == 1, qPrintable(answerer.describe()));
        QCOMPARE(answerer.seen()[0].title, QString("KOReader stacking fix"));
        // The box offers exactly these two buttons.
        QCOMPARE(answerer.seen()[0].buttons, QStringList({"Install", "Not Now"}));
    }

    // A box about an open begun in a details dialog sits on that dialog.
    void boxesSitOnTheActiveModal() {
        QWidget window;
        // With no modal dialog running, boxParent gives back the window itself.
        QCOMPARE(KoboConversation::boxParent(&window), &window);
        QDialog details(&window);
        QWidget* parentSeen = nullptr;
        // The single shot runs inside exec's event loop, while the dialog is the active modal,
        // then rejects it so exec returns.
        QTimer::singleShot(0, &details, [&] {
            parentSeen = KoboConversation::boxParent(&window);
            details.reject();
        });
        details.exec();
        QCOMPARE(parentSeen, &details);
    }
};

// QTEST_MAIN creates the application object and runs each private slot in turn, with its _data
// rows.
QTEST_MAIN(ConversationTest)
#include "conversation_test.moc"
