// The main window over the real store and core, on a small generated local library: the
// pages, the pickers, the status line, the database box, the geometry, clicks on tiles,
// details, the device conversations as the store's signals bring them, and the executable's
// start.

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolBar>

#include <memory>

#include "bookdialogs/bookinfodialog.h"
#include "covers/diskcovercache.h"
#include "mainwindow/mainwindow.h"
#include "mainwindow/sortpicker.h"
#include "modalhelper.h"
#include "settings/appsettings.h"
#include "testing/ownfilekinds.h"
#include "testing/testfiles.h"
#include "tomekeep_version.h"

namespace {

const char kLibraryJson[] = R"({"books": [
  {"title": "Emma", "authors": ["Jane Austen"], "timestamp": "2024-03-02 10:00:00.000000+00:00",
   "tags": ["classics"], "comments": "<p>Handsome, clever and rich.</p>",
   "cover": {"width": 300, "height": 450, "color": [120, 170, 200]}, "formats": [{"format": "EPUB"}]},
  {"title": "Persuasion", "authors": ["Jane Austen"], "timestamp": "2024-03-03 10:00:00.000000+00:00",
   "tags": ["classics"], "cover": {"width": 300, "height": 450, "color": [20, 70, 100]},
   "formats": [{"format": "EPUB"}]},
  {"title": "A Study in Scarlet", "authors": ["Arthur Conan Doyle"], "timestamp": "2024-03-04 11:30:00.000000+00:00",
   "series": "Sherlock Holmes", "series_index": 1, "tags": ["mystery"],
   "cover": {"width": 300, "height": 450, "color": [200, 60, 50]}, "formats": [{"format": "EPUB"}]},
  {"title": "The Sign of the Four", "authors": ["Arthur Conan Doyle"], "timestamp": "2024-03-05 12:00:00.000000+00:00",
   "series": "Sherlock Holmes", "series_index": 2, "tags": ["mystery"],
   "cover": {"width": 300, "height": 450, "color": [90, 60, 40]}, "formats": [{"format": "EPUB"}]}
]})";

constexpr int kBooks = 4;
// For waits on loads: CI runs this beside a full parallel test run.
constexpr int kLoadWaitMs = 30000;

// Keeps every thread of the global pool busy until released, so the store's loads (which run
// there) wait: a test decides when a load may end instead of racing it. Painting a large
// area also splits work onto that pool, so a held window must not paint meanwhile.
class PoolHold {
public:
    PoolHold() : m_count(QThreadPool::globalInstance()->maxThreadCount()) {
        for (int i = 0; i < m_count; ++i) {
            QThreadPool::globalInstance()->start([this] {
                m_go.acquire();
                m_done.release();
            });
        }
    }
    ~PoolHold() {
        release();
        m_done.acquire(m_count);
    }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    void release() {
        if (m_released) return;
        m_released = true;
        m_go.release(m_count);
    }

private:
    const int m_count;
    bool m_released = false;
    QSemaphore m_go;
    QSemaphore m_done;
};

QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

class MainWindowTest : public StrayBoxTest {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_library;
    int m_run = 0;

    QString appData() const { return m_root.filePath(QString("appdata-%1").arg(m_run)); }
    QString settingsFile() const { return appData() + "/com.orvane.Tomekeep/settings.json"; }

