// AppSettings: the file, the library configuration text, the password accessors, and the
// credential bookkeeping against an in-memory store.
#include "settings/appsettings.h"
#include "memorystore.h"
#include "testing/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <csignal>

namespace {

// Every member, so whole values compare in one line.
QJsonObject dump(const AppSettings& s) {
    // Servers become positional arrays [label, host, port, user, domain, shares], and each share
    // becomes [name, calibreMetadataPath]. The server rows in loadTable are written in this order.
    QJsonArray servers;
    for (const SmbServer& server : s.smbServers) {
        QJsonArray shares;
        for (const SmbShare& share : server.shares)
            shares.append(QJsonArray{share.name, share.calibreMetadataPath});
        servers.append(
            QJsonArray{server.label, server.host, server.port, server.user, server.domain, shares});
    }
    // The password maps go in whole, so comparing two dumps also compares passwords. The geometry
    // becomes hex text because a QJsonObject cannot hold raw bytes.
    return {{"librarySource", s.librarySource},
            {"localLibraryDir", s.localLibraryDir},
            {"smbServers", servers},
            {"smbPasswords", s.smbPasswords},
            {"koboIp", s.koboIp},
            {"koboIps", QJsonArray::fromStringList(s.koboIps)},
            {"koboPasswords", s.koboPasswords},
            {"koboHandoffPromptDone", s.koboHandoffPromptDone},
            {"themePreference", s.themePreference},
            {"browseMode", s.browseMode},
            {"sortOrder", s.sortOrder},
            {"viewMode", s.viewMode},
            {"checkForUpdates", s.checkForUpdates},
            {"diagLogging", s.diagLogging},
            {"windowGeometry", QString::fromLatin1(s.windowGeometry.toHex())}};
}

// The port keeps SmbServer's default, which the file check in roundTrip shows as 445. withShare
// false gives a server with no shares, as libraryConfig's "2" rows need.
SmbServer server(const QString& host, bool withShare = true) {
    SmbServer s;
    s.label = QStringLiteral("NAS");
    s.host = host;
    s.user = QStringLiteral("reader");
    s.domain = QStringLiteral("HOME");
    if (withShare) s.shares.append({QStringLiteral("books"), QStringLiteral("/Calibre Library/")});
    return s;
}

}  // namespace

