// The search window: the search object it writes, the empty-form refusal, and the series
// and tag pickers filled in the background from a real library.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <csignal>

#include <sys/types.h>

#include "bookdialogs/searchdialog.h"
#include "results/results.h"
#include "settings/appsettings.h"

namespace {

// Settings that point the library at a local folder.
AppSettings localLibrary(const QString& dir) {
    AppSettings s;
    s.librarySource = QStringLiteral("local");
    s.localLibraryDir = dir;
    return s;
}

// Clicks "Search" and answers the box it may open; returns the box's title and text.
QString clickSearch(SearchDialog& d) {
    // The zero-delay timer is queued before the click. If onSearch opens its message box, the
    // box's own event loop runs the timer, which records the box and accepts it. With no box, the
    // timer runs in processEvents and finds none.
    QString seen;
    QTimer::singleShot(0, [&seen] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
        }
    });
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QCoreApplication::processEvents();
    return seen;
}

// The core's own lists, taken directly, serve as the expected order. On failure the error text is
// the only entry, so a mismatch shows why.
QStringList coreNames(const QString& library, const char* what) {
    const QByteArray config = localLibrary(library).libraryConfigJson(false, false).toUtf8();
    QJsonValue value;
    QString error;
    QStringList names;
    if (!ffiOk(tomekeep_browse(config.constData(), what, false, false), value, error))
        return {error};
    for (const QJsonValue& row : value.toArray())
        names << row.toObject().value(QStringLiteral("name")).toString();
    return names;
}

}  // namespace

class SearchDialogTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_scratch;
    QString m_library;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_scratch.isValid());
        for (const char* var :
             {"HOME", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            qputenv(var, (m_scratch.path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
        }
        // Names whose byte order differs from their letter order, so the core's order shows.
        m_library = m_scratch.path() + QStringLiteral("/library");
        const QString description = m_scratch.path() + QStringLiteral("/library.json");
        QFile f(description);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Tags include markup, to see it kept as a plain name in the picker.
        f.write(R"({"books": [
          {"title": "One", "authors": ["A B"], "series": "beta", "tags": ["zeta", "Alpha"]},
          {"title": "Two", "authors": ["C D"], "series": "Gamma", "tags": ["<b>x</b>"]},
          {"title": "Three", "authors": ["E F"], "series": "Alpha & Co", "tags": ["Alpha"]}]})");
        f.close();
        QProcess make;
        make.start(QStringLiteral(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library"),
                   {description, m_library});
        QVERIFY(make.waitForFinished(60000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    }

    // The final waitForDone lets the list task end before the dialog does.
    void form() {
        SearchDialog d(localLibrary(m_library));
        QCOMPARE(d.windowTitle(), QStringLiteral("Search Books"));
        QVERIFY(d.minimumWidth() >= 440);
        QCOMPARE(
            d.findChild<QLineEdit*>(QStringLiteral("generalEdit"))->placeholderText(),
            QStringLiteral("Search all fields (e.g. james bond, author:asimov, tag:espionage)"));
        QCOMPARE(d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->text(),
                 QStringLiteral("Search"));
        auto* expand = d.findChild<QCheckBox*>(QStringLiteral("expandTagCheck"));
        QCOMPARE(expand->text(), QStringLiteral("Expand tag to series"));
        QVERIFY(expand->isChecked());
        QThreadPool::globalInstance()->waitForDone();
    }

    // Waiting for the task and then processing events runs the finished slot first; otherwise its
    // clearing of the pickers would wipe the typed text.
    void paramsAsTyped() {
        SearchDialog d(localLibrary(m_library));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        d.findChild<QLineEdit*>(QStringLiteral("generalEdit"))
            ->setText(QStringLiteral("  author:asimov "));
        d.findChild<QLineEdit*>(QStringLiteral("titleEdit"))
            ->setText(QStringLiteral(" \"Quoted\" "));
        d.findChild<QLineEdit*>(QStringLiteral("authorEdit"))->setText(QStringLiteral("Ann"));
        d.findChild<QComboBox*>(QStringLiteral("seriesCombo"))
            ->setEditText(QStringLiteral(" typed series"));
        // Index 0 is the first tag in the core's order, which the expected object gives as
        // "<b>x</b>".
        d.findChild<QComboBox*>(QStringLiteral("tagCombo"))->setCurrentIndex(0);
        d.findChild<QCheckBox*>(QStringLiteral("expandTagCheck"))->setChecked(false);
        const QJsonObject expected{{QStringLiteral("query"), QStringLiteral("  author:asimov ")},
                                   {QStringLiteral("title"), QStringLiteral(" \"Quoted\" ")},
                                   {QStringLiteral("author"), QStringLiteral("Ann")},
                                   {QStringLiteral("series"), QStringLiteral(" typed series")},
                                   {QStringLiteral("tag"), QStringLiteral("<b>x</b>")},
                                   {QStringLiteral("expand_tag"), false}};
        QCOMPARE(d.params(), expected);
        // A filled form opens no box and accepts.
        QCOMPARE(clickSearch(d), QString());
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    // The check box alone is refused, since only the text fields count.
    void refusals_data() {
        QTest::addColumn<QString>("general");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("expand");
        QTest::addColumn<bool>("refused");
        QTest::newRow("all empty") << QString() << QString() << true << true;
        QTest::newRow("only blanks")
            << QStringLiteral(" \t ") << QStringLiteral("  ") << true << true;
        QTest::newRow("only the check box") << QString() << QString() << false << true;
        QTest::newRow("a tag alone") << QString() << QStringLiteral("Alpha") << true << false;
        QTest::newRow("general text") << QStringLiteral("x") << QString() << false << false;
    }
    // The dialog is shown so that a refusal can be seen as the window staying visible.
    void refusals() {
        QFETCH(QString, general);
        QFETCH(QString, tag);
        QFETCH(bool, expand);
        QFETCH(bool, refused);
        SearchDialog d(localLibrary(m_library));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        d.show();
        d.findChild<QLineEdit*>(QStringLiteral("generalEdit"))->setText(general);
        d.findChild<QComboBox*>(QStringLiteral("tagCombo"))->setEditText(tag);
        d.findChild<QCheckBox*>(QStringLiteral("expandTagCheck"))->setChecked(expand);
        const QString box = clickSearch(d);
        if (refused) {
            QCOMPARE(box, QStringLiteral("Search|Fill at least one field."));
            QVERIFY(d.isVisible());
            // The refused form keeps what was typed.
            QCOMPARE(d.findChild<QLineEdit*>(QStringLiteral("generalEdit"))->text(), general);
        } else {
            QCOMPARE(box, QString());
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }
    }

    // The text is typed before the lists come, and QTRY polls for up to 30 s until the series
    // picker fills.
    void listsInTheCoreOrder() {
        SearchDialog d(localLibrary(m_library));
        auto* series = d.findChild<QComboBox*>(QStringLiteral("seriesCombo"));
        auto* tags = d.findChild<QComboBox*>(QStringLiteral("tagCombo"));
        series->setEditText(QStringLiteral("typed early"));
        QTRY_VERIFY_WITH_TIMEOUT(series->count() > 0, 30000);
        QStringList seriesNames, tagNames;
        for (int i = 0; i < series->count(); ++i) seriesNames << series->itemText(i);
        for (int i = 0; i < tags->count(); ++i) tagNames << tags->itemText(i);
        // The names in the order the core lists them, not re-sorted.
        QCOMPARE(seriesNames, coreNames(m_library, "series"));
        QCOMPARE(tagNames, coreNames(m_library, "tags"));
        // Set comparisons confirm that every name is present, whatever order the core uses.
        QCOMPARE(QSet<QString>(seriesNames.begin(), seriesNames.end()),
                 (QSet<QString>{"Alpha & Co", "Gamma", "beta"}));
        QCOMPARE(QSet<QString>(tagNames.begin(), tagNames.end()),
                 (QSet<QString>{"<b>x</b>", "Alpha", "zeta"}));
        // What was typed before the lists came is cleared with them.
        QCOMPARE(series->currentText(), QString());
        QCOMPARE(tags->currentText(), QString());
        QCOMPARE(series->currentIndex(), -1);
    }

    // A folder that does not exist: the core call fails, the pickers stay empty, and no message
    // box opens.
    void failingLibraryLeavesListsEmpty() {
        SearchDialog d(localLibrary(m_scratch.path() + QStringLiteral("/no such library")));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(d.findChild<QComboBox*>(QStringLiteral("seriesCombo"))->count(), 0);
        QCOMPARE(d.findChild<QComboBox*>(QStringLiteral("tagCombo"))->count(), 0);
        QVERIFY(d.findChildren<QMessageBox*>().isEmpty());
    }

    // The window closes while its list task still waits on the library (the share's server
    // is stopped); the late answer finds no window and is dropped.
    void closedBeforeTheListsArrive() {
        // Skipped unless the peer environment provides the server and its settings.
        if (!qEnvironmentVariableIsSet("TEST_PEERS")) QSKIP("needs tools/with-test-peers.sh");
        const QString folder =
            QStringLiteral("search-dialog-%1").arg(QCoreApplication::applicationPid());
        const QString dir = qEnvironmentVariable("TEST_SMB_DIR") + QLatin1Char('/') + folder;
        QProcess make;
        make.start(QStringLiteral(TOMEKEEP_BINARY_DIR "/tools/tomekeep-make-library"),
                   {m_scratch.path() + QStringLiteral("/library.json"), dir});
        QVERIFY(make.waitForFinished(60000) && make.exitCode() == 0);
        AppSettings s;
        SmbServer server;
        server.host = qEnvironmentVariable("TEST_SMB_HOST");
        server.user = qEnvironmentVariable("TEST_SMB_USER");
        server.domain = qEnvironmentVariable("TEST_SMB_DOMAIN");
        server.shares.append(SmbShare{qEnvironmentVariable("TEST_SMB_SHARE"), folder});
        s.smbServers = {server};
        s.setSmbPassword(server.host, qEnvironmentVariable("TEST_SMB_PASS"));

        // A negative pid signals the whole process group, and SIGSTOP freezes the file server, so
        // the list task's request hangs.
        const pid_t smbd = pid_t(qEnvironmentVariableIntValue("TEST_SMBD_PGID"));
        // The destructor resumes the group even when a failed check returns early, so the server
        // is never left frozen.
        struct Resume {
            pid_t group;
            ~Resume() { ::kill(-group, SIGCONT); }
        } resume{smbd};
        QCOMPARE(::kill(-smbd, SIGSTOP), 0);
        {
            // The dialog is destroyed at the end of this scope while its task still waits.
            SearchDialog d(s);
            d.show();
            QTest::qWait(300);
            // A busy pool thread shows that the list task is still blocked.
            QVERIFY(QThreadPool::globalInstance()->activeThreadCount() > 0);  // still waiting
        }
        ::kill(-smbd, SIGCONT);
        // After the server resumes, the orphaned task may take up to 90 s to finish. Its result
        // reaches no dialog.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(90000));
        QCoreApplication::processEvents();
        // Pending deferred deletions are run before the shared folder is removed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QDir(dir).removeRecursively();
    }
};

QTEST_MAIN(SearchDialogTest)
#include "searchdialog_test.moc"
