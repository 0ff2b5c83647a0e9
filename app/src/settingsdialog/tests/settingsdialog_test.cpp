// The "Settings" window against the real core and the peers of tools/with-test-peers.sh:
// the library probes on a local folder and on the SMB shares, the device rows, the tests and
// the stacking fix on the Kobo stand-in, and the host keys of the re-keyable device.
#include "settingsdialog/settingsdialog.h"
#include "settingsdialog/settingsprobes.h"
#include "testing/testfiles.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Returns an empty string for an unset variable, so every check on a missing peer variable reads
// as empty rather than failing.
QString env(const char* name) { return qEnvironmentVariable(name); }

// TEST_PEERS is set only when the peer services run; the network tests call QSKIP when it is
// empty, so the rest of the suite still runs without them.
bool havePeers() { return !env("TEST_PEERS").isEmpty(); }

template <typename T>
T* child(const QWidget& dialog, const char* name) {
    // findChild searches recursively by object name; qFatal stops the whole run, so a renamed
    // objectName shows up at once instead of as a null dereference later.
    T* found = dialog.findChild<T*>(QString::fromLatin1(name));
    if (!found) qFatal("no widget %s", name);
    return found;
}

// The widgets of the device rows now listed (rows being taken down are hidden).
template <typename T>
QList<T*> rowWidgets(const QWidget& dialog, const char* name) {
    QList<T*> shown;
    // findChildren also returns the widgets of rows already scheduled for deletion; skipping
    // hidden ones leaves just the rows that mirror the list, which is what rowAddresses compares
    // with koboIps.
    for (T* w : dialog.findChildren<T*>(QString::fromLatin1(name))) {
        if (!w->isHidden()) shown << w;
    }
    return shown;
}

QStringList rowAddresses(const QWidget& dialog) {
    QStringList texts;
    // Reads the text each row shows, so a comparison with koboIps checks what the user sees, not
    // the stored property.
    for (QLineEdit* edit : rowWidgets<QLineEdit>(dialog, "koboIpEdit")) texts << edit->text();
    return texts;
}

template <typename T>
T* rowWidget(const QWidget& dialog, const char* name, const QString& ip) {
    // Rows are matched on their "koboIp" property rather than their text, so a field with
    // half-typed text is still found under its listed address. With a duplicated address the first
    // shown row wins.
    for (T* w : rowWidgets<T>(dialog, name)) {
        if (w->property("koboIp").toString() == ip) return w;
    }
    qFatal("no %s for %s", name, qPrintable(ip));
}

// Delivers pending DeferredDelete events so widgets released with deleteLater are destroyed now.
// The final widget counts in rowsMirrorTheListAfterAnySequence, which do not skip hidden rows,
// depend on this.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Waits for a pill's verdict and returns it ("Pass" or "Fail").
QString verdict(QLabel* pill) {
    // A pill counts as decided only on the exact texts "Pass" and "Fail", so "…" or an empty pill
    // keeps the wait going.
    const auto decided = [pill] { return pill->text() == "Pass" || pill->text() == "Fail"; };
    // QTRY macros may return on failure, which needs a void function; the immediately invoked
    // lambda supplies one inside this QString function. It polls for up to 60 s while processing
    // events, so results from worker threads can arrive.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(decided(), 60000); }();
    // The colour must match the verdict: "Pass" needs green and anything else needs red. A
    // mismatch returns a "bad style: …" string, so the caller's comparison fails and shows the
    // style it actually got.
    const QString colour = pill->text() == "Pass" ? "green" : "red";
    if (pill->styleSheet() != "font-weight: bold; color: " + colour)
        return "bad style: " + pill->styleSheet();
    return pill->text();
}

// Builds one server with one share. User, domain and share name come from the peer environment,
// and the password is stored under the exact host string given.
AppSettings smbSettings(const QString& host, const QString& password, const QString& folder) {
    AppSettings s;
    SmbServer server;
    server.host = host;
    server.user = env("TEST_SMB_USER");
    server.domain = env("TEST_SMB_DOMAIN");
    server.shares = {SmbShare{env("TEST_SMB_SHARE"), folder}};
    s.smbServers = {server};
    s.setSmbPassword(host, password);
    return s;
}

}  // namespace

// These declarations let QTest::addColumn and QFETCH carry AppSettings and SmbServer values in
// data-driven rows.
Q_DECLARE_METATYPE(AppSettings)
Q_DECLARE_METATYPE(SmbServer)

class SettingsDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void construction();
    void heightCap();
    void collectSmb_data();
    void collectSmb();
    void localProbe_data();
    void localProbe();
    void smbProbe();
    void addRemoveAndStar();
    void renameKeepsPasswordAndStar();
    void rowsMirrorTheListAfterAnySequence();
    void showTogglesOneRow();
    void testPassedOnlyForOk_data();
    void testPassedOnlyForOk();
    void testRequestText();
    void deviceTests_data();
    void deviceTests();
    void installStackingFix();
    void hostKeys();

private:
    // Changes HOME for the whole process; any slot that switches it must switch back, because
    // later slots expect the plain home with no key file.
    void useHome(const QString& home) { qputenv("HOME", QFile::encodeName(home)); }
    QTemporaryDir m_scratch;
    QString m_plainHome;  // no SSH key
    QString m_keyHome;    // the device's test key as the default key file
    QString m_library;    // a Calibre library folder
};