// Every test function and every data row starts from init, with its own store state and its own
// app-data folder.
class AppSettingsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // setStore also forgets the credential bookkeeping, so each test begins as a fresh process
    // that has read no key and knows of no entry.
    void init() {
        m_store = std::make_shared<MemoryStore::State>();
        Credentials::instance().setStore(std::make_unique<MemoryStore>(m_store));
        m_reports.clear();
        AppSettings::setCredentialReportSink([this](const QString& tag, const QString& message) {
            m_reports.append(tag + QLatin1Char('|') + message);
        });
        // The folder is named after the function and the data tag, for example "loadTable-browse
        // 7", so rows never see each other's files.
        m_appData = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) +
                                   QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag()));
        // settingsPath follows APPDATA; m_path is the value locations() expects it to return.
        qputenv("APPDATA", m_appData.toUtf8());
        m_path = m_appData + QStringLiteral("/com.orvane.Tomekeep/settings.json");
    }

    // An APPDATA that is set but empty counts the same as an unset one. Both fall back to
    // XDG_DATA_HOME plus the organization and application names set in main.
    void locations() {
        QCOMPARE(AppSettings::settingsPath(), m_path);
        qputenv("APPDATA", "");  // set but empty: the platform's folder
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("xdg")).toUtf8());
        QCOMPARE(
            AppSettings::settingsPath(),
            m_dir.filePath(QStringLiteral("xdg/Orvane Software/Orvane Tomekeep/settings.json")));
        qunsetenv("APPDATA");
        QCOMPARE(
            AppSettings::settingsPath(),
            m_dir.filePath(QStringLiteral("xdg/Orvane Software/Orvane Tomekeep/settings.json")));
    }

    void badFilesGiveDefaults_data() {
        QTest::addColumn<QByteArray>("content");  // "<missing>" / "<folder>": no file
        QTest::addColumn<bool>("keptAside");      // moved to settings.json.bad, one line
        // Missing, folder and empty count as no usable file. Each row with keptAside true holds
        // bytes that are not a JSON object, and load moves that file aside.
        QTest::newRow("missing") << QByteArray("<missing>") << false;
        QTest::newRow("folder") << QByteArray("<folder>") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("not json") << QByteArray("{\"BrowseMode\": 2,") << true;
        QTest::newRow("array") << QByteArray("[{\"BrowseMode\": 2}]") << true;
        QTest::newRow("string") << QByteArray("\"local\"") << true;
        QTest::newRow("binary") << QByteArray("\xff\xfe\x00{", 4) << true;
    }

    // load runs twice. After the first load a kept-aside file is gone, so the second load finds
    // nothing and adds no line. The folder row's second load adds no line either, so the count
    // stays at 1.
    void badFilesGiveDefaults() {
        QFETCH(QByteArray, content);
        QFETCH(bool, keptAside);
        // Making a directory at the settings path leaves a folder where the file should be.
        if (content == "<folder>")
            QVERIFY(QDir().mkpath(m_path));
        else if (content != "<missing>")
            QVERIFY(writeAll(m_path, content));
        QCOMPARE(dump(AppSettings::load()), dump(AppSettings()));
        QCOMPARE(dump(AppSettings::load()), dump(AppSettings()));
        // Only what is there and unusable is worth one line.
        QCOMPARE(m_reports.size(), content == "<folder>" || keptAside ? 1 : 0);
        // Each line names the settings file's full path followed by a space, after the "settings"
        // tag.
        for (const QString& line : std::as_const(m_reports))
            QVERIFY(line.startsWith("settings|settings file " + m_path + " "));
        if (keptAside) {
            // The aside copy holds the exact bytes, including the NUL in the binary row.
            QCOMPARE(readAll(AppSettings::asidePath()), content);
            QVERIFY(!QFile::exists(m_path));
        } else {
            QVERIFY(!QFile::exists(AppSettings::asidePath()));
        }
    }

    // Each row writes one JSON member and names the single dump entry it may change; loadTable
    // checks that all the others stay at their defaults.
    void loadTable_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("expected");
        auto row = [](const char* tag, const char* json, const char* member, QJsonValue v) {
            QTest::newRow(tag) << QByteArray(json) << QString::fromLatin1(member) << v;
        };
        // LibrarySource text is taken as it stands, case and all. A value that is not text leaves
        // the default "smb".
        row("source local", R"({"LibrarySource":"local"})", "librarySource", "local");
        row("source Local kept", R"({"LibrarySource":"Local"})", "librarySource", "Local");
        row("source not text", R"({"LibrarySource":1})", "librarySource", "smb");
        row("dir untrimmed", R"({"LocalLibraryDir":" /b "})", "localLibraryDir", " /b ");
        // For BrowseMode, 7 clamps to 3 and -2 gives 0. Fractions, text and 1e12 give the default
        // 0, while 2.0 counts as the integer 2.
        row("browse 7", R"({"BrowseMode":7})", "browseMode", 3);
        row("browse -2", R"({"BrowseMode":-2})", "browseMode", 0);
        row("browse 1.5", R"({"BrowseMode":1.5})", "browseMode", 0);
        row("browse 1e12", R"({"BrowseMode":1e12})", "browseMode", 0);
        row("browse text", R"({"BrowseMode":"2"})", "browseMode", 0);
        row("browse 2.0", R"({"BrowseMode":2.0})", "browseMode", 2);
        // For SortOrder the default is 3 and 9 clamps to 4. A fraction or 1e12 falls back to 3
        // rather than clamping.
        row("sort missing", R"({})", "sortOrder", 3);
        row("sort 9", R"({"SortOrder":9})", "sortOrder", 4);
        row("sort 1.5", R"({"SortOrder":1.5})", "sortOrder", 3);
        row("sort 1e12", R"({"SortOrder":1e12})", "sortOrder", 3);
        // ThemePreference is not clamped: both 5 and -1 survive.
        row("theme 5 unclamped", R"({"ThemePreference":5})", "themePreference", 5);
        row("theme -1", R"({"ThemePreference":-1})", "themePreference", -1);
        // Only the exact text "list" is kept; anything else, including "List" or a number, becomes
        // "grid".
        row("view tiles", R"({"ViewMode":"tiles"})", "viewMode", "grid");
        row("view List", R"({"ViewMode":"List"})", "viewMode", "grid");
        row("view list", R"({"ViewMode":"list"})", "viewMode", "list");
        row("view number", R"({"ViewMode":1})", "viewMode", "grid");
        // Only JSON booleans count. The text "false" leaves the default true, and the number 1
        // leaves DiagLogging false.
        row("updates off", R"({"CheckForUpdates":false})", "checkForUpdates", false);
        row("updates text", R"({"CheckForUpdates":"false"})", "checkForUpdates", true);
        row("diag 1", R"({"DiagLogging":1})", "diagLogging", false);
        row("prompt done", R"({"KoboHandoffPromptDone":true})", "koboHandoffPromptDone", true);
        // The invalid row's expected value comes from the same QByteArray::fromBase64 call. So
        // load takes whatever that lenient decoding yields, and a number gives empty bytes.
        row("geometry", R"({"WindowGeometry":"AQID/w=="})", "windowGeometry", "010203ff");
        row("geometry invalid base64", R"({"WindowGeometry":"A*Q"})", "windowGeometry",
            QString::fromLatin1(QByteArray::fromBase64("A*Q").toHex()));
        row("geometry number", R"({"WindowGeometry":5})", "windowGeometry", "");
        // Non-string entries become empty strings in their place. Entries are not trimmed, and a
        // non-array gives an empty list.
        row("ips with non-strings", R"({"KoboIps":["10.0.0.2","",3," 10.0.0.3 "]})", "koboIps",
            QJsonArray{"10.0.0.2", "", "", " 10.0.0.3 "});
        row("ips not array", R"({"KoboIps":"10.0.0.2"})", "koboIps", QJsonArray());
        // A non-object server entry or share entry becomes a default one rather than being
        // dropped. Missing fields take their defaults, including port 445.
        row("servers with junk",
            R"({"SmbServers":[7,{"Host":"nas","Shares":[null,{"Name":"b"}]}]})", "smbServers",
            QJsonArray{QJsonArray{"", "", 445, "", "", QJsonArray()},
                       QJsonArray{"", "nas", 445, "", "",
                                  QJsonArray{QJsonArray{"", ""}, QJsonArray{"b", ""}}}});
        // Wrong-typed fields fall back to defaults: the text "139" gives port 445, and a Shares
        // object gives no shares.
        row("server wrong types",
            R"({"SmbServers":[{"Host":3,"Port":"139","User":null,"Shares":{}}]})", "smbServers",
            QJsonArray{QJsonArray{"", "", 445, "", "", QJsonArray()}});
        row("server port", R"({"SmbServers":[{"Host":"nas","Port":1445}]})", "smbServers",
            QJsonArray{QJsonArray{"", "nas", 1445, "", "", QJsonArray()}});
        row("servers not array", R"({"SmbServers":{"Host":"nas"}})", "smbServers", QJsonArray());
        // From the old "Passwords" map only non-empty string values survive. Keys of the old Kobo
        // map are trimmed, and an empty key is dropped.
        row("old smb map", R"({"Passwords":{"nas":"pw","x":3,"y":""}})", "smbPasswords",
            QJsonObject{{"nas", "pw"}});
        row("old kobo map trimmed", R"({"KoboPasswords":{" 10.0.0.2 ":"pw","":"z"}})",
            "koboPasswords", QJsonObject{{"10.0.0.2", "pw"}});
    }

    // The named member is checked first, then everything else against the defaults, so a row
    // cannot pass by also moving another member.
    void loadTable() {
        QFETCH(QByteArray, json);
        QFETCH(QString, member);
        QFETCH(QJsonValue, expected);
        QVERIFY(writeAll(m_path, json));
        const QJsonObject loaded = dump(AppSettings::load());
        QCOMPARE(loaded.value(member), expected);
        // Nothing else moves.
        QJsonObject others = loaded;
        QJsonObject defaults = dump(AppSettings());
        others.remove(member);
        defaults.remove(member);
        QCOMPARE(others, defaults);
    }

    // Every member gets a non-default value. Saving must put the passwords only in the store, and
    // loading must give the same dump back.
    void roundTrip() {
        AppSettings s;
        s.librarySource = QStringLiteral("local");
        s.localLibraryDir = QStringLiteral("/media/Books ");
        s.smbServers = {server(QStringLiteral("nas.lan")), server(QStringLiteral("spare"), false)};
        s.smbServers[0].port = 1445;
        s.smbServers[0].shares.append({QStringLiteral("second"), QStringLiteral("x")});
        s.setSmbPassword(QStringLiteral("nas.lan"), QStringLiteral("smb-secret-1"));
        s.koboIps = {QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3")};
        s.koboIp = QStringLiteral("10.0.0.3");
        s.setKoboPassword(QStringLiteral("10.0.0.3"), QStringLiteral("kobo-secret-1"));
        s.koboHandoffPromptDone = true;
        s.themePreference = 2;
        s.browseMode = 1;
        s.sortOrder = 0;
        s.viewMode = QStringLiteral("list");
        s.checkForUpdates = false;
        s.diagLogging = true;
        s.windowGeometry = QByteArray("\x01\xd9\xd0\xcb\x00\x03", 6);

        QVERIFY(!QDir(m_appData).exists());
        // Passwords go to the store through jobs that only start here. Waiting for them lets the
        // later load read them back.
        QVERIFY(AppSettings::save(s));  // makes the folder
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        const QByteArray file = readAll(m_path);
        // The file must hold no password: not its text, not its base64 form, not any old map key.
        QVERIFY(!file.contains("secret"));
        QVERIFY(!file.contains(QByteArray("smb-secret-1").toBase64()));
        QVERIFY(!file.contains("Passwords"));
        QVERIFY(file.contains("\n    \"BrowseMode\": 1,"));  // indented
        const QJsonObject o = QJsonDocument::fromJson(file).object();
        QCOMPARE(o.value("SmbServers")[0].toObject().value("Port"), QJsonValue(1445));
        // The second server's port is written even though it is the default.
        QCOMPARE(o.value("SmbServers")[1].toObject().value("Port"), QJsonValue(445));
        QCOMPARE(o.value("WindowGeometry"), QJsonValue("AdnQywAD"));
        // dump has 15 members; without the two password maps that leaves 13, so the file holds
        // exactly one key for every other member.
        QCOMPARE(o.keys().size(), 13);

        // A new process reads the passwords back from the store.
        Credentials::instance().setStore(std::make_unique<MemoryStore>(m_store));
        // The new store shares m_store's entries but the bookkeeping is reset, just as a restart
        // would reset it, so load reads both passwords from the store again.
        QCOMPARE(dump(AppSettings::load()), dump(s));
    }

    void saveFailuresKeepTheOldFile() {
        AppSettings s;
        s.browseMode = 2;
        QVERIFY(AppSettings::save(s));
        const QByteArray old = readAll(m_path);

        // A full disk: the new file cannot be written whole.
        s.localLibraryDir = QString(64 * 1024, QLatin1Char('x'));
        // With RLIMIT_FSIZE at 4096 bytes, the 64 KiB directory value cannot be written. Ignoring
        // SIGXFSZ turns the overrun into a failed write instead of killing the process. The old
        // limit and handler come back before any check can end the test.
        rlimit before{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool saved = AppSettings::save(s);
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!saved);
        // The failed save leaves the earlier file byte for byte, and load still sees browseMode 2.
        QCOMPARE(readAll(m_path), old);
        QCOMPARE(AppSettings::load().browseMode, 2);

        // The file's place taken by a folder, and a folder that cannot exist.
        QVERIFY(QFile::remove(m_path));
        // With a folder sitting at the file's path, save fails and leaves that folder in place.
        QVERIFY(QDir().mkpath(m_path));
        QVERIFY(!AppSettings::save(s));
        QVERIFY(QFileInfo(m_path).isDir());
        // Pointing APPDATA at a regular file makes the settings folder impossible to create, and
        // save must not touch that file.
        QVERIFY(writeAll(m_dir.filePath(QStringLiteral("plain")), "x"));
        qputenv("APPDATA", m_dir.filePath(QStringLiteral("plain")).toUtf8());
        QVERIFY(!AppSettings::save(s));
        QCOMPARE(readAll(m_dir.filePath(QStringLiteral("plain"))), QByteArray("x"));
        // Unasked saves fail as often as the view changes: one line a run.
        QCOMPARE(
            m_reports.filter(QStringLiteral("settings|could not save the settings to ")).size(), 1);
    }

    // (Escaped strings, not raw ones: moc misreads a backslash inside a raw string.)
    void libraryConfig_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("servers");  // 0 none, 1 with a share, 2 without shares
        QTest::addColumn<bool>("fresh");
        QTest::addColumn<bool>("diag");
        QTest::addColumn<QString>("text");
        // Keys come out sorted and compact. "fresh" and "diag" appear, as "1", only when their
        // flag is true. A local source writes just local_dir and source.
        QTest::newRow("local flags")
            << "local" << 1 << true << true
            << R"({"diag":"1","fresh":"1","local_dir":"/lib","source":"local"})";
        QTest::newRow("local plain")
            << "local" << 0 << false << false << R"({"local_dir":"/lib","source":"local"})";
        // SMB uses the first server and its first share. The host stays untrimmed, the port never
        // appears, and the quote in the password is escaped.
        QTest::newRow("smb")
            << "smb" << 1 << false << false
            << "{\"domain\":\"HOME\",\"host\":\" nas \",\"local_dir\":\"\",\"pass\":\"p\\\"w\","
               "\"remote_dir\":\"/Calibre "
               "Library/\",\"share\":\"books\",\"source\":\"smb\",\"user\":\"reader\"}";
        QTest::newRow("smb fresh")
            << "smb" << 1 << true << false
            << "{\"domain\":\"HOME\",\"fresh\":\"1\",\"host\":\" nas "
               "\",\"local_dir\":\"\",\"pass\":\"p\\\"w\","
               "\"remote_dir\":\"/Calibre "
               "Library/\",\"share\":\"books\",\"source\":\"smb\",\"user\":\"reader\"}";
        // Any source other than exactly "local" is SMB. A first server with no shares gives an
        // empty share and remote_dir.
        QTest::newRow("Local is smb")
            << "Local" << 2 << false << true
            << R"({"diag":"1","domain":"","host":" nas ","local_dir":"","pass":"","remote_dir":"","share":"","source":"smb","user":""})";
        // With no server every SMB field is empty text, while local_dir is still written empty.
        QTest::newRow("no server")
            << "smb" << 0 << false << false
            << R"({"domain":"","host":"","local_dir":"","pass":"","remote_dir":"","share":"","source":"smb","user":""})";
    }

    void libraryConfig() {
        QFETCH(QString, source);
        QFETCH(int, servers);
        QFETCH(bool, fresh);
        QFETCH(bool, diag);
        QFETCH(QString, text);
        AppSettings s;
        s.librarySource = source;
        s.localLibraryDir = QStringLiteral("/lib");
        if (servers > 0) {
            // The second server, "other", and its password must not reach the text; nor may the
            // first server's port 1445.
            s.smbServers.append(server(QStringLiteral(" nas "), servers == 1));
            s.smbServers[0].port = 1445;
            s.smbServers.append(server(QStringLiteral("other")));
            s.setSmbPassword(QStringLiteral(" nas "), QStringLiteral("p\"w"));
            s.setSmbPassword(QStringLiteral("other"), QStringLiteral("other-pw"));
        }
        QCOMPARE(s.libraryConfigJson(fresh, diag), text);
    }

    void hasSource_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("has");
        QTest::newRow("local") << "local"
                               << "/b"
                               << "" << true;
        // A whitespace-only dir counts as no source for "local", even with a server listed.
        QTest::newRow("local blank") << "local"
                                     << "  "
                                     << "nas" << false;
        QTest::newRow("Local is smb") << "Local"
                                      << "/b"
                                      << "nas" << true;
        // SMB needs the first server's host to be non-blank; " " is not enough.
        QTest::newRow("smb blank host") << "smb"
                                        << ""
                                        << " " << false;
        QTest::newRow("smb no server") << "smb"
                                       << "/b" << QString() << false;
    }

    void hasSource() {
        QFETCH(QString, source);
        QFETCH(QString, dir);
        QFETCH(QString, host);
        QFETCH(bool, has);
        AppSettings s;
        s.librarySource = source;
        s.localLibraryDir = dir;
        // A null host means no server at all, which is different from a server whose host is empty
        // text.
        if (!host.isNull()) s.smbServers.append(server(host));
        QCOMPARE(s.hasSource(), has);
    }

    void passwordAccessors() {
        AppSettings s;
        // SMB keys are used exactly as given, and setting an empty password removes the entry.
        s.setSmbPassword(QStringLiteral(" nas"), QStringLiteral("a"));
        QCOMPARE(s.smbPassword(QStringLiteral(" nas")), QStringLiteral("a"));
        QCOMPARE(s.smbPassword(QStringLiteral("nas")), QString());  // hosts are not trimmed
        s.setSmbPassword(QStringLiteral(" nas"), QString());
        QVERIFY(s.smbPasswords.isEmpty());

        // Kobo keys are trimmed, tabs included, and a blank key is ignored.
        s.setKoboPassword(QStringLiteral("  "), QStringLiteral("x"));
        QVERIFY(s.koboPasswords.isEmpty());
        s.setKoboPassword(QStringLiteral(" 10.0.0.2 "), QStringLiteral("k"));
        QCOMPARE(s.koboPasswords, QJsonObject({{"10.0.0.2", "k"}}));
        QCOMPARE(s.koboPassword(QStringLiteral("\t10.0.0.2 ")), QStringLiteral("k"));
        s.setKoboPassword(QStringLiteral("10.0.0.2"), QString());
        QVERIFY(s.koboPasswords.isEmpty());
    }

    void renameKobo_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QJsonObject>("passwords");
        const QStringList start{"10.0.0.2", "10.0.0.3", "10.0.0.2"};
        const QJsonObject pw{{"10.0.0.2", "k2"}, {"10.0.0.3", "k3"}};
        QTest::newRow("moves") << " 10.0.0.2"
                               << "10.0.0.9 " << QStringList{"10.0.0.9", "10.0.0.3", "10.0.0.2"}
                               << "10.0.0.9" << QJsonObject{{"10.0.0.9", "k2"}, {"10.0.0.3", "k3"}};
        QTest::newRow("onto an address with a password")
            << "10.0.0.2"
            << "10.0.0.3" << QStringList{"10.0.0.3", "10.0.0.3", "10.0.0.2"} << "10.0.0.3"
            << QJsonObject{{"10.0.0.3", "k2"}};
        QTest::newRow("same") << "10.0.0.2"
                              << " 10.0.0.2" << start << "10.0.0.2" << pw;
        // An address that is not listed, a case-different one, or a blank new address changes
        // nothing, passwords included.
        QTest::newRow("not listed") << "10.0.0.7"
                                    << "10.0.0.8" << start << "10.0.0.2" << pw;
        QTest::newRow("case matters") << "KOBO"
                                      << "x" << start << "10.0.0.2" << pw;
        QTest::newRow("blank new") << "10.0.0.2"
                                   << " " << start << "10.0.0.2" << pw;
    }

    void renameKobo() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, ips);
        QFETCH(QString, preferred);
        QFETCH(QJsonObject, passwords);
        AppSettings s;
        s.koboIps = {"10.0.0.2", "10.0.0.3", "10.0.0.2"};
        s.koboIp = QStringLiteral("10.0.0.2");
        s.koboPasswords = {{"10.0.0.2", "k2"}, {"10.0.0.3", "k3"}};
        s.renameKobo(from, to);
        QCOMPARE(s.koboIps, ips);
        QCOMPARE(s.koboIp, preferred);
        QCOMPARE(s.koboPasswords, passwords);
    }

    // --- bookkeeping with the in-memory store ---

    void eachKeyReadOncePerProcess() {
        // The file lists "nas" twice, an empty host, and a padded and an empty Kobo address. Only
        // two reads happen: empty keys are skipped, duplicates are read once, and the Kobo key is
        // trimmed.
        m_store->entries = {{"smb:nas", "s"}, {"kobo:10.0.0.2", "k"}};
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"nas"},{"Host":""},{"Host":"nas"}],
                             "KoboIps":[" 10.0.0.2 ",""],"KoboIp":"10.0.0.2"})"));
        const AppSettings first = AppSettings::load();
        // The second load reads nothing from the store, yet still gets the passwords the first
        // load read.
        const AppSettings second = AppSettings::load();
        QCOMPARE(m_store->ops, QStringList({"read smb:nas", "read kobo:10.0.0.2"}));
        QCOMPARE(second.smbPasswords, QJsonObject({{"nas", "s"}}));
        QCOMPARE(second.koboPassword(QStringLiteral("10.0.0.2")), QStringLiteral("k"));
        QCOMPARE(dump(first), dump(second));
    }

    void saveWritesAndDeletesWhatItKnows() {
        m_store->entries = {{"smb:nas", "s"},
                            {"smb:old", "o"},
                            {"kobo:10.0.0.2", "k2"},
                            {"kobo:10.0.0.3", "k3"},
                            {"kobo:10.0.0.5", "other process"}};
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"nas"},{"Host":"old"}],
                             "KoboIps":["10.0.0.2","10.0.0.3"]})"));
        AppSettings s = AppSettings::load();
        m_store->ops.clear();
        s.setSmbPassword(QStringLiteral("nas"), QString());  // cleared
        s.smbServers.removeLast();                           // server removed...
        s.smbPasswords.remove(QStringLiteral("old"));        // ...with its password
        s.renameKobo(QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.4"));
        s.koboIps.removeAll(QStringLiteral("10.0.0.3"));  // device removed
        s.koboPasswords.remove(QStringLiteral("10.0.0.3"));
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QCOMPARE(m_store->entries, (QHash<QString, QString>{{"kobo:10.0.0.4", "k2"},
                                                            {"kobo:10.0.0.5", "other process"}}));
        // Every job succeeded, so nothing was reported.
        QVERIFY(m_reports.isEmpty());

        // A password set and cleared again before its write ran is deleted after it.
        s.setKoboPassword(QStringLiteral("10.0.0.6"), QStringLiteral("brief"));
        QVERIFY(AppSettings::save(s));
        s.setKoboPassword(QStringLiteral("10.0.0.6"), QString());
        QVERIFY(AppSettings::save(s));
        // The write and then the delete run in the order they started, so the entry ends up
        // absent.
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QVERIFY(!m_store->entries.contains(QStringLiteral("kobo:10.0.0.6")));
        QVERIFY(m_store->entries.contains(QStringLiteral("kobo:10.0.0.4")));
    }

    void failedReadsNeverDelete() {
        m_store->entries = {{"smb:nas", "s"}, {"kobo:10.0.0.2", "k"}};
        // A failed read leaves a key unknown, so the later save with empty maps starts no delete
        // and both entries stay.
        m_store->readsFail = true;
        QVERIFY(writeAll(m_path,
                         R"({"SmbServers":[{"Host":"nas"}],"KoboIps":["10.0.0.2","10.0.0.3"]})"));
        AppSettings s = AppSettings::load();
        QVERIFY(s.smbPasswords.isEmpty() && s.koboPasswords.isEmpty());
        m_store->readsFail = false;  // the store comes back; the maps hold nothing
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QCOMPARE(m_store->entries.size(), 2);
        QVERIFY(!m_store->ops.filter(QStringLiteral("delete")).size());
        // The Kobo side failed for two addresses but gives one line; "library" is the SMB tag.
        QCOMPARE(m_reports, QStringList({"library|credential store unavailable: no bus",
                                         "kobo|credential store unavailable: no bus"}));
    }

    void lockedStoreReportsOncePerKind() {
        m_store->entries = {{"smb:nas", "s"}};
        // A locked store answers reads as not found here, so load sees no password for nas even
        // though the store holds one.
        m_store->locked = true;
        QVERIFY(writeAll(m_path,
                         R"({"SmbServers":[{"Host":"nas"},{"Host":"b"}],"KoboIps":["10.0.0.2"]})"));
        AppSettings s = AppSettings::load();
        QVERIFY(s.smbPasswords.isEmpty());
        QVERIFY(m_reports.isEmpty());  // "not found" is normal
        s.setSmbPassword(QStringLiteral("nas"), QStringLiteral("new-1"));
        s.setSmbPassword(QStringLiteral("b"), QStringLiteral("new-2"));
        s.setKoboPassword(QStringLiteral("10.0.0.2"), QStringLiteral("new-3"));
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        // Two saves with three refused writes give just two lines, one per tag, and no line
        // carries a password.
        QCOMPARE(m_reports,
                 QStringList({"library|could not store the password for b: locked",
                              "kobo|could not store the password for 10.0.0.2: locked"}));
        for (const QString& line : std::as_const(m_reports))
            QVERIFY(!line.contains(QStringLiteral("new-")));
        // Cleared while the store stays locked: its writes never landed, nothing known to go.
        s.smbPasswords = {};
        m_store->ops.clear();
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QCOMPARE(m_store->entries.value(QStringLiteral("smb:nas")), QStringLiteral("s"));
    }

    // What Save tells the user: the passwords the store did not take, once every write has
    // answered or the bound has passed; not those the store or the file still holds.
    void unstoredPasswords() {
        // nas is read before the lock, so its password counts as held by the store. "old" stays in
        // the file's old map; neither of them is listed.
        m_store->entries = {{"smb:nas", "kept"}};
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"nas"},{"Host":"b"}],
                             "KoboIps":["10.0.0.2"],"Passwords":{"old":"legacy"}})"));
        AppSettings s = AppSettings::load();
        m_store->locked = true;
        s.setSmbPassword(QStringLiteral("b"), QStringLiteral("typed-b"));
        s.setKoboPassword(QStringLiteral("10.0.0.2"), QStringLiteral("typed-k"));
        QVERIFY(AppSettings::save(s));
        s.setKoboPassword(QStringLiteral("10.0.0.2"), QStringLiteral("typed-k2"));
        QVERIFY(AppSettings::save(s));  // its write replaces the one not yet started

        QObject context;
        QStringList got;
        bool called = false;
        // got is rebuilt on every call, so it reflects only the latest report.
        auto collect = [&](const QList<AppSettings::UnstoredPassword>& unstored) {
            called = true;
            got.clear();
            for (const auto& u : unstored)
                got.append(QString("%1 %2: %3").arg(u.kobo ? "kobo" : "smb", u.key, u.error));
        };
        AppSettings::whenPasswordsStored(s, &context, collect);
        // The callback only runs from the event loop, which QTRY_VERIFY spins.
        QVERIFY(!called);  // from the event loop, never inside the call
        QTRY_VERIFY(called);
        QCOMPARE(got, QStringList({"smb b: locked", "kobo 10.0.0.2: locked"}));

        // A store that never answers: the bound decides.
        m_store->locked = false;
        // The store now never answers, so after 300 ms every entry without a confirmed write is
        // listed with the no-answer text.
        m_store->silent = true;
        s.setKoboPassword(QStringLiteral("10.0.0.2"), QStringLiteral("typed-k3"));
        QVERIFY(AppSettings::save(s));
        called = false;
        AppSettings::whenPasswordsStored(s, &context, collect, std::chrono::milliseconds(300));
        QTRY_VERIFY(called);
        const QString late = QStringLiteral(": no answer from the credential store within 1 s");
        QCOMPARE(got, QStringList({"smb b" + late, "kobo 10.0.0.2" + late}));

        // Gone with its context: nothing is called.
        called = false;
        {
            // brief dies before its 50 ms bound; waiting 200 ms shows that no call follows.
            QObject brief;
            AppSettings::whenPasswordsStored(s, &brief, collect, std::chrono::milliseconds(50));
        }
        QTest::qWait(200);
        QVERIFY(!called);
    }

    void reportsWaitForTheSink() {
        // Without a sink the lines are kept, and setting a sink delivers them at once.
        AppSettings::setCredentialReportSink(nullptr);
        m_store->readsFail = true;
        QVERIFY(writeAll(m_path, R"({"KoboIp":"10.0.0.2"})"));
        AppSettings::load();
        QVERIFY(m_reports.isEmpty());
        AppSettings::setCredentialReportSink([this](const QString& tag, const QString& message) {
            m_reports.append(tag + QLatin1Char('|') + message);
        });
        QCOMPARE(m_reports, QStringList({"kobo|credential store unavailable: no bus"}));
    }

    void oldMapsMigrate() {
        // The file's old maps beat the store's "from store". "gone", which has no server, still
        // migrates, and the Kobo key is trimmed.
        m_store->entries = {{"smb:nas", "from store"}};
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"nas"}],"KoboIps":["10.0.0.2"],
                             "Passwords":{"nas":"old-smb","gone":"old-gone"},
                             "KoboPasswords":{" 10.0.0.2":"old-kobo"}})"));
        AppSettings s = AppSettings::load();
        QCOMPARE(s.smbPassword(QStringLiteral("nas")), QStringLiteral("old-smb"));  // old maps win
        QCOMPARE(s.smbPassword(QStringLiteral("gone")), QStringLiteral("old-gone"));
        QCOMPARE(s.koboPassword(QStringLiteral("10.0.0.2")), QStringLiteral("old-kobo"));

        // The first save starts the writes; until they are confirmed the file keeps them.
        QVERIFY(AppSettings::save(s));
        // Until the store confirms the writes, the file keeps the old maps so nothing is lost.
        QVERIFY(readAll(m_path).contains("old-smb"));
        QVERIFY(readAll(m_path).contains("old-kobo"));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QCOMPARE(m_store->entries.value(QStringLiteral("smb:nas")), QStringLiteral("old-smb"));
        QCOMPARE(m_store->entries.value(QStringLiteral("smb:gone")), QStringLiteral("old-gone"));
        QCOMPARE(m_store->entries.value(QStringLiteral("kobo:10.0.0.2")),
                 QStringLiteral("old-kobo"));
        // Once the writes are confirmed, the next save drops the old maps from the file.
        QVERIFY(AppSettings::save(s));
        const QByteArray clean = readAll(m_path);
        QVERIFY(!clean.contains("Passwords") && !clean.contains("old-"));
    }

    void oldMapsStayWhileTheStoreFails() {
        // Every write fails, so the file keeps carrying the old passwords across saves.
        m_store->locked = true;
        QVERIFY(writeAll(m_path, R"({"SmbServers":[{"Host":"nas"},{"Host":"b"}],
                             "Passwords":{"nas":"old-smb","b":"old-b"}})"));
        AppSettings s = AppSettings::load();
        QVERIFY(AppSettings::save(s));
        QVERIFY(AppSettings::finishPendingCredentialJobs());
        QVERIFY(AppSettings::save(s));
        QVERIFY(readAll(m_path).contains("old-smb"));
        // A changed or cleared password leaves the file; the new one never enters it.
        s.setSmbPassword(QStringLiteral("nas"), QStringLiteral("typed-new"));
        s.setSmbPassword(QStringLiteral("b"), QString());
        QVERIFY(AppSettings::save(s));
        const QByteArray file = readAll(m_path);
        QVERIFY(!file.contains("old-smb") && !file.contains("old-b") &&
                !file.contains("typed-new"));
    }

private:
    QTemporaryDir m_dir;
    // Shared with every MemoryStore a test creates, so a replacement store sees the same entries
    // and can count the same operations.
    std::shared_ptr<MemoryStore::State> m_store;
    QStringList m_reports;
    QString m_appData;
    QString m_path;
};

int main(int argc, char** argv) {
    // The names are set before anything asks for a path, because the XDG fallback in locations()
    // is built from them.
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Tomekeep"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane Software"));
    QCoreApplication app(argc, argv);
    AppSettingsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "appsettings_test.moc"
