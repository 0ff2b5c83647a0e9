// ErrorLog: the entry format, the size cap and the startup entry.
#include "errorlog/errorlog.h"
#include "settings/appsettings.h"
#include "testing/ownfilekinds.h"
#include "testing/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lines of exactly `lineBytes` bytes (the last byte a line feed) up to `total` bytes.
QByteArray filler(qsizetype total, qsizetype lineBytes) {
    // Each pass appends one line of `n` bytes: n - 1 letters and a line feed. Lines are
    // min(lineBytes, what is left) long, so a `total` that is a multiple of `lineBytes` gives only
    // whole lines; otherwise the last line is shorter.
    QByteArray out;
    out.reserve(total);
    while (out.size() < total) {
        const qsizetype n = qMin(lineBytes, total - out.size());
        out.append(QByteArray(n - 1, 'a') + '\n');
    }
    return out;
}

// Captures the time stamp, the tag and the message of one entry. `.` does not match a line feed,
// so text holding two entries, or a line feed inside an entry, fails to match.
const QRegularExpression kEntry(
    QStringLiteral(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}) \[(.*)\] (.*)\n$)"));

}  // namespace

class ErrorLogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // m_dir is one folder for the whole test object, so each test and data row below writes under
    // its own subfolder to keep logs apart.
    void init() { QVERIFY(m_dir.isValid()); }

    void entries_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("message");
        // Expected text after the 23-character time stamp and the blank that follows it.
        QTest::addColumn<QString>("line");  // after the time stamp
        QTest::newRow("plain") << "library"
                               << "kind=root gen=1 ms=5 :: boom"
                               << "[library] kind=root gen=1 ms=5 :: boom\n";
        // CR and LF each become one blank, so "\r\n" leaves two blanks between the words.
        QTest::newRow("CR LF between words") << "kobo"
                                             << "one\r\ntwo"
                                             << "[kobo] one  two\n";
        QTest::newRow("trimmed") << " diag\n"
                                 << "\n  padded \r"
                                 << "[diag] padded\n";
        // The tag and message are substituted in a single arg() call, so "%1" and "%2" inside them
        // come out unchanged.
        QTest::newRow("placeholders stay") << "%1"
                                           << "at %2 and %1 %3"
                                           << "[%1] at %2 and %1 %3\n";
        QTest::newRow("empty message") << "library"
                                       << ""
                                       << "[library] \n";
        QTest::newRow("blank message") << "library"
                                       << " \t "
                                       << "[library] \n";
        QTest::newRow("utf-8") << "kobo"
                               << "Опять — ünïcode"
                               << "[kobo] Опять — ünïcode\n";
    }

    // Each row gets a fresh log named by its data tag, so the file holds exactly one entry.
    void entries() {
        QFETCH(QString, tag);
        QFETCH(QString, message);
        QFETCH(QString, line);
        const QString root = m_dir.filePath(QStringLiteral("entries/") + QTest::currentDataTag());
        ErrorLog log(root, kErrorLogMaxBytes);
        QVERIFY(QDir(root).exists());  // the folder is made at construction
        log.log(tag, message);
        const QString text = QString::fromUtf8(readAll(root + QStringLiteral("/errors.log")));
        const auto match = kEntry.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        // Drops the time stamp and its trailing blank, leaving "[tag] message\n" to compare.
        QCOMPARE(text.mid(match.capturedLength(1) + 1), line);
        const QDateTime when = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) < 60);  // local time
    }

    void entriesAppend() {
        ErrorLog log(m_dir.filePath(QStringLiteral("append")), kErrorLogMaxBytes);
        log.log(QStringLiteral("a"), QStringLiteral("first"));
        log.log(QStringLiteral("b"), QStringLiteral("second"));
        const QList<QByteArray> lines = readAll(log.filePath()).split('\n');
        // The trailing line feed leaves an empty third piece after the split.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith("[a] first"));
        QVERIFY(lines[1].endsWith("[b] second"));
    }

    // Each case starts from `before` bytes of 100-byte lines, adds one entry, and states
    // what must remain.
    void trimming_data() {
        QTest::addColumn<qsizetype>("before");
        QTest::addColumn<int>("messageBytes");
        QTest::addColumn<bool>("trimmed");
        // 23 characters of time stamp plus a blank is 24; "[library]" and its blank add 10. A
        // row's entry is header + message + 1 bytes.
        const int header = 24 + 10;  // time stamp, blank, "[library]", blank
        // 262044 bytes of filler plus a 100-byte entry gives exactly 262144, which equals the cap.
        // Since trimLocked trims only when the size is above the cap, nothing is cut.
        QTest::newRow("exactly at the cap stays")
            << qsizetype(262144 - 100) << 100 - header - 1 << false;
        // One more message byte gives 262145. trimLocked then seeks to 262145 - 196608 = 65537 and
        // reads the last 196608 bytes.
        QTest::newRow("one byte over trims") << qsizetype(262144 - 100) << 100 - header << true;
        QTest::newRow("262000 to 262200") << qsizetype(262000) << 200 - header - 1 << true;
    }

    void trimming() {
        QFETCH(qsizetype, before);
        QFETCH(int, messageBytes);
        QFETCH(bool, trimmed);
        const QString root = m_dir.filePath(QStringLiteral("trim/") + QTest::currentDataTag());
        ErrorLog log(root, kErrorLogMaxBytes);
        const QByteArray old = filler(before, 100);
        QVERIFY(writeAll(log.filePath(), old));
        log.log(QStringLiteral("library"), QString(messageBytes, QLatin1Char('m')));

        const QByteArray after = readAll(log.filePath());
        if (!trimmed) {
            QCOMPARE(after.size(), qsizetype(262144));
            QVERIFY(after.startsWith(old));
            return;
        }
        // What the untrimmed file would have held, cut just after the first line feed at or
        // after length - 196608.
        const qsizetype whole = before + 24 + 10 + messageBytes + 1;
        // trimLocked keeps maxBytes * 3 / 4 = 196608 bytes, so the kept stretch starts at `from`
        // in the untrimmed file.
        const qsizetype from = whole - 196608;
        QByteArray expected = old;
        // The new entry carries its own time stamp, so it is taken from the result rather than
        // built again.
        expected.append(after.right(24 + 10 + messageBytes + 1));
        QCOMPARE(expected.size(), whole);
        // Mirrors trimLocked: the kept stretch begins just after the first line feed at or after
        // `from`.
        const qsizetype cut = expected.indexOf('\n', from) + 1;
        QCOMPARE(after, expected.mid(cut));
        QVERIFY(after.size() <= 196608);
        // The cut falls inside the 100-byte filler lines, so the file must start with one whole
        // filler line.
        QVERIFY(after.startsWith(QByteArray(99, 'a') + '\n'));  // a whole line first
    }

    void trimWithoutLineFeedKeepsTheTail() {
        // Every entry ends with a line feed, so only a file written by something else, and
        // cut with no entry of ours, has a kept stretch without one.
        ErrorLog log(m_dir.filePath(QStringLiteral("nolf")), 1000);
        QByteArray foreign(1090, 'x');
        for (qsizetype i = 0; i < foreign.size(); ++i) foreign[i] = char('a' + i % 26);
        QVERIFY(writeAll(log.filePath(), foreign));
        // The cap is 1000 and the file is 1090, so 750 bytes are read. With no line feed among
        // them, the whole tail is kept as it stands.
        log.trimLocked();
        QCOMPARE(readAll(log.filePath()), foreign.right(750));

        QVERIFY(writeAll(log.filePath(), QByteArray(1000, 'z')));  // at the cap: untouched
        log.trimLocked();
        QCOMPARE(readAll(log.filePath()), QByteArray(1000, 'z'));
    }

    // The second entry is 24 + 10 + 262144 + 1 bytes. The 196608 bytes kept all lie inside it, and
    // its only line feed is the last byte, so everything after it is nothing and the log is left
    // empty.
    void hugeEntryEmptiesTheLog() {
        ErrorLog log(m_dir.filePath(QStringLiteral("huge")), kErrorLogMaxBytes);
        log.log(QStringLiteral("a"), QStringLiteral("before"));
        // Over the cap on its own, and longer than the three quarters kept.
        log.log(QStringLiteral("library"), QString(kErrorLogMaxBytes, QLatin1Char('m')));
        QCOMPARE(readAll(log.filePath()), QByteArray());
        log.log(QStringLiteral("a"), QStringLiteral("after"));
        // An emptied log still takes new entries.
        QVERIFY(readAll(log.filePath()).endsWith("[a] after\n"));
    }

    void unwritableLogIsSilent() {
        // A log path that is a folder, and a root under a regular file: entries drop.
        const QString root = m_dir.filePath(QStringLiteral("folder"));
        // mkpath makes a folder where the log file would go. Opening it for append fails, so the
        // entry is dropped and the folder stays.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/errors.log")));
        ErrorLog folder(root, kErrorLogMaxBytes);
        folder.log(QStringLiteral("a"), QStringLiteral("dropped"));
        QVERIFY(QFileInfo(root + QStringLiteral("/errors.log")).isDir());

        QVERIFY(writeAll(m_dir.filePath(QStringLiteral("plain")), "file"));
        // The constructor's mkpath cannot create a folder under a regular file, so the log has
        // nowhere to go and "plain" keeps its four bytes.
        ErrorLog underFile(m_dir.filePath(QStringLiteral("plain/sub")), kErrorLogMaxBytes);
        underFile.log(QStringLiteral("a"), QStringLiteral("dropped"));
        QCOMPARE(readAll(m_dir.filePath(QStringLiteral("plain"))), QByteArray("file"));
    }

    // Whatever stands where the log goes: a regular file (or none) takes the entries and is
    // cut back, reading no more than it keeps; anything else drops them at once, untouched.
    void damagedLog_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("takes");
        QTest::newRow("fifo") << "fifo" << false;
        QTest::newRow("link to /dev/zero") << "link to /dev/zero" << false;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("huge sparse") << "huge sparse" << true;
        QTest::newRow("garbage") << "garbage" << true;
        QTest::newRow("empty") << "empty" << true;
        QTest::newRow("missing") << "missing" << true;
    }

    void damagedLog() {
        QFETCH(QString, kind);
        QFETCH(bool, takes);
        const QString root = m_dir.filePath(QStringLiteral("damaged/") + QTest::currentDataTag());
        ErrorLog log(root, kErrorLogMaxBytes);
        QVERIFY(plantOwnFileKind(kind, log.filePath()));

        log.log(QStringLiteral("startup"), QStringLiteral("first"));
        log.log(QStringLiteral("library"), QStringLiteral("second"));
        const QFileInfo after(log.filePath());
        if (!takes) {
            // Something other than a regular file must still stand there after two entries,
            // neither replaced nor removed.
            QVERIFY(after.exists() && !after.isFile());
            return;
        }
        QVERIFY(after.isFile());
        // Even a file that claims a huge size ends at or below the cap after the trim.
        QVERIFY(after.size() <= kErrorLogMaxBytes);
        const QByteArray text = readAll(log.filePath());
        QVERIFY2(text.endsWith("[library] second\n"), text.right(80).constData());
        // Entries are appended, so the planted bytes stay at the start.
        if (kind == QLatin1String("garbage")) QVERIFY(text.startsWith(ownFileGarbage()));
    }

    void summaries_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("withShare");
        QTest::addColumn<QString>("summary");
        QTest::newRow("local") << "local"
                               << "/books/Calibre Library"
                               << "nas" << true << "local dir=/books/Calibre Library";
        QTest::newRow("local empty") << "local"
                                     << ""
                                     << "" << false << "local dir=";
        QTest::newRow("smb") << "smb"
                             << ""
                             << "nas.lan" << true
                             << "smb host=nas.lan share=books path=Calibre/Lib user=reader";
        QTest::newRow("smb padded host")
            << "smb"
            << ""
            << " nas " << true << "smb host= nas  share=books path=Calibre/Lib user=reader";
        QTest::newRow("smb no share") << "smb"
                                      << ""
                                      << "nas" << false << "smb host=nas share= path= user=reader";
        // Only the exact string "local" counts as local, so "Local" falls through to the server
        // summary.
        QTest::newRow("capital Local is smb")
            << "Local"
            << "/x"
            << "nas" << false << "smb host=nas share= path= user=reader";
        QTest::newRow("blank host") << "smb"
                                    << ""
                                    << "  " << true << "smb (unconfigured)";
        // A null host means no server is added at all, unlike the empty strings in the other rows.
        QTest::newRow("no server") << "smb"
                                   << "" << QString() << false << "smb (unconfigured)";
    }

    void summaries() {
        QFETCH(QString, source);
        QFETCH(QString, dir);
        QFETCH(QString, host);
        QFETCH(bool, withShare);
        QFETCH(QString, summary);
        AppSettings s;
        s.librarySource = source;
        s.localLibraryDir = dir;
        // isNull, not isEmpty, separates "no server" from a server with an empty or blank host.
        if (!host.isNull()) {
            SmbServer server;
            server.host = host;
            server.user = QStringLiteral("reader");
            server.domain = QStringLiteral("WORKGROUP");
            if (withShare)
                server.shares.append({QStringLiteral("books"), QStringLiteral("Calibre/Lib")});
            s.smbServers.append(server);
            // The password and the domain are both set, so the check below proves that neither
            // reaches the summary.
            s.setSmbPassword(host, QStringLiteral("s3cret-pass"));
        }
        const QString got = ErrorLog::sourceSummary(s);
        QCOMPARE(got, summary);
        QVERIFY(!got.contains(QStringLiteral("s3cret")) &&
                !got.contains(QStringLiteral("WORKGROUP")));
    }

    void startupEntry() {
        ErrorLog log(m_dir.filePath(QStringLiteral("startup")), kErrorLogMaxBytes);
        AppSettings s;
        s.librarySource = QStringLiteral("local");
        // "%2" in the folder name checks that the summary, placed into "%5", is not substituted a
        // second time.
        s.localLibraryDir = QStringLiteral("/lib %2");
        log.logHeader(QString::fromLatin1(kTomekeepVersion), s);
        const QString text = QString::fromUtf8(readAll(log.filePath()));
        const QString expected =
            QStringLiteral("[startup] Tomekeep 1.09 Qt ") + QString::fromLatin1(qVersion()) +
            QLatin1Char(' ') + QSysInfo::prettyProductName() + QLatin1Char(' ') +
            QSysInfo::currentCpuArchitecture() + QStringLiteral(" source local dir=/lib %2\n");
        QVERIFY2(text.endsWith(expected), qPrintable(text));
        QVERIFY(kEntry.match(text).hasMatch());
    }

    void defaultRootIsTheSettingsFolder() {
        // APPDATA is pointed at a temporary folder, and the expected root is a fixed subfolder of
        // it. The variable is unset afterwards so later code does not see it.
        qputenv("APPDATA", m_dir.filePath(QStringLiteral("appdata")).toUtf8());
        QCOMPARE(ErrorLog::defaultRoot(),
                 m_dir.filePath(QStringLiteral("appdata/com.orvane.Tomekeep")));
        qunsetenv("APPDATA");
    }

private:
    // Created once with the test object and removed when the object is destroyed. Its subfolders
    // are not cleared between tests.
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(ErrorLogTest)
#include "errorlog_test.moc"