void SettingsDialogTest::initTestCase() {
    // A failed temporary directory would leave every path below meaningless, so the whole case
    // stops here.
    QVERIFY(m_scratch.isValid());
    // The core keeps its saved database copy and the recorded host keys here.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_scratch.filePath("data")));
    m_plainHome = m_scratch.filePath("home-plain");
    m_keyHome = m_scratch.filePath("home-key");
    QVERIFY(QDir().mkpath(m_plainHome));
    // The .ssh folder is created even without peers, so the key home has the same layout in every
    // run.
    QVERIFY(QDir().mkpath(m_keyHome + "/.ssh"));
    if (havePeers()) {
        const QString key = m_keyHome + "/.ssh/id_ed25519";
        // The key is copied only when peers run, because TEST_KOBO_KEY exists only then.
        QVERIFY(QFile::copy(env("TEST_KOBO_KEY"), key));
        // Owner-only read and write on the private key; OpenSSH clients refuse key files that
        // other users can read.
        QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    // Every slot starts with the plain home, so device tests that expect a failure are not rescued
    // by a key login.
    useHome(m_plainHome);
    // TOMEKEEP_SHARED_FIXTURES is a build-time path; checking for metadata.db now makes a missing
    // fixture fail once here rather than in each probe.
    m_library = QStringLiteral(TOMEKEEP_SHARED_FIXTURES) + "/calibre-sample";
    QVERIFY(QFile::exists(m_library + "/metadata.db"));
}

void SettingsDialogTest::construction() {
    AppSettings s = smbSettings("nas.local", "pw", "calibre");
    s.librarySource = "Local";  // only exactly "local" is a local library
    s.localLibraryDir = "/books";
    s.themePreference = 5;
    s.checkForUpdates = false;
    s.diagLogging = true;
    SettingsDialog dialog(s);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Settings"));
    // Equal minimum and maximum widths mean the dialog has a fixed width of 778.
    QCOMPARE(dialog.minimumWidth(), 778);
    QCOMPARE(dialog.maximumWidth(), 778);
    QVERIFY(child<QRadioButton>(dialog, "smbRadio")->isChecked());
    // The local folder field is disabled because the source read as SMB, yet it still shows the
    // stored folder.
    QVERIFY(!child<QLineEdit>(dialog, "localDirEdit")->isEnabled());
    QCOMPARE(child<QLineEdit>(dialog, "localDirEdit")->text(), QStringLiteral("/books"));
    // The copy is normalised as soon as the dialog is built: "Local" is not "local", so the copy
    // already holds "smb" before any click.
    QCOMPARE(dialog.settings().librarySource, QStringLiteral("smb"));
    QCOMPARE(child<QLineEdit>(dialog, "smbHostEdit")->text(), QStringLiteral("nas.local"));
    // The host field uses a monospace style hint so addresses line up character by character.
    QCOMPARE(child<QLineEdit>(dialog, "smbHostEdit")->font().styleHint(), QFont::Monospace);
    QCOMPARE(child<QLineEdit>(dialog, "shareEdit")->text(), env("TEST_SMB_SHARE"));
    QCOMPARE(child<QLineEdit>(dialog, "calibrePathEdit")->text(), QStringLiteral("calibre"));
    QCOMPARE(child<QLineEdit>(dialog, "passwordEdit")->text(), QStringLiteral("pw"));
    QCOMPARE(child<QLineEdit>(dialog, "passwordEdit")->echoMode(), QLineEdit::Password);
    QVERIFY(!child<QCheckBox>(dialog, "updatesCheck")->isChecked());
    QVERIFY(child<QCheckBox>(dialog, "diagCheck")->isChecked());

    // Theme 5 shows "Dark" and stays 5 until the picker changes.
    auto* theme = child<QComboBox>(dialog, "themeBox");
    QCOMPARE(theme->currentText(), QStringLiteral("Dark"));
    QCOMPARE(dialog.settings().themePreference, 5);
    // The picker index goes straight into the copy: index 1 stores 1, and the original 5 is lost
    // only once the picker changes.
    theme->setCurrentIndex(1);
    QCOMPARE(dialog.settings().themePreference, 1);

    // The checkbox started unchecked, so one click writes true into the copy right away; no Save
    // is needed for the copy to change.
    child<QCheckBox>(dialog, "updatesCheck")->click();
    QVERIFY(dialog.settings().checkForUpdates);
    // Switching to Local rewrites librarySource and enables the folder field in the same step.
    child<QRadioButton>(dialog, "localRadio")->click();
    QCOMPARE(dialog.settings().librarySource, QStringLiteral("local"));
    QVERIFY(child<QLineEdit>(dialog, "localDirEdit")->isEnabled());

    auto* show = child<QPushButton>(dialog, "showPasswordButton");
    // The button toggles the echo mode and its own label between "Show" and "Hide".
    show->click();
    QCOMPARE(child<QLineEdit>(dialog, "passwordEdit")->echoMode(), QLineEdit::Normal);
    QCOMPARE(show->text(), QStringLiteral("Hide"));
    show->click();
    QCOMPARE(show->text(), QStringLiteral("Show"));

    AppSettings local;
    local.librarySource = "local";
    // A theme of -1 is expected to show "System", and a settings object with no servers leaves the
    // host field empty.
    local.themePreference = -1;
    SettingsDialog localDialog(local);
    QVERIFY(child<QRadioButton>(localDialog, "localRadio")->isChecked());
    QCOMPARE(child<QComboBox>(localDialog, "themeBox")->currentText(), QStringLiteral("System"));
    QCOMPARE(child<QLineEdit>(localDialog, "smbHostEdit")->text(), QString());

    // A pill leaves room for a bold "Fail".
    QLabel* pill = child<QLabel>(dialog, "serverPill");
    QFont bold = pill->font();
    bold.setWeight(QFont::Bold);
    // Worked example: if a bold "Fail" measures 30 pixels in the pill's font, the minimum width
    // must be exactly 38. A fresh pill starts with no text.
    QCOMPARE(pill->minimumWidth(), QFontMetrics(bold).horizontalAdvance("Fail") + 8);
    QCOMPARE(pill->text(), QString());
}

void SettingsDialogTest::heightCap() {
    AppSettings s;
    // Thirty device rows are enough to push the natural height past the cap on common screens.
    for (int i = 1; i <= 30; ++i) s.koboIps << QStringLiteral("10.0.0.%1").arg(i);
    SettingsDialog dialog(s);
    QVERIFY(dialog.screen());
    // The cap is 80% of the screen's available height, truncated; an 1040-pixel available area
    // gives 832.
    const int cap = static_cast<int>(dialog.screen()->availableGeometry().height() * 0.8);
    QVERIFY2(dialog.height() <= cap, qPrintable(QString("%1 > %2").arg(dialog.height()).arg(cap)));
    child<QLineEdit>(dialog, "koboAddEdit")->setText("10.0.1.1");
    // Adding a row after construction must also respect the cap, so the height limit is applied
    // again whenever rows change.
    child<QPushButton>(dialog, "koboAddButton")->click();
    QVERIFY(dialog.height() <= cap);
}

void SettingsDialogTest::collectSmb_data() {
    QTest::addColumn<AppSettings>("start");
    // The typed list is applied in the same order as the fields array in collectSmb.
    QTest::addColumn<QStringList>("typed");  // host, share, path, user, password, domain
    QTest::addColumn<QList<SmbServer>>("servers");
    QTest::addColumn<QJsonObject>("passwords");

    AppSettings none;
    // With no server, one is inserted with an empty label and port 445. Every typed value is kept
    // untrimmed, and the password is keyed by the untrimmed host " nas ".
    QTest::newRow("no server: one inserted, nothing trimmed")
        << none << QStringList{" nas ", "books ", " calibre/", "me ", " pw ", "WG"}
        << QList<SmbServer>{{"", " nas ", 445, "me ", "WG", {{"books ", " calibre/"}}}}
        << QJsonObject{{" nas ", " pw "}};

    AppSettings noShare;
    noShare.smbServers = {SmbServer{"home", "old", 4450, "u", "d", {}}};
    noShare.setSmbPassword("old", "old-pw");
    // Changing the host keeps the label "home", port 4450 and the password under "old"; the new
    // password, with a non-ASCII letter and both quote kinds, goes under "new". An empty typed
    // domain replaces "d".
    QTest::newRow("server without share; host changed, old password kept")
        << noShare << QStringList{"new", "s", "p", "u2", "pä\"ss'", ""}
        << QList<SmbServer>{{"home", "new", 4450, "u2", "", {{"s", "p"}}}}
        << QJsonObject{{"old", "old-pw"}, {"new", "pä\"ss'"}};

    AppSettings two;
    two.smbServers = {SmbServer{"", "a", 445, "u", "", {{"s1", "p1"}, {"s2", "p2"}}},
                      SmbServer{"", "b", 445, "v", "", {{"t", "q"}}}};
    two.setSmbPassword("a", "secret");
    // Only the first server's first share takes the typed values; "s2" and server "b" stay as they
    // were. An empty password deletes the "a" entry, leaving an empty password object.
    QTest::newRow("only the first server and share change; empty password removed")
        << two << QStringList{"a", "S1", "P1", "u", "", ""}
        << QList<SmbServer>{{"", "a", 445, "u", "", {{"S1", "P1"}, {"s2", "p2"}}},
                            {"", "b", 445, "v", "", {{"t", "q"}}}}
        << QJsonObject{};
}

void SettingsDialogTest::collectSmb() {
    QFETCH(AppSettings, start);
    QFETCH(QStringList, typed);
    QFETCH(QList<SmbServer>, servers);
    QFETCH(QJsonObject, passwords);
    SettingsDialog dialog(start);
    const char* fields[] = {"smbHostEdit", "shareEdit",    "calibrePathEdit",
                            "userEdit",    "passwordEdit", "domainEdit"};
    // Each field is set directly, so the values reach the dialog exactly as typed, with no
    // trimming along the way.
    for (int i = 0; i < 6; ++i) child<QLineEdit>(dialog, fields[i])->setText(typed[i]);
    dialog.accept();  // Save: collectSmb, then close
    const AppSettings& got = dialog.settings();
    QCOMPARE(got.smbServers.size(), servers.size());
    for (int i = 0; i < servers.size(); ++i) {
        const SmbServer& a = got.smbServers[i];
        const SmbServer& b = servers[i];
        QCOMPARE(a.label, b.label);
        QCOMPARE(a.host, b.host);
        QCOMPARE(a.port, b.port);
        QCOMPARE(a.user, b.user);
        QCOMPARE(a.domain, b.domain);
        QCOMPARE(a.shares.size(), b.shares.size());
        for (int j = 0; j < b.shares.size(); ++j) {
            QCOMPARE(a.shares[j].name, b.shares[j].name);
            QCOMPARE(a.shares[j].calibreMetadataPath, b.shares[j].calibreMetadataPath);
        }
    }
    // Passwords are compared as a whole object, so a leftover or extra host key fails the row.
    QCOMPARE(got.smbPasswords, passwords);
    QCOMPARE(got.librarySource, QStringLiteral("smb"));
    // The configuration the core gets carries the typed text exactly.
    const QJsonObject config = QJsonDocument::fromJson(got.libraryConfigJson().toUtf8()).object();
    // In the third row the host is "a" and no password is stored, so the missing value reads as an
    // empty string and "pass" must also be "".
    QCOMPARE(config.value("pass").toString(), passwords.value(typed[0]).toString());
}

void SettingsDialogTest::localProbe_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a library") << m_library << "Pass";
    QTest::newRow("a folder without metadata.db") << m_scratch.path() << "Fail";
    // An empty folder must fail, not fall back to the current directory or any stored folder.
    QTest::newRow("nothing typed") << QString() << "Fail";
}

