// Save in the real "Settings" window when the settings cannot all be kept: a settings folder
// that cannot be written (a read-only mount: root ignores the folder's mode), passwords the
// keyring does not take (no Secret Service, a locked keyring, or one that never answers), and
// both at once. The file's trouble is told at once in a box, the keyring's in a box of its
// own once it answers; what was saved in the dialog is in effect for the run, and the saves
// nobody asked for (the view at the start) stay silent.
//
// The keyring rows run only where the environment says which keyring there is:
// TOMEKEEP_TEST_KEYRING=absent (no session bus), locked (tools/with-keyring.sh --locked) or
// silent (tests/with-silent-keyring.sh).

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "mainwindow/mainwindow.h"
#include "modalhelper.h"
#include "settingsdialog/settingsdialog.h"
#include "testing/testfiles.h"

namespace {

const char kLibraryJson[] = R"({"books": [
  {"title": "Emma", "authors": ["Jane Austen"], "timestamp": "2024-03-02 10:00:00.000000+00:00",
   "cover": {"width": 300, "height": 450, "color": [120, 170, 200]}, "formats": [{"format": "EPUB"}]}
]})";

const char kSmbHost[] = "nas.example";
const char kKoboIp[] = "10.0.0.9";
const char kSmbSecret[] = "save-smb-Secret-1";
const char kKoboSecret[] = "save-kobo-Secret-1";

// A device row's widgets are shown from the event loop, the old rows go with the deletes.
template <typename T>
T* child(QWidget* dialog, const char* name, const QString& ip = {}) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (T* w : dialog->findChildren<T*>(QString::fromLatin1(name))) {
        if (ip.isEmpty() || w->property("koboIp").toString() == ip) return w;
    }
    qFatal("no %s", name);
}

}  // namespace

class SaveSettingsTest : public StrayBoxTest {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_library;

private Q_SLOTS:

    void initTestCase() {
        QVERIFY(m_root.isValid());
        useScratchUserFolders(QDir(m_root.path()));
        QVERIFY(writeAll(m_root.filePath("library.json"), kLibraryJson));
        m_library = m_root.filePath("library");
        QCOMPARE(QProcess::execute(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library",
                                   {m_root.filePath("library.json"), m_library}),
                 0);
    }

    void saveProblems_data() {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("keyring");  // as TOMEKEEP_TEST_KEYRING; "": no password typed
        QTest::newRow("read-only folder") << true << QString();
        QTest::newRow("no keyring") << false << "absent";
        QTest::newRow("locked keyring") << false << "locked";
        QTest::newRow("read-only folder and no keyring") << true << "absent";
        QTest::newRow("read-only folder and silent keyring") << true << "silent";
    }

    void saveProblems() {
        QFETCH(bool, readOnly);
        QFETCH(QString, keyring);
        if (qEnvironmentVariable("TOMEKEEP_TEST_KEYRING") != keyring)
            QSKIP("another keyring: TOMEKEEP_TEST_KEYRING=" + keyring.toLatin1());
        if (readOnly && (qEnvironmentVariableIsEmpty("TEST_PEERS") || ::geteuid() != 0))
            QSKIP("needs the private mount namespace of with-test-peers.sh");

        const QString appData = m_root.filePath(QString::fromLatin1(QTest::currentDataTag()));
        const QString folder = appData + "/com.orvane.Tomekeep";
        const QString path = folder + "/settings.json";
        const QByteArray before = R"({"CheckForUpdates": false})";
        QVERIFY(writeAll(path, before));
        qputenv("APPDATA", appData.toUtf8());
        if (readOnly) {
            QCOMPARE(QProcess::execute("mount", {"--bind", folder, folder}), 0);
            QCOMPARE(QProcess::execute("mount", {"-o", "remount,bind,ro", folder}), 0);
        }
        const auto unmount = qScopeGuard([&] {
            if (readOnly) QProcess::execute("umount", {folder});
        });
        const bool typed = !keyring.isEmpty();

        ModalAnswerer answerer;
        MainWindow w;
        QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QStackedWidget*>("stack")->currentIndex(),
                                  int(MainWindow::EmptyPage), 30000);
        answerer.then([&](QWidget* box) {
            auto* dialog = qobject_cast<SettingsDialog*>(box);
            if (dialog == nullptr) return;
            child<QRadioButton>(dialog, "localRadio")->setChecked(true);
            child<QLineEdit>(dialog, "localDirEdit")->setText(m_library);
            if (typed) {
                child<QLineEdit>(dialog, "smbHostEdit")->setText(kSmbHost);
                child<QLineEdit>(dialog, "passwordEdit")->setText(kSmbSecret);
                child<QLineEdit>(dialog, "koboAddEdit")->setText(kKoboIp);
                child<QPushButton>(dialog, "koboAddButton")->click();
                child<QLineEdit>(dialog, "koboPasswordEdit", kKoboIp)->setText(kKoboSecret);
            }
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        });
        // The file's box, then the keyring's.
        const int boxes = int(readOnly) + int(typed);
        for (int i = 0; i < boxes; ++i)
            answerer.then(ModalAnswerer::clickStandard(QMessageBox::Ok));
        QTimer::singleShot(0, &w, &MainWindow::onSettings);