    // A fresh settings folder holding `settings`; the next window reads it.
    void useSettings(const QJsonObject& settings) {
        ++m_run;
        qputenv("APPDATA", appData().toUtf8());
        if (settings.isEmpty()) return;
        QDir().mkpath(appData() + "/com.orvane.Tomekeep");
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(settings).toJson());
    }
    QJsonObject localLibrary(QJsonObject extra = {}) const {
        QJsonObject settings{
            {"LibrarySource", "local"}, {"LocalLibraryDir", m_library}, {"CheckForUpdates", false}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            settings.insert(it.key(), it.value());
        return settings;
    }

    // A library long enough to scroll every view it is opened on: 40 books of one author, one
    // series and one tag, and 40 authors of one book each. No files: no covers to wait for.
    QString longLibrary() {
        const QString dir = m_root.filePath("long-library");
        if (QFile::exists(dir + "/metadata.db")) return dir;
        QJsonArray books;
        for (int i = 1; i <= 40; ++i) {
            books.append(QJsonObject{{"title", QString("Saga Book %1").arg(i)},
                                     {"authors", QJsonArray{"Prolific Writer"}},
                                     {"series", "Long Saga"},
                                     {"series_index", i},
                                     {"tags", QJsonArray{"saga"}},
                                     {"files", false}});
            books.append(QJsonObject{{"title", QString("Single %1").arg(i)},
                                     {"authors", QJsonArray{QString("Author %1").arg(i)}},
                                     {"files", false}});
        }
        const QString spec = m_root.filePath("long-library.json");
        QFile file(spec);
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write(QJsonDocument(QJsonObject{{"books", books}}).toJson());
        file.close();
        if (QProcess::execute(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library", {spec, dir}) != 0)
            return {};
        return dir;
    }

    static QLabel* status(MainWindow& w) { return w.findChild<QLabel*>("statusLabel"); }
    static QStackedWidget* stack(MainWindow& w) { return w.findChild<QStackedWidget*>("stack"); }
    static QComboBox* sortBox(MainWindow& w) { return w.findChild<QComboBox*>("sortBox"); }
    static QComboBox* browseBox(MainWindow& w) { return w.findChild<QComboBox*>("browseBox"); }
    static QStringList items(QComboBox* box) {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i) texts.append(box->itemText(i));
        return texts;
    }
    static bool settled(MainWindow& w) { return !w.store().loading(); }
    static void click(QListView* view, int row) {
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_root.isValid());
        useScratchUserFolders(QDir(m_root.path()));
        const QString spec = m_root.filePath("library.json");
        QFile file(spec);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kLibraryJson);
        file.close();
        m_library = m_root.filePath("library");
        QCOMPARE(QProcess::execute(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library",
                                   {spec, m_library}),
                 0);
        // A fast load must fit inside one double click here, whatever the machine's load.
        QApplication::setDoubleClickInterval(1500);
    }

    void cleanupTestCase() {
        // The generated library is written read-only, as Calibre's files would be served.
        QDirIterator it(m_root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner);
        }
    }

    void firstLoadShowsTheGallery() {
        useSettings(localLibrary());
        MainWindow w;
        QCOMPARE(w.windowTitle(), QString("Orvane Tomekeep"));
        QCOMPARE(w.width(), w.style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 844);
        QCOMPARE(w.minimumWidth(), w.maximumWidth());
        QCOMPARE(stack(w)->currentIndex(), int(MainWindow::LoadingPage));
        QTRY_COMPARE_WITH_TIMEOUT(stack(w)->currentIndex(), int(MainWindow::GridPage), kLoadWaitMs);
        QCOMPARE(status(w)->text(), QString("%1 books").arg(kBooks));
        QCOMPARE(status(w)->styleSheet(), QString("color: gray"));
        QCOMPARE(browseBox(w)->currentText(), QString("Books"));
        QCOMPARE(items(sortBox(w)), QStringList({"Newest", "Oldest", "Author", "A–Z", "Z–A"}));
        QCOMPARE(sortBox(w)->currentText(), QString("Newest"));
        // The view mode is written at every start.
        QCOMPARE(readJson(settingsFile()).value("ViewMode").toString(), QString("grid"));
    }

    // No library configured: the empty page is the whole answer, no box. (The update check,
    // which would ask the test site that other tests change, is tested where it lives.)
    void unconfiguredShowsTheEmptyPage() {
        useSettings({{"CheckForUpdates", false}});
        ModalAnswerer answerer;
        MainWindow w;
        QTRY_COMPARE_WITH_TIMEOUT(stack(w)->currentIndex(), int(MainWindow::EmptyPage),
                                  kLoadWaitMs);
        QTest::qWait(100);
        QVERIFY2(answerer.seen().size() == 0, qPrintable(answerer.describe()));
        QCOMPARE(browseBox(w)->currentText(), QString("Books"));
        QCOMPARE(sortBox(w)->currentText(), QString("Newest"));
        QFile log(appData() + "/com.orvane.Tomekeep/errors.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.filter("[startup]").size(), 1);
        QVERIFY2(lines.filter("[startup]").first().endsWith("source smb (unconfigured)"),
                 qPrintable(lines.first()));
        // A view change still switches to the (empty) view.
        w.onViewMode(false);
        QCOMPARE(stack(w)->currentIndex(), int(MainWindow::ListPage));
    }

    void sortTable_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("drill");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("selectedPerSort");
        const QStringList books{"Newest", "Oldest", "Author", "A–Z", "Z–A"};
        QTest::newRow("books") << 0 << "" << books
                               << QStringList{"Author", "A–Z", "Z–A", "Newest", "Oldest"};
        QTest::newRow("authors") << 1 << "" << QStringList{"A–Z", "Z–A"}
                                 << QStringList{"A–Z", "A–Z", "Z–A", "A–Z", "A–Z"};
        QTest::newRow("series") << 2 << "" << QStringList{"Author", "A–Z", "Z–A"}
                                << QStringList{"Author", "A–Z", "Z–A", "Author", "Author"};
        QTest::newRow("tags") << 3 << "" << QStringList{"A–Z", "Z–A"}
                              << QStringList{"A–Z", "A–Z", "Z–A", "A–Z", "A–Z"};
        QTest::newRow("series drill") << 2 << "series" << QStringList{"Index", "A–Z", "Z–A"}
                                      << QStringList{"Index", "A–Z", "Z–A", "Index", "Index"};
        QTest::newRow("series drill from tags")
            << 3 << "series" << QStringList{"Index", "A–Z", "Z–A"}
            << QStringList{"Index", "A–Z", "Z–A", "Index", "Index"};
        QTest::newRow("author drill") << 1 << "author" << QStringList{"A–Z", "Z–A"}
                                      << QStringList{"A–Z", "A–Z", "Z–A", "A–Z", "A–Z"};
        QTest::newRow("tag drill") << 3 << "tag" << QStringList{"A–Z", "Z–A"}
                                   << QStringList{"A–Z", "A–Z", "Z–A", "A–Z", "A–Z"};
    }
    void sortTable() {
        QFETCH(int, mode);
        QFETCH(QString, drill);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, selectedPerSort);
        for (int sort = 0; sort <= 4; ++sort) {
            const SortPicker::Fill fill =
                SortPicker::fillFor(TomekeepStore::Mode(mode), drill, TomekeepStore::Sort(sort));
            QCOMPARE(fill.entries, entries);
            QCOMPARE(fill.entries.value(fill.selected), selectedPerSort[sort]);
        }
        // And back: each entry names one sort; "Index" and "Author" the author order.
        const QList<QPair<QString, int>> back{{"A–Z", 1},    {"Z–A", 2},    {"Newest", 3},
                                              {"Oldest", 4}, {"Author", 0}, {"Index", 0},
                                              {"", 0}};
        for (const auto& [text, sort] : back) QCOMPARE(int(SortPicker::sortForEntry(text)), sort);
    }

    // The picker shows the nearest entry; the store's sort changes only when the user picks.
    void refillsKeepTheStoresSort() {
        useSettings(localLibrary({{"BrowseMode", 1}, {"SortOrder", 0}}));
        MainWindow w;
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QCOMPARE(sortBox(w)->currentText(), QString("A–Z"));
        QCOMPARE(int(w.store().sort()), int(TomekeepStore::AuthorOrder));
        QTRY_COMPARE_WITH_TIMEOUT(stack(w)->currentIndex(), int(MainWindow::GridPage), kLoadWaitMs);
        // Drill into a series from the Series root: the picker offers the index order.
        browseBox(w)->setCurrentIndex(2);
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(w.store().shownKind(), QString("series"), kLoadWaitMs);
        click(w.findChild<QListView*>("gridView"), 0);
        QCOMPARE(items(sortBox(w)), QStringList({"Index", "A–Z", "Z–A"}));
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        sortBox(w)->setCurrentIndex(2);
        QCOMPARE(int(w.store().sort()), int(TomekeepStore::TitleDesc));
        sortBox(w)->setCurrentIndex(0);
        QCOMPARE(int(w.store().sort()), int(TomekeepStore::AuthorOrder));
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QCOMPARE(readJson(settingsFile()).value("SortOrder").toInt(), 0);
        QCOMPARE(readJson(settingsFile()).value("BrowseMode").toInt(), 2);
    }

    void restoresOddSettings() {
        useSettings(localLibrary({{"ViewMode", "List"}, {"BrowseMode", 7}, {"SortOrder", -2}}));
        MainWindow w;
        QCOMPARE(browseBox(w)->currentText(), QString("Tags"));
        QCOMPARE(int(w.store().mode()), int(TomekeepStore::Tags));
        QCOMPARE(int(w.store().sort()), int(TomekeepStore::AuthorOrder));
        QTRY_COMPARE_WITH_TIMEOUT(stack(w)->currentIndex(), int(MainWindow::GridPage), kLoadWaitMs);
        QCOMPARE(status(w)->text(), QString("2 tags"));
        QCOMPARE(readJson(settingsFile()).value("ViewMode").toString(), QString("grid"));
    }

    void deviceStatusIsSticky() {
        useSettings(localLibrary());
        MainWindow w;
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        TomekeepStore& store = w.store();
        QLabel* line = status(w);

        QCOMPARE(line->textFormat(), Qt::PlainText);  // titles may hold markup
        Q_EMIT store.statusChanged("Opened on Kobo: Emma", true, true);
        QCOMPARE(line->text(), QString("Opened on Kobo: Emma"));
        QCOMPARE(line->styleSheet(), QString("color: green"));
        Q_EMIT store.countsChanged("4 books");
        QCOMPARE(line->text(), QString("Opened on Kobo: Emma"));
        // A sort change keeps it.
        sortBox(w)->setCurrentIndex(3);
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QCOMPARE(line->text(), QString("Opened on Kobo: Emma"));

        Q_EMIT store.statusChanged("Kobo failed: ssh connect failed:\nrefused\r\n", true, false);
        QCOMPARE(line->text(), QString("Kobo failed: ssh connect failed: refused  "));
        QCOMPARE(line->styleSheet(), QString("color: orange"));

        // Back clears it: the next counts show.
        w.findChild<QToolBar*>("mainToolbar")->actions().first()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QCOMPARE(line->text(), QString("4 books"));
        QCOMPARE(line->styleSheet(), QString("color: gray"));

        // An empty device status leaves the line empty and not sticky.
        Q_EMIT store.statusChanged("", true, false);
        QCOMPARE(line->text(), QString());
        Q_EMIT store.countsChanged("4 books");
        QCOMPARE(line->text(), QString("4 books"));

        // A browse change clears it, Reload too.
        Q_EMIT store.statusChanged("Looking for “Emma” on Kobo…", true, false);
        browseBox(w)->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QCOMPARE(line->text(), QString("2 authors"));
        Q_EMIT store.statusChanged("Looking for “Emma” on Kobo…", true, false);
        w.onReload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QCOMPARE(line->text(), QString("2 authors"));
    }

    void databaseErrorBox() {
        useSettings(localLibrary({{"LocalLibraryDir", m_root.filePath("no-such-library")}}));
        ModalAnswerer answerer;
        // The first box is answered No (back to the root: fails again), the second Cancel.
        answerer.then([](QWidget* box) {
            // A second error while the box is open opens no second box.
            QMetaObject::invokeMethod(
                box,
                [box] {
                    auto* w = qobject_cast<MainWindow*>(box->parentWidget());
                    Q_EMIT w->store().dbError("again");
                    QTimer::singleShot(
                        100, box, [box] { ModalAnswerer::clickStandard(QMessageBox::No)(box); });
                },
                Qt::QueuedConnection);
        });
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Cancel));
        MainWindow w;
        QTRY_VERIFY2_WITH_TIMEOUT(answerer.seen().size() == 2, qPrintable(answerer.describe()),
                                  kLoadWaitMs);
        QTest::qWait(300);
        QVERIFY2(answerer.seen().size() == 2, qPrintable(answerer.describe()));
        QVERIFY2(answerer.unexpected() == 0, qPrintable(answerer.describe()));
        const SeenBox& box = answerer.seen()[0];
        QCOMPARE(box.title, QString("Calibre Database"));
        QCOMPARE(box.format, Qt::PlainText);
        QVERIFY2(box.text.startsWith("Calibre database not found at"), qPrintable(box.text));
        QVERIFY(box.text.endsWith(
            "\nDetails saved to errors.log in the data folder.\n\nOpen Settings?"));
        QCOMPARE(box.buttons.size(), 3);
        QCOMPARE(stack(w)->currentIndex(), int(MainWindow::EmptyPage));
    }

    void geometryIsSavedOnceAfterMoves() {
        useSettings(localLibrary());
        auto w = std::make_unique<MainWindow>();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The first show's own save.
        QTRY_VERIFY_WITH_TIMEOUT(
            !readJson(settingsFile()).value("WindowGeometry").toString().isEmpty(), kLoadWaitMs);
        const QByteArray before =
            readJson(settingsFile()).value("WindowGeometry").toString().toLatin1();
        QElapsedTimer sinceFirstMove;
        sinceFirstMove.start();
        for (int i = 0; i < 3; ++i) {
            w->move(20 + 10 * i, 30);
            QTest::qWait(200);
        }
        const QByteArray afterMoves =
            readJson(settingsFile()).value("WindowGeometry").toString().toLatin1();
        // Nothing saved while moves come closer than the delay; a machine that stalled past
        // the delay may have saved already, which proves nothing either way.
        if (sinceFirstMove.elapsed() < MainWindow::kGeometrySaveDelayMs) {
            QCOMPARE(afterMoves, before);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            readJson(settingsFile()).value("WindowGeometry").toString().toLatin1() != before,
            kLoadWaitMs);
        const QByteArray saved = QByteArray::fromBase64(
            readJson(settingsFile()).value("WindowGeometry").toString().toLatin1());
        QCOMPARE(saved, w->saveGeometry());

        // Closing saves at once.
        w->move(60, 40);
        const QByteArray atClose = w->saveGeometry();
        w->close();
        QCOMPARE(QByteArray::fromBase64(
                     readJson(settingsFile()).value("WindowGeometry").toString().toLatin1()),
                 atClose);
    }

    void geometryOffScreenIsRecentred() {
        // A geometry saved on a screen far to the right that is gone now.
        QByteArray geometry;
        {
            useSettings(localLibrary());
            MainWindow w;
            w.setGeometry(QRect(QPoint(9000, 7000), w.size()));
            geometry = w.saveGeometry();
        }
        useSettings(localLibrary({{"WindowGeometry", QString::fromLatin1(geometry.toBase64())}}));
        MainWindow w;
        const QPoint centre = w.frameGeometry().center();
        bool onScreen = false;
        for (QScreen* screen : QGuiApplication::screens())
            onScreen |= screen->geometry().contains(centre);
        QVERIFY2(onScreen, qPrintable(QString("centre %1,%2").arg(centre.x()).arg(centre.y())));
    }

    // The second click of a double click that drilled in must not open the book that the new
    // view shows under the pointer.
    void doubleClickDrillsOnly() {
        useSettings(localLibrary({{"BrowseMode", 1}}));
        ModalAnswerer answerer;
        MainWindow w;
        w.show();
        QTRY_COMPARE_WITH_TIMEOUT(w.store().shownKind(), QString("authors"), kLoadWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        auto* grid = w.findChild<QListView*>("gridView");
        click(grid, 0);
        QTRY_COMPARE_WITH_TIMEOUT(w.store().shownKind(), QString("books"), kLoadWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        click(grid, 0);  // within the double-click interval
        QTest::qWait(300);
        QVERIFY2(answerer.seen().size() == 0, qPrintable(answerer.describe()));

        // Later, a click opens the book's details.
        answerer.then([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
        QTest::qWait(QApplication::doubleClickInterval());
        click(grid, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(answerer.seen().size() == 1, qPrintable(answerer.describe()),
                                  kLoadWaitMs);
        QCOMPARE(answerer.seen()[0].title, QString("Book Details"));
    }

    // Details asked for while a load runs open once it is over, with the book clicked, even
    // when another book was sent to the Kobo in between.
    void detailsAskedDuringALoad() {
        useSettings(localLibrary({{"SortOrder", 1}}));  // by title sort: Emma, Persuasion, …
        MainWindow w;
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(w.store().model()->rowCount(), kBooks, kLoadWaitMs);
        auto* grid = w.findChild<QListView*>("gridView");

        const QRect second = grid->visualRect(grid->model()->index(1, 0));
        // The reload may not end before both inputs are in, however the threads are scheduled.
        w.setUpdatesEnabled(false);
        PoolHold hold;
        QStringList labels;
        ModalAnswerer answerer;
        answerer.then([&labels](QWidget* dialog) {
            for (QLabel* label : dialog->findChildren<QLabel*>()) labels.append(label->text());
            qobject_cast<QDialog*>(dialog)->reject();
        });
        w.onReload();
        QVERIFY(w.store().loading());
        // The loading page shows meanwhile; the click reaches the window as the view sends it.
        QMetaObject::invokeMethod(grid, "clicked", Q_ARG(QModelIndex, grid->model()->index(0, 0)));
        // "Open on Kobo" on another book before the details arrive.
        bool menuSeen = false;
        QTimer menuAnswer;
        menuAnswer.setInterval(10);
        connect(&menuAnswer, &QTimer::timeout, this, [&menuSeen] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || menuSeen) return;
            menuSeen = true;
            for (QAction* action : menu->actions())
                if (action->text() == "Open on Kobo") menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        menuAnswer.start();
        QMetaObject::invokeMethod(grid, "customContextMenuRequested",
                                  Q_ARG(QPoint, second.center()));
        QVERIFY(menuSeen);
        QVERIFY(w.store().loading());
        QVERIFY2(answerer.seen().size() == 0, qPrintable(answerer.describe()));
        hold.release();
        w.setUpdatesEnabled(true);
        QTRY_VERIFY2_WITH_TIMEOUT(answerer.seen().size() == 1, qPrintable(answerer.describe()),
                                  kLoadWaitMs);
        QCOMPARE(answerer.seen()[0].title, QString("Book Details"));
        QVERIFY2(labels.contains("Emma"), qPrintable(labels.join(" | ")));
        QVERIFY(!labels.contains("Persuasion"));
        QCOMPARE(w.findChild<QLabel*>("statusLabel")->text(),
                 QString("Kobo IP not set — enter it in Settings → Kobo"));
    }

    // The store's answers reach the conversations, and the choice goes back to the store.
    void conversationsThroughTheStore() {
        useSettings(localLibrary());
        MainWindow w;
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        TomekeepStore& store = w.store();
        QSignalSpy statuses(&store, &TomekeepStore::statusChanged);
        ModalAnswerer answerer;
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Ok));
        // No device address: the sync fails in the core, and that failure gets its own box.
        answerer.then(ModalAnswerer::clickStandard(QMessageBox::Ok));
        Q_EMIT store.koboResolved({{"status", "missing"},
                                   {"message", "“Persuasion” is not on the Kobo."},
                                   {"size_bytes", 5000000},
                                   {"book_id", 2},
                                   {"book_title", "Persuasion"},
                                   {"book_author", "Jane Austen"}});
        QTRY_VERIFY2_WITH_TIMEOUT(answerer.seen().size() == 2, qPrintable(answerer.describe()),
                                  kLoadWaitMs);
        QCOMPARE(answerer.seen()[0].title, QString("Not on Kobo"));
        QVERIFY(answerer.seen()[0].text.endsWith("Sync this 4.8 MB book to Kobo via WiFi?"));
        QCOMPARE(statuses.first().at(0).toString(), QString("Syncing “Persuasion” to Kobo…"));
        QCOMPARE(answerer.seen()[1].title, QString("Kobo"));
        QCOMPARE(answerer.seen()[1].text, QString("missing ip"));
        QVERIFY(status(w)->text().startsWith("Kobo failed: "));

        // An opened outcome gets no box.
        Q_EMIT store.koboOutcome({{"status", "opened"}, {"path", "/mnt/onboard/x.epub"}});
        QTest::qWait(100);
        QVERIFY2(answerer.seen().size() == 2, qPrintable(answerer.describe()));
    }

    // A FIFO in place of errors.log, and cover cache entries that are no covers: the window
    // still starts and shows every book with its cover, and real covers take those places.
    void damagedOwnFilesLetTheStartGoOn() {
        useSettings(localLibrary({{"CheckForUpdates", false}}));
        const QString log = appData() + "/com.orvane.Tomekeep/errors.log";
        QVERIFY(plantOwnFileKind("fifo", log));
        MainWindow w;
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), kLoadWaitMs);
        BookModel* model = w.store().model();
        QCOMPARE(model->rowCount(), kBooks);

        // Hidden, the window has asked for no cover yet.
        const QStringList kinds{"fifo", "link to /dev/zero", "huge sparse", "folder"};
        QStringList entries;
        for (int row = 0; row < kBooks; ++row) {
            const QString key = DiskCoverCache::keyFor(model->bookAt(row).path);
            entries << DiskCoverCache::defaultRoot() + "/" + key;
            QFile::remove(entries.last());
            QVERIFY(plantOwnFileKind(kinds[row], entries.last()));
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (int row = 0; row < kBooks; ++row) {
            QTRY_VERIFY_WITH_TIMEOUT(
                !model->index(row).data(BookModel::CoverRole).value<QPixmap>().isNull(),
                kLoadWaitMs);
        }
        for (const QString& entry : entries) {
            const QFileInfo info(entry);
            QVERIFY2(info.isFile() && !info.isSymLink() && info.size() > 0, qPrintable(entry));
        }
        QVERIFY(!QFileInfo(log).isFile());
    }

    // Every new view starts at its top, in the grid and in the list; only the same view's rows
    // refreshed in place (the staleness reload, covers arriving) keep the position.
    void scrollPosition_data() {
        QTest::addColumn<bool>("grid");
        QTest::addColumn<int>("browseMode");
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("keeps");
        struct Step {
            const char* name;
            int browseMode;  // the view it starts from
            bool keeps;
        };
        const Step steps[] = {
            {"browse mode", TomekeepStore::Books, false},
            {"drill-in", TomekeepStore::Authors, false},
            {"search", TomekeepStore::Books, false},
            {"sort", TomekeepStore::Books, false},
            {"back", TomekeepStore::Authors, false},
            {"another library", TomekeepStore::Books, false},
            {"reload", TomekeepStore::Books, true},
            {"staleness reload", TomekeepStore::Books, true},
            {"covers", TomekeepStore::Books, true},
        };
        for (const bool grid : {true, false}) {
            for (const Step& s : steps) {
                QTest::addRow("%s: %s", grid ? "grid" : "list", s.name)
                    << grid << s.browseMode << QString(s.name) << s.keeps;
            }
        }
    }

    void scrollPosition() {
        QFETCH(bool, grid);
        QFETCH(int, browseMode);
        QFETCH(QString, step);
        QFETCH(bool, keeps);
        const QString library = longLibrary();
        QVERIFY(!library.isEmpty());
        useSettings(localLibrary({{"LocalLibraryDir", library},
                                  {"BrowseMode", browseMode},
                                  {"ViewMode", grid ? "grid" : "list"},
                                  {"CheckForUpdates", false}}));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const int page = grid ? MainWindow::GridPage : MainWindow::ListPage;
        auto* view = w.findChild<QListView*>(grid ? "gridView" : "listView");
        BookModel* model = w.store().model();
        QTRY_VERIFY_WITH_TIMEOUT(settled(w) && stack(w)->currentIndex() == page, kLoadWaitMs);
        const auto rowTitled = [model](const QString& title) {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->bookAt(row).title == title) return model->index(row, 0);
            }
            return QModelIndex();
        };
        if (step == "back") {
            w.onTileActivated(rowTitled("Prolific Writer"));
            QTRY_VERIFY_WITH_TIMEOUT(settled(w) && w.store().shownKind() == "books", kLoadWaitMs);
        }

        QScrollBar* bar = view->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, kLoadWaitMs);
        bar->setValue(bar->maximum());
        const int before = bar->value();
        const QModelIndex topRow = view->indexAt(QPoint(20, 20));

        if (step == "browse mode") {
            browseBox(w)->setCurrentIndex(TomekeepStore::Authors);
        } else if (step == "drill-in") {
            w.onTileActivated(rowTitled("Prolific Writer"));
        } else if (step == "search") {
            w.store().runSearch({{"query", "Saga"}});
        } else if (step == "sort") {
            sortBox(w)->setCurrentIndex(items(sortBox(w)).indexOf("A–Z"));
        } else if (step == "back") {
            w.findChild<QToolBar*>("mainToolbar")->actions().first()->trigger();
        } else if (step == "another library") {
            // What Save in the settings does with a library chosen there: the same books
            // under another folder name.
            const QString other = m_root.filePath("long-library-elsewhere");
            QVERIFY(QFile::exists(other) || QFile::link(library, other));
            AppSettings settings = w.store().settings();
            settings.localLibraryDir = other;
            w.store().setSettings(settings);
            w.store().reload(true);
        } else if (step == "reload") {
            w.onReload();
        } else if (step == "staleness reload") {
            w.store().reloadView(true);
        } else if (step == "covers") {
            QImage cover(187, 240, QImage::Format_RGB32);
            cover.fill(Qt::darkCyan);
            model->setCoverBatch({{topRow.data(BookModel::PathRole).toString(), cover}});
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled(w) && stack(w)->currentIndex() == page, kLoadWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, kLoadWaitMs);  // the new rows are laid out
        view->doItemsLayout();
        if (keeps) {
            QCOMPARE(bar->value(), before);
            QCOMPARE(view->indexAt(QPoint(20, 20)), topRow);
        } else {
            QCOMPARE(bar->value(), 0);
            QCOMPARE(view->indexAt(QPoint(20, 20)).row(), 0);
        }
    }

    void selfTest() {
        QProcess process;
        process.start(TOMEKEEP_BINARY_DIR "/app/tomekeep", {"-x", "--selftest"});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput(),
                 QByteArray(R"({"version":")" TOMEKEEP_VERSION R"("})"));
        QCOMPARE(process.readAllStandardError(), QByteArray());
    }

    // Another letter case is not the self-test: the application starts.
    void otherCaseStartsTheWindow() {
        useSettings(localLibrary());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(TOMEKEEP_BINARY_DIR "/app/tomekeep", {"--SELFTEST"});
        QVERIFY(process.waitForStarted());
        const QString log = appData() + "/com.orvane.Tomekeep/errors.log";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log) && QFile::exists(settingsFile()), kLoadWaitMs);
        QCOMPARE(process.state(), QProcess::Running);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