void SettingsDialogTest::localProbe() {
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    SettingsDialog dialog(AppSettings{});  // SMB checked
    child<QLineEdit>(dialog, "localDirEdit")->setText(folder);
    child<QPushButton>(dialog, "localTestButton")->click();
    // verdict also checks that the pill's colour matches its text.
    QCOMPARE(verdict(child<QLabel>(dialog, "localPill")), expected);
    // Only the local pill changes; the SMB server pill stays empty.
    QCOMPARE(child<QLabel>(dialog, "serverPill")->text(), QString());
    // The local Test probes the folder whatever the radios say; Save still reads the radios.
    dialog.accept();
    QCOMPARE(dialog.settings().librarySource, QStringLiteral("smb"));
    // The typed folder is saved unchanged even though SMB remains the source.
    QCOMPARE(dialog.settings().localLibraryDir, folder);

    // With Local checked, Test SMB answers for the local folder.
    AppSettings local;
    local.librarySource = "local";
    local.localLibraryDir = folder;
    // The SMB Test button on a dialog with Local selected must give the same verdict as the local
    // Test did for that folder.
    SettingsDialog localDialog(local);
    child<QPushButton>(localDialog, "smbTestButton")->click();
    QCOMPARE(verdict(child<QLabel>(localDialog, "serverPill")), expected);
}