        // The values are in effect: the library shows.
        QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QStackedWidget*>("stack")->currentIndex(),
                                  int(MainWindow::GridPage), 30000);
        QVERIFY(w.store().settings().isLocal());
        QCOMPARE(w.store().settings().localLibraryDir, m_library);
        const QString fileText = "The settings could not be saved to " + path + ": ";
        const QString passwordText = QString(
                                         "The passwords for %1 (SMB), %2 (Kobo) could not be "
                                         "stored in the system keyring: ")
                                         .arg(kSmbHost, kKoboIp);
        if (readOnly) {
            // The file's box comes first, before the keyring answered: none of its words.
            QTRY_VERIFY2_WITH_TIMEOUT(answerer.seen().size() >= 2, qPrintable(answerer.describe()),
                                      30000);
            const QString text = answerer.seen().at(1).text;
            QVERIFY2(text.contains(fileText + QString::fromLocal8Bit(strerror(EROFS)) + ".\n"),
                     qPrintable(text));
            QVERIFY2(!text.contains(passwordText), qPrintable(text));
            QCOMPARE(readAll(path), before);
        } else {
            QCOMPARE(QJsonDocument::fromJson(readAll(path)).object().value("LocalLibraryDir"),
                     QJsonValue(m_library));
        }
        // A silent keyring counts as failed only after its twenty seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(answerer.pending() == 0, qPrintable(answerer.describe()), 90000);
        QTest::qWait(200);
        QVERIFY2(answerer.unexpected() == 0, qPrintable(answerer.describe()));
        QVERIFY2(answerer.seen().size() == 1 + boxes, qPrintable(answerer.describe()));
        for (const SeenBox& box : answerer.seen().mid(1)) {
            QCOMPARE(box.title, QString("Settings"));
            QCOMPARE(box.format, Qt::PlainText);
            QCOMPARE(box.buttons, QStringList({"OK"}));
        }
        if (typed) {
            const QString& text = answerer.seen().last().text;
            QVERIFY2(text.startsWith(passwordText) && !text.contains(fileText), qPrintable(text));
            // The keyring's own words follow.
            QVERIFY2(text.mid(passwordText.size(), 1) != "\n", qPrintable(text));
            QVERIFY(text.contains("will have to be entered again"));
        }
        // Never in the clear.
        for (const QString& file : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
            const QByteArray bytes = readAll(folder + "/" + file);
            QVERIFY2(!bytes.contains(kSmbSecret) && !bytes.contains(kKoboSecret), qPrintable(file));
        }
        for (const SeenBox& box : answerer.seen())
            QVERIFY(!box.text.contains(kSmbSecret) && !box.text.contains(kKoboSecret));
    }
};

QTEST_MAIN(SaveSettingsTest)
#include "savesettings_test.moc"