void SettingsDialogTest::smbProbe() {
    if (!havePeers()) QSKIP("needs tools/with-test-peers.sh");
    // The process id keeps the folder name unique, so concurrent runs against one share do not
    // collide.
    const QString folder =
        QStringLiteral("settings-probe-%1").arg(QCoreApplication::applicationPid());
    const QString shareDir = env("TEST_SMB_DIR") + "/" + folder;
    // Only "lib" receives a metadata.db; "empty" exists so the path is valid but holds no library.
    QVERIFY(writeAll(shareDir + "/lib/metadata.db", readAll(m_library + "/metadata.db")));
    QVERIFY(QDir().mkpath(shareDir + "/empty"));
    const QString host = env("TEST_SMB_HOST");
    const QString password = env("TEST_SMB_PASS");

    SettingsDialog dialog(smbSettings(host, password, folder + "/lib"));
    child<QPushButton>(dialog, "smbTestButton")->click();
    QCOMPARE(verdict(child<QLabel>(dialog, "serverPill")), QStringLiteral("Pass"));
    child<QPushButton>(dialog, "calibreTestButton")->click();
    QCOMPARE(verdict(child<QLabel>(dialog, "calibrePill")), QStringLiteral("Pass"));

    // The first Pass downloaded the database: a saved copy and its stamp now exist, and
    // every later probe of any SMB library could be answered from them.
    const QString copy = m_scratch.filePath("data/tomekeep/smb-metadata.db");
    // The copy and its stamp live under XDG_DATA_HOME, which initTestCase pointed into the scratch
    // folder.
    const QString stamp = m_scratch.filePath("data/tomekeep/smb-metadata.stamp");
    QVERIFY(QFile::exists(copy));
    QVERIFY(QFile::exists(stamp));
    const QByteArray copyBytes = readAll(copy);
    const QByteArray stampBytes = readAll(stamp);
    // Bytes and modification time are recorded so the failing probes below can be shown to leave
    // the copy untouched.
    const QDateTime copyTime = QFileInfo(copy).lastModified();

    // Typed values that do not work must fail although the copy would open.
    QVERIFY(QProcess::execute("bash", {env("TEST_SMBD2_CTL"), "stop"}) == 0);
    const struct {
        const char* what;
        QString host, password, folder;
    } failing[] = {
        {"wrong password", host, password + "x", folder + "/lib"},
        {"folder without metadata.db", host, password, folder + "/empty"},
        {"server switched off", env("TEST_SMBD2_HOST"), password, folder + "/lib"},
    };
    for (const auto& f : failing) {
        child<QLineEdit>(dialog, "smbHostEdit")->setText(f.host);
        child<QLineEdit>(dialog, "passwordEdit")->setText(f.password);
        child<QLineEdit>(dialog, "calibrePathEdit")->setText(f.folder);
        // Both pills are cleared each round; otherwise verdict would read the previous round's
        // result straight away.
        for (const char* pill : {"serverPill", "calibrePill"}) child<QLabel>(dialog, pill)->clear();
        child<QPushButton>(dialog, "smbTestButton")->click();
        child<QPushButton>(dialog, "calibreTestButton")->click();
        QVERIFY2(verdict(child<QLabel>(dialog, "serverPill")) == "Fail", f.what);
        QVERIFY2(verdict(child<QLabel>(dialog, "calibrePill")) == "Fail", f.what);
    }
    // Identical bytes and modification time show that none of the three failing probes rewrote the
    // copy or its stamp.
    QCOMPARE(readAll(copy), copyBytes);
    QCOMPARE(readAll(stamp), stampBytes);
    QCOMPARE(QFileInfo(copy).lastModified(), copyTime);

    // And the right values pass again.
    child<QLineEdit>(dialog, "smbHostEdit")->setText(host);
    child<QLineEdit>(dialog, "passwordEdit")->setText(password);
    child<QLineEdit>(dialog, "calibrePathEdit")->setText(folder + "/lib");
    // Only the folder probe is rerun; a Pass here after the failures shows the probe reads the
    // current field values.
    child<QPushButton>(dialog, "calibreTestButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(dialog, "calibrePill")->text(), QStringLiteral("Pass"),
                              60000);
    QDir(shareDir).removeRecursively();
}

void SettingsDialogTest::addRemoveAndStar() {
    SettingsDialog dialog(AppSettings{});
    auto* field = child<QLineEdit>(dialog, "koboAddEdit");
    auto* add = child<QPushButton>(dialog, "koboAddButton");
    auto* status = child<QLabel>(dialog, "koboStatus");

    // A field of only blanks counts as empty: a gray hint appears and nothing is listed.
    field->setText("   ");
    add->click();
    QCOMPARE(status->text(), QStringLiteral("Enter a Kobo IP address first."));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: gray"));
    QVERIFY(dialog.settings().koboIps.isEmpty());

    // The address is trimmed before listing. The first device added becomes the default, and the
    // field is cleared on success.
    field->setText(" 192.168.1.20 ");
    add->click();
    QCOMPARE(status->text(), QStringLiteral("Added 192.168.1.20 (default)"));
    QCOMPARE(field->text(), QString());
    QCOMPARE(dialog.settings().koboIps, QStringList{"192.168.1.20"});
    QCOMPARE(dialog.settings().koboIp, QStringLiteral("192.168.1.20"));

    // A duplicate leaves the field text in place, so the user can correct it.
    field->setText("192.168.1.20");
    add->click();
    QCOMPARE(status->text(), QStringLiteral("192.168.1.20 is already listed."));
    QCOMPARE(field->text(), QStringLiteral("192.168.1.20"));

    field->setText("192.168.1.21");
    add->click();
    QCOMPARE(status->text(), QStringLiteral("Added 192.168.1.21"));
    // Rows are rebuilt after an add, so deletions are flushed before the rows are read.
    flushDeletes();
    QCOMPARE(rowAddresses(dialog), (QStringList{"192.168.1.20", "192.168.1.21"}));
    auto stars = [&] {
        QStringList texts;
        for (QPushButton* star : rowWidgets<QPushButton>(dialog, "koboStar")) texts << star->text();
        return texts;
    };
    // A filled star marks the default and a hollow star every other row; the default's star is
    // also gold, bold and 14pt.
    QCOMPARE(stars(), (QStringList{"★", "☆"}));
    QCOMPARE(rowWidget<QPushButton>(dialog, "koboStar", "192.168.1.20")->styleSheet(),
             QStringLiteral("color: goldenrod; font-weight: bold; font-size: 14pt;"));

    // Clicking a hollow star makes that row the default and rebuilds the stars.
    rowWidget<QPushButton>(dialog, "koboStar", "192.168.1.21")->click();
    flushDeletes();
    QCOMPARE(status->text(), QStringLiteral("Default Kobo: 192.168.1.21"));
    QCOMPARE(stars(), (QStringList{"☆", "★"}));

    // Removing the default leaves no default; no other device takes its place.
    rowWidget<QPushButton>(dialog, "koboRemoveButton", "192.168.1.21")->click();
    flushDeletes();
    QCOMPARE(dialog.settings().koboIp, QString());
    QCOMPARE(stars(), QStringList{"☆"});
    // With no default left, the next device added becomes the default again.
    field->setText("192.168.1.22");
    add->click();
    QCOMPARE(status->text(), QStringLiteral("Added 192.168.1.22 (default)"));
}

void SettingsDialogTest::renameKeepsPasswordAndStar() {
    AppSettings s;
    s.koboIps = {"10.0.0.1", "", "10.0.0.2"};  // an empty entry is a row too
    s.koboIp = "10.0.0.1";
    s.setKoboPassword("10.0.0.1", "kobo-pw");
    SettingsDialog dialog(s);
    QCOMPARE(rowAddresses(dialog), (QStringList{"10.0.0.1", "", "10.0.0.2"}));
    QCOMPARE(rowWidget<QLineEdit>(dialog, "koboPasswordEdit", "10.0.0.1")->text(),
             QStringLiteral("kobo-pw"));

    QLineEdit* address = rowWidget<QLineEdit>(dialog, "koboIpEdit", "10.0.0.1");
    address->setText(" 10.0.0.9 ");
    // setText does not emit editingFinished, so the test emits it to run the rename the way
    // leaving the field would.
    Q_EMIT address->editingFinished();
    flushDeletes();
    QCOMPARE(dialog.settings().koboIps, (QStringList{"10.0.0.9", "", "10.0.0.2"}));
    QCOMPARE(dialog.settings().koboIp, QStringLiteral("10.0.0.9"));
    QCOMPARE(dialog.settings().koboPassword("10.0.0.9"), QStringLiteral("kobo-pw"));
    QCOMPARE(dialog.settings().koboPassword("10.0.0.1"), QString());
    // The star is looked up under the new address, which shows the row's "koboIp" property changed
    // with the rename.
    QCOMPARE(rowWidget<QPushButton>(dialog, "koboStar", "10.0.0.9")->text(), QStringLiteral("★"));

    // An emptied field, or one left as it was, shows the listed address again.
    address = rowWidget<QLineEdit>(dialog, "koboIpEdit", "10.0.0.2");
    address->setText("  ");
    // Blanks trim to empty, so this counts as an emptied field.
    Q_EMIT address->editingFinished();
    flushDeletes();
    QCOMPARE(rowAddresses(dialog), (QStringList{"10.0.0.9", "", "10.0.0.2"}));

    // A password typed in a row goes into the copy at once; an emptied one is removed.
    QLineEdit* password = rowWidget<QLineEdit>(dialog, "koboPasswordEdit", "10.0.0.2");
    password->setText("new-pw");
    // The password is written on every text change, with no editingFinished needed.
    QCOMPARE(dialog.settings().koboPassword("10.0.0.2"), QStringLiteral("new-pw"));
    password->clear();
    QVERIFY(!dialog.settings().koboPasswords.contains("10.0.0.2"));
    // Renaming onto a listed address is allowed.
    address = rowWidget<QLineEdit>(dialog, "koboIpEdit", "10.0.0.2");
    // Renaming onto a listed address is accepted and leaves two equal entries in the list.
    address->setText("10.0.0.9");
    Q_EMIT address->editingFinished();
    flushDeletes();
    QCOMPARE(dialog.settings().koboIps, (QStringList{"10.0.0.9", "", "10.0.0.9"}));
}

void SettingsDialogTest::rowsMirrorTheListAfterAnySequence() {
    AppSettings s;
    s.koboIps = {"10.1.0.1", "10.1.0.2"};
    SettingsDialog dialog(s);
    // A fixed seed makes any failing sequence repeat exactly.
    QRandomGenerator random(20260417);
    int next = 3;
    for (int step = 0; step < 200; ++step) {
        const QList<QLineEdit*> rows = rowWidgets<QLineEdit>(dialog, "koboIpEdit");
        const QString ip = rows.isEmpty()
                               ? QString()
                               : rows[random.bounded(rows.size())]->property("koboIp").toString();
        // An empty list forces an add. Otherwise the six cases are add, remove, star, show, rename
        // and, for value 5, a password edit.
        switch (rows.isEmpty() ? 0 : random.bounded(6)) {
            case 0:
                child<QLineEdit>(dialog, "koboAddEdit")
                    ->setText(QStringLiteral("10.1.0.%1").arg(next++));
                child<QPushButton>(dialog, "koboAddButton")->click();
                break;
            case 1: rowWidget<QPushButton>(dialog, "koboRemoveButton", ip)->click(); break;
            case 2: rowWidget<QPushButton>(dialog, "koboStar", ip)->click(); break;
            case 3: rowWidget<QPushButton>(dialog, "koboShowButton", ip)->click(); break;
            case 4: {
                QLineEdit* edit = rowWidget<QLineEdit>(dialog, "koboIpEdit", ip);
                // Renames take a fresh 10.1.1.x address from the shared counter, so no two entries
                // are ever equal in this run.
                edit->setText(QStringLiteral("10.1.1.%1").arg(next++));
                Q_EMIT edit->editingFinished();
                break;
            }
            default:
                rowWidget<QLineEdit>(dialog, "koboPasswordEdit", ip)
                    ->setText(QString::number(step));
        }
        if (step % 3 == 0) flushDeletes();  // deletions may also pile up over several steps
        // After every step the shown rows must equal the list, whether or not deletions have been
        // flushed.
        QCOMPARE(rowAddresses(dialog), dialog.settings().koboIps);
    }
    flushDeletes();
    // After the last flush each row widget kind must appear exactly once per listed device, which
    // shows that no widgets of removed or rebuilt rows remain.
    const int listed = static_cast<int>(dialog.settings().koboIps.size());
    for (const char* name : {"koboStar", "koboIpEdit", "koboPasswordEdit", "koboShowButton",
                             "koboTestButton", "koboPill", "koboRemoveButton"}) {
        QCOMPARE(dialog.findChildren<QWidget*>(QString::fromLatin1(name)).size(), listed);
    }
    int filled = 0;
    for (QPushButton* star : rowWidgets<QPushButton>(dialog, "koboStar"))
        filled += star->text() == "★";
    // Filled stars must equal the number of list entries matching koboIp: one for a listed
    // default, zero once the default is removed.
    QCOMPARE(filled, dialog.settings().koboIps.count(dialog.settings().koboIp));
}

void SettingsDialogTest::showTogglesOneRow() {
    AppSettings s;
    s.koboIps = {"10.2.0.1", "10.2.0.2"};
    s.setKoboPassword("10.2.0.1", "a");
    s.setKoboPassword("10.2.0.2", "b");
    SettingsDialog dialog(s);
    rowWidget<QPushButton>(dialog, "koboShowButton", "10.2.0.2")->click();
    // Toggling may rebuild the rows, so after the flush each widget is fetched again rather than
    // reused.
    flushDeletes();
    QCOMPARE(rowWidget<QLineEdit>(dialog, "koboPasswordEdit", "10.2.0.2")->echoMode(),
             QLineEdit::Normal);
    QCOMPARE(rowWidget<QPushButton>(dialog, "koboShowButton", "10.2.0.2")->text(),
             QStringLiteral("Hide"));
    // The other row keeps its hidden password and "Show" label, so the shown state is tracked per
    // row.
    QCOMPARE(rowWidget<QLineEdit>(dialog, "koboPasswordEdit", "10.2.0.1")->echoMode(),
             QLineEdit::Password);
    QCOMPARE(rowWidget<QPushButton>(dialog, "koboShowButton", "10.2.0.1")->text(),
             QStringLiteral("Show"));
    rowWidget<QPushButton>(dialog, "koboShowButton", "10.2.0.2")->click();
    flushDeletes();
    QCOMPARE(rowWidget<QLineEdit>(dialog, "koboPasswordEdit", "10.2.0.2")->echoMode(),
             QLineEdit::Password);
}

void SettingsDialogTest::testPassedOnlyForOk_data() {
    QTest::addColumn<QJsonObject>("outcome");
    QTest::addColumn<bool>("pass");
    QTest::newRow("ok") << QJsonObject{{"code", 0}, {"output", "ok"}} << true;
    // Surrounding whitespace is trimmed, so "ok\n" passes; the comparison is case-sensitive, so
    // "OK" fails.
    QTest::newRow("ok and a line break") << QJsonObject{{"code", 0}, {"output", "ok\n"}} << true;
    QTest::newRow("OK") << QJsonObject{{"code", 0}, {"output", "OK"}} << false;
    // Trimming affects only the ends, so "ok\nok" stays different from "ok".
    QTest::newRow("more than ok") << QJsonObject{{"code", 0}, {"output", "ok\nok"}} << false;
    // Only "output" is read, so an "ok" in "message" does not count.
    QTest::newRow("a failed call")
        << QJsonObject{{"code", -1}, {"message", "ok"}, {"status", "failed"}} << false;
    // A missing "output" reads as an empty string, which fails.
    QTest::newRow("nothing") << QJsonObject{} << false;
}

void SettingsDialogTest::testPassedOnlyForOk() {
    QFETCH(QJsonObject, outcome);
    QFETCH(bool, pass);
    QCOMPARE(koboTestPassed(outcome), pass);
}

void SettingsDialogTest::testRequestText() {
    // Keys appear in alphabetical order in compact JSON. The tab and space around the address are
    // trimmed, the quote is escaped and the non-ASCII letter is sent as UTF-8 bytes.
    QCOMPARE(
        koboTestRequest(" 192.168.1.20\t", "pä\"ss"),
        QByteArray("{\"cmd\":\"echo ok\",\"ip\":\"192.168.1.20\",\"password\":\"p\xc3\xa4\\\"ss\","
                   "\"timeout_secs\":6}"));
    // An empty password is still sent, as an empty string.
    QCOMPARE(
        koboTestRequest("192.168.1.20", ""),
        QByteArray(
            "{\"cmd\":\"echo ok\",\"ip\":\"192.168.1.20\",\"password\":\"\",\"timeout_secs\":6}"));
}

void SettingsDialogTest::deviceTests_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("right password") << env("TEST_KOBO_HOST") << env("TEST_KOBO_PASS") << "Pass";
    // The row is stored with the padding, but the test request trims it, so it still reaches the
    // device.
    QTest::newRow("address padded by an old settings file")
        << " " + env("TEST_KOBO_HOST") + " " << env("TEST_KOBO_PASS") << "Pass";
    QTest::newRow("wrong password") << env("TEST_KOBO_HOST") << "not-it"
                                    << "Fail";
    // HOME is still the plain home here, so no key file is present to fall back on.
    QTest::newRow("no password and no key") << env("TEST_KOBO_HOST") << ""
                                            << "Fail";
    // TEST_DEAD_HOST is an address that does not answer, so the probe fails on its timeout.
    QTest::newRow("nobody there") << env("TEST_DEAD_HOST") << env("TEST_KOBO_PASS") << "Fail";
}

void SettingsDialogTest::deviceTests() {
    if (!havePeers()) QSKIP("needs tools/with-test-peers.sh");
    QFETCH(QString, ip);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    AppSettings s;
    s.koboIps = {ip};
    s.setKoboPassword(ip, password);
    SettingsDialog dialog(s);
    // The pill is fetched before the click; the row is keyed by the stored address, padded or not.
    QLabel* pill = rowWidget<QLabel>(dialog, "koboPill", ip);
    rowWidget<QPushButton>(dialog, "koboTestButton", ip)->click();
    // "…" appears synchronously on click, before the worker reports back.
    QCOMPARE(pill->text(), QStringLiteral("…"));
    QCOMPARE(verdict(pill), expected);
}

void SettingsDialogTest::installStackingFix() {
    if (!havePeers()) QSKIP("needs tools/with-test-peers.sh");
    // The device's KOReader as it was, to put back afterwards.
    const QString koreader = env("TEST_KOBO_ONBOARD") + "/.adds/koreader";
    // The launcher's bytes and whether the patch file existed are saved, so the device's files can
    // be restored at the end.
    const QByteArray launcher = readAll(koreader + "/koreader.sh");
    const QString patch = koreader + "/patches/2-handoff.lua";
    const bool hadPatch = QFile::exists(patch);
    // Removing the patch first makes the first install a real install, not an "already on" report.
    QFile::remove(patch);

    const QString host = env("TEST_KOBO_HOST");
    AppSettings s;
    // The unreachable device is listed but is not the default, so the install targets only the
    // default.
    s.koboIps = {host, env("TEST_DEAD_HOST")};
    s.koboIp = host;
    s.setKoboPassword(host, env("TEST_KOBO_PASS"));
    SettingsDialog dialog(s);
    auto* install = child<QPushButton>(dialog, "koboInstallButton");
    auto* status = child<QLabel>(dialog, "koboStatus");
    QCOMPARE(
        install->toolTip(),
        QStringLiteral("Install the KOReader stacking-fix on the active Kobo (needs key login)"));

    const struct {
        QString target;
        QString text;
        const char* colour;
    } steps[] = {
        {host, "Stacking fix installed on " + host, "green"},
        {host, "Stacking fix already on " + host, "green"},
    };
    for (const auto& step : steps) {
        install->click();
        // The button is disabled while an install runs, so a second click cannot start another.
        QVERIFY(!install->isEnabled());
        QCOMPARE(status->text(), "Installing stacking fix on " + step.target + "…");
        // Installs can take up to 90 s; re-enabling marks the end of the run.
        QTRY_VERIFY_WITH_TIMEOUT(install->isEnabled(), 90000);
        QCOMPARE(status->text(), step.text);
        QCOMPARE(status->styleSheet(), QStringLiteral("color: %1").arg(QLatin1String(step.colour)));
        // A successful install, and an "already on" report too, sets koboHandoffPromptDone in the
        // copy.
        QVERIFY(dialog.settings().koboHandoffPromptDone);
    }
    QVERIFY(QFile::exists(patch));

    // A device that does not answer: red, a reason of at most 120 characters, the flag unset
    // in a fresh copy, and the button usable again.
    AppSettings dead;
    dead.koboIps = {env("TEST_DEAD_HOST")};  // the only device counts as the active one
    SettingsDialog deadDialog(dead);
    child<QPushButton>(deadDialog, "koboInstallButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(deadDialog, "koboInstallButton")->isEnabled(),
                             90000);
    const QString text = child<QLabel>(deadDialog, "koboStatus")->text();
    const QString head = "Stacking fix failed on " + env("TEST_DEAD_HOST") + ": ";
    QVERIFY2(text.startsWith(head), qPrintable(text));
    QVERIFY(text.size() > head.size());
    // The reason after the fixed prefix must be non-empty and at most 120 characters long.
    QVERIFY(text.size() - head.size() <= 120);
    QCOMPARE(child<QLabel>(deadDialog, "koboStatus")->styleSheet(), QStringLiteral("color: red"));
    // Each dialog starts from its own settings, so this fresh copy shows a failed install leaves
    // the flag unset.
    QVERIFY(!deadDialog.settings().koboHandoffPromptDone);

    // Nothing configured to install on.
    AppSettings twoNoDefault;
    // Two devices and no default leave no active device. The message appears without a worker, and
    // the button stays enabled.
    twoNoDefault.koboIps = {"10.3.0.1", "10.3.0.2"};
    SettingsDialog noTarget(twoNoDefault);
    child<QPushButton>(noTarget, "koboInstallButton")->click();
    QCOMPARE(child<QLabel>(noTarget, "koboStatus")->text(),
             QStringLiteral("No active Kobo — add an IP first."));
    QVERIFY(child<QPushButton>(noTarget, "koboInstallButton")->isEnabled());

    // The launcher is written back byte for byte; the patch is removed only if it was absent
    // before.
    QVERIFY(writeAll(koreader + "/koreader.sh", launcher));
    if (!hadPatch) QFile::remove(patch);
}

void SettingsDialogTest::hostKeys() {
    if (!havePeers()) QSKIP("needs tools/with-test-peers.sh");
    useHome(m_keyHome);  // the re-keyable device takes key logins only
    const QString device = env("TEST_KOBO2_HOST");
    // Clicks a row's Test button and waits for its verdict; the row is looked up by its stored,
    // possibly padded, address.
    const auto test = [](SettingsDialog& dialog, const QString& ip) {
        rowWidget<QPushButton>(dialog, "koboTestButton", ip)->click();
        return verdict(rowWidget<QLabel>(dialog, "koboPill", ip));
    };
    // The script gives the device a new host key; it must exit with 0.
    const auto rekey = [] { return QProcess::execute("sh", {env("TEST_KOBO2_REKEY")}) == 0; };

    AppSettings s;
    s.koboIps = {" " + device};  // as an older settings file may hold it
    s.koboIp = s.koboIps.first();
    {
        SettingsDialog dialog(s);
        QCOMPARE(test(dialog, s.koboIps.first()), QStringLiteral("Pass"));  // records the key
    }
    // After re-keying, the recorded key no longer matches, so tests against the device fail until
    // it is forgotten.
    QVERIFY(rekey());
    {
        // Removing the device and cancelling forgets nothing.
        SettingsDialog dialog(s);
        QCOMPARE(test(dialog, s.koboIps.first()), QStringLiteral("Fail"));
        rowWidget<QPushButton>(dialog, "koboRemoveButton", s.koboIps.first())->click();
        // Cancel drops the whole copy, including the list of removed addresses, so no key is
        // forgotten.
        dialog.reject();
    }
    {
        SettingsDialog dialog(s);
        // A Fail here shows the cancelled removal left the old key recorded.
        QCOMPARE(test(dialog, s.koboIps.first()), QStringLiteral("Fail"));
        // Removed and saved: the next connection records the key the device now has.
        rowWidget<QPushButton>(dialog, "koboRemoveButton", s.koboIps.first())->click();
        dialog.accept();
        // The saved copy is kept so the next dialog starts with an empty list.
        s = dialog.settings();
    }
    QVERIFY(s.koboIps.isEmpty());
    {
        SettingsDialog dialog(s);
        // The device is added back under its trimmed address; the Pass shows Save forgot the key
        // of the padded entry and the new key was recorded.
        child<QLineEdit>(dialog, "koboAddEdit")->setText(device);
        child<QPushButton>(dialog, "koboAddButton")->click();
        QCOMPARE(test(dialog, device), QStringLiteral("Pass"));
        s = dialog.settings();
    }

    // Renamed away and saved: forgotten too. Renamed and renamed back: still listed, kept.
    QVERIFY(rekey());
    {
        SettingsDialog dialog(s);
        QLineEdit* address = rowWidget<QLineEdit>(dialog, "koboIpEdit", device);
        address->setText("10.4.0.1");
        Q_EMIT address->editingFinished();
        flushDeletes();
        address = rowWidget<QLineEdit>(dialog, "koboIpEdit", "10.4.0.1");
        address->setText(device);
        // Renamed back to its own address, the device is listed again by Save, so its key is not
        // forgotten. The dialog's copy is not kept, and s already lists the device.
        Q_EMIT address->editingFinished();
        flushDeletes();
        dialog.accept();
    }
    {
        SettingsDialog dialog(s);
        // A Fail shows the previous Save kept the stale key.
        QCOMPARE(test(dialog, device), QStringLiteral("Fail"));
        QLineEdit* address = rowWidget<QLineEdit>(dialog, "koboIpEdit", device);
        address->setText("10.4.0.1");
        Q_EMIT address->editingFinished();
        flushDeletes();
        // This time the device stays renamed away at Save, so its key is forgotten.
        dialog.accept();
        s = dialog.settings();
    }
    // The device is listed again directly in the settings, with no dialog involved, so only the
    // forgetting at the last Save can explain a Pass.
    s.koboIps = {device};
    {
        SettingsDialog dialog(s);
        QCOMPARE(test(dialog, device), QStringLiteral("Pass"));
    }
    // Restores the plain home for any slot that runs later.
    useHome(m_plainHome);
}

QTEST_MAIN(SettingsDialogTest)
#include "settingsdialog_test.moc"
