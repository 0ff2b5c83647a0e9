/*
 * Reads and writes the user's settings as one JSON object at settingsPath(), first sorting
 * whatever stands there into one of four kinds before it is read or overwritten. load inspects the
 * file, copies known fields over the defaults with fallbacks and clamps, moves an unusable file
 * aside, reports each trouble once and then lets Credentials fill the passwords. save first hands
 * the password maps to the credential store, then writes every field but the passwords, keeping
 * only the old file's password entries the store has not yet confirmed. whenPasswordsStored turns
 * the store's unstored entries into lost ones, leaving out those the file still carries.
 */
#include "settings/appsettings.h"

#include "ownfiles/ownfile.h"
#include "settings/credentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Upper bounds for the clamps in readFile: a stored BrowseMode of 9 becomes 3, and -2 becomes 0.
constexpr int kBrowseModeMax = 3;
constexpr int kSortOrderMax = 4;
const QString kSettingsTag = QStringLiteral("settings");

// What stands at the settings path.
enum class FileKind {
    Object,       // a JSON object: the user's settings
    Nothing,      // missing or empty: nothing to lose
    Unusable,     // a regular file that holds no JSON object, or far too much: kept aside
    Untouchable,  // unreadable, or no regular file at all: left where it is
};

struct SettingsFile {
    FileKind kind = FileKind::Nothing;
    QJsonObject object;
    QString problem;  // what is wrong with it, for a line: "is a FIFO, not a file"
};

// Maps OwnFile's read status onto a FileKind. Missing and empty both give the default Nothing, so
// load stays silent and save simply writes. A parse error carries Qt's message and byte offset.
// Text like [1,2] parses but is no object, so it is Unusable.
SettingsFile inspect(const QString& path) {
    const OwnFile::ReadResult read = OwnFile::readRegular(path, AppSettings::kMaxFileBytes);
    switch (read.status) {
        case OwnFile::Status::Ok: break;
        case OwnFile::Status::Missing: return {};
        case OwnFile::Status::TooLarge: return {FileKind::Unusable, {}, read.error};
        case OwnFile::Status::NotRegular: return {FileKind::Untouchable, {}, read.error};
        case OwnFile::Status::Failed:
            return {FileKind::Untouchable, {}, QStringLiteral("could not be read: ") + read.error};
    }
    if (read.bytes.isEmpty()) return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return {FileKind::Unusable,
                {},
                QStringLiteral("is not valid JSON (%1 at byte %2)")
                    .arg(error.errorString())
                    .arg(error.offset)};
    if (!doc.isObject()) return {FileKind::Unusable, {}, QStringLiteral("holds no JSON object")};
    return {FileKind::Object, doc.object(), {}};
}

// Each trouble once, however often the file is read (the start reads it twice).
void reportOnce(const QString& line) {
    // Holds only the previous line, so just back-to-back repeats are dropped: A, B, A reports all
    // three.
    static QString last;
    if (line == last) return;
    last = line;
    Credentials::instance().report(kSettingsTag, line);
}

// Moves the file out of the way of the next save, so the user's bytes stay whole beside it.
bool keepAside(const QString& path, const QString& problem) {
    // On success the report names where the bytes went. On failure false makes writeFile refuse to
    // write over the file.
    const QString aside = AppSettings::asidePath();
    // (QFile::rename would not replace an older copy.)
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) ==
        0) {
        reportOnce(QStringLiteral("settings file %1 %2: kept as %3; using the defaults")
                       .arg(path, problem, aside));
        return true;
    }
    // errno is read straight after the failed rename, before any other call can change it.
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    reportOnce(QStringLiteral("settings file %1 %2 and could not be kept as %3 (%4); it is left "
                              "in place, unused")
                   .arg(path, problem, aside, why));
    return false;
}

// Re-inspects the path at save time, so a file that went bad or was swapped for a FIFO after load
// is still protected. Nothing and Object are replaced whole. Unusable must first be moved aside.
// Untouchable is never written, and why then reads like "settings.json is a FIFO, not a file".
bool writeFile(const QString& path, const QByteArray& text, QString& why) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        why = QStringLiteral("its folder could not be created");
        return false;
    }
    // Never over something that may still be all the user has.
    const SettingsFile old = inspect(path);
    if (old.kind == FileKind::Untouchable) {
        why = QFileInfo(path).fileName() + QLatin1Char(' ') + old.problem;
        return false;
    }
    if (old.kind == FileKind::Unusable && !keepAside(path, old.problem)) {
        why = QStringLiteral("the unreadable file there could not be kept aside");
        return false;
    }
    return OwnFile::replaceWhole(path, text, &why);
}

// A number, null or missing key gives the fallback, which is an empty string unless one is passed.
QString readString(const QJsonObject& o, QLatin1String key, const QString& fallback = {}) {
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : fallback;
}

SmbShare readShare(const QJsonValue& v) {
    const QJsonObject o = v.toObject();  // a non-object element stays as an entry of defaults
    return {readString(o, QLatin1String("Name")),
            readString(o, QLatin1String("CalibreMetadataPath"))};
}

SmbServer readServer(const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    SmbServer s;
    s.label = readString(o, QLatin1String("Label"));
    s.host = readString(o, QLatin1String("Host"));
    // A missing or non-integer Port, for example the string "445", falls back to kDefaultSmbPort.
    // A whole number such as 139 is kept.
    s.port = o.value(QLatin1String("Port")).toInt(kDefaultSmbPort);
    s.user = readString(o, QLatin1String("User"));
    s.domain = readString(o, QLatin1String("Domain"));
    for (const QJsonValue& share : o.value(QLatin1String("Shares")).toArray())
        s.shares.append(readShare(share));
    return s;
}

// Mirrors readServer key for key, so a saved server reads back equal.
QJsonObject writeServer(const SmbServer& s) {
    QJsonArray shares;
    for (const SmbShare& share : s.shares)
        shares.append(
            QJsonObject{{QStringLiteral("Name"), share.name},
                        {QStringLiteral("CalibreMetadataPath"), share.calibreMetadataPath}});
    return {{QStringLiteral("Label"), s.label},   {QStringLiteral("Host"), s.host},
            {QStringLiteral("Port"), s.port},     {QStringLiteral("User"), s.user},
            {QStringLiteral("Domain"), s.domain}, {QStringLiteral("Shares"), shares}};
}

// An old file's password map: its string entries fill `passwords` (they beat the store) and
// are remembered in `legacy` until the store has them.
void readLegacyMap(const QJsonValue& map, bool trimKeys, QJsonObject& passwords,
                   QJsonObject& legacy) {
    // A missing or non-object map becomes an empty object, so nothing is added.
    const QJsonObject o = map.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // Empty and non-string values are skipped, so they neither fill the maps nor get carried
        // into the next save.
        if (!it.value().isString() || it.value().toString().isEmpty()) continue;
        // Only the lookup key is trimmed; legacy keeps the raw key, so the file is written back
        // with the same key. For example " k " fills passwords["k"] and legacy[" k "].
        const QString key = trimKeys ? it.key().trimmed() : it.key();
        if (key.isEmpty()) continue;
        passwords.insert(key, it.value());
        legacy.insert(it.key(), it.value());
    }
}

// The old entries a save must still carry: unchanged in the maps and not yet confirmed by
// the credential store.
QJsonObject pendingLegacy(const QJsonObject& legacy, const QJsonObject& passwords,
                          CredentialKind kind, bool trimKeys) {
    // An entry is kept only while the live map still holds exactly that password under the
    // (trimmed) key and the store has not confirmed that value. If the user changed it to another
    // password, or the store answered with it, the entry drops out of the file.
    QJsonObject keep;
    for (auto it = legacy.begin(); it != legacy.end(); ++it) {
        const QString key = trimKeys ? it.key().trimmed() : it.key();
        const QString password = it.value().toString();
        if (passwords.value(key).toString() == password &&
            !Credentials::instance().confirmed(kind, key, password))
            keep.insert(it.key(), password);
    }
    return keep;
}

// Starts from the defaults already in s. Keys absent from the file keep those defaults, or become
// empty where no fallback is passed.
void readFile(AppSettings& s, const QJsonObject& o) {
    s.librarySource = readString(o, QLatin1String("LibrarySource"), s.librarySource);
    s.localLibraryDir = readString(o, QLatin1String("LocalLibraryDir"));
    for (const QJsonValue& server : o.value(QLatin1String("SmbServers")).toArray())
        s.smbServers.append(readServer(server));
    s.koboIp = readString(o, QLatin1String("KoboIp"));
    for (const QJsonValue& ip : o.value(QLatin1String("KoboIps")).toArray())
        s.koboIps.append(ip.toString());
    s.koboHandoffPromptDone =
        o.value(QLatin1String("KoboHandoffPromptDone")).toBool(s.koboHandoffPromptDone);
    // toInt gives the default for anything but a whole number that fits (1.5, 1e12, "2").
    s.themePreference = o.value(QLatin1String("ThemePreference")).toInt(s.themePreference);
    s.browseMode =
        std::clamp(o.value(QLatin1String("BrowseMode")).toInt(s.browseMode), 0, kBrowseModeMax);
    s.sortOrder =
        std::clamp(o.value(QLatin1String("SortOrder")).toInt(s.sortOrder), 0, kSortOrderMax);
    s.viewMode = readString(o, QLatin1String("ViewMode"), s.viewMode);
    s.checkForUpdates = o.value(QLatin1String("CheckForUpdates")).toBool(s.checkForUpdates);
    s.diagLogging = o.value(QLatin1String("DiagLogging")).toBool(s.diagLogging);
    s.windowGeometry =
        QByteArray::fromBase64(o.value(QLatin1String("WindowGeometry")).toString().toLatin1());
    // Any other text, for example "tiles", falls back to "grid" after the read.
    if (s.viewMode != QLatin1String("grid") && s.viewMode != QLatin1String("list"))
        s.viewMode = QStringLiteral("grid");
    // SMB hosts stay as stored, while device addresses are trimmed, matching smbPassword and
    // koboPassword.
    readLegacyMap(o.value(QLatin1String("Passwords")), false, s.smbPasswords, s.legacySmbPasswords);
    readLegacyMap(o.value(QLatin1String("KoboPasswords")), true, s.koboPasswords,
                  s.legacyKoboPasswords);
}

// The password maps themselves are never written. The Passwords and KoboPasswords keys appear only
// while pending legacy entries remain, so they vanish from the file once the store confirms
// everything.
QJsonObject toFileObject(const AppSettings& s) {
    QJsonArray servers;
    for (const SmbServer& server : s.smbServers) servers.append(writeServer(server));
    QJsonObject o{
        {QStringLiteral("LibrarySource"), s.librarySource},
        {QStringLiteral("LocalLibraryDir"), s.localLibraryDir},
        {QStringLiteral("SmbServers"), servers},
        {QStringLiteral("KoboIp"), s.koboIp},
        {QStringLiteral("KoboIps"), QJsonArray::fromStringList(s.koboIps)},
        {QStringLiteral("KoboHandoffPromptDone"), s.koboHandoffPromptDone},
        {QStringLiteral("ThemePreference"), s.themePreference},
        {QStringLiteral("BrowseMode"), s.browseMode},
        {QStringLiteral("SortOrder"), s.sortOrder},
        {QStringLiteral("ViewMode"), s.viewMode},
        {QStringLiteral("CheckForUpdates"), s.checkForUpdates},
        {QStringLiteral("DiagLogging"), s.diagLogging},
        {QStringLiteral("WindowGeometry"), QString::fromLatin1(s.windowGeometry.toBase64())},
    };
    // Depends on the store's answers so far. sync has only queued its writes, so unless the store
    // answered at once, this save still carries the old entries.
    const QJsonObject smbLegacy =
        pendingLegacy(s.legacySmbPasswords, s.smbPasswords, CredentialKind::Smb, false);
    if (!smbLegacy.isEmpty()) o.insert(QStringLiteral("Passwords"), smbLegacy);
    const QJsonObject koboLegacy =
        pendingLegacy(s.legacyKoboPasswords, s.koboPasswords, CredentialKind::Kobo, true);
    if (!koboLegacy.isEmpty()) o.insert(QStringLiteral("KoboPasswords"), koboLegacy);
    return o;
}

}  // namespace

AppSettings::AppSettings() = default;

// Prefers a non-empty APPDATA directory, else Qt's AppDataLocation. The path is worked out on
// every call, so load, save and asidePath agree only while the environment does.
QString AppSettings::settingsPath() {
    const QString appData = qEnvironmentVariable("APPDATA");
    if (!appData.isEmpty()) return appData + QStringLiteral("/com.orvane.Tomekeep/settings.json");
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/settings.json");
}

// One fixed name, so each file moved aside replaces the one kept before it.
QString AppSettings::asidePath() { return settingsPath() + QStringLiteral(".bad"); }

// Every branch ends with the same fill, so the store is asked for the hosts and addresses the file
// named. keepAside's result is ignored here: the defaults are used either way, and a file that
// could not be moved is met again by writeFile on save.
AppSettings AppSettings::load() {
    AppSettings s;
    const QString path = settingsPath();
    const SettingsFile file = inspect(path);
    switch (file.kind) {
        case FileKind::Object: readFile(s, file.object); break;
        case FileKind::Nothing: break;
        case FileKind::Unusable: keepAside(path, file.problem); break;
        case FileKind::Untouchable:
            reportOnce(
                QStringLiteral("settings file %1 %2; using the defaults").arg(path, file.problem));
            break;
    }
    // Runs after readFile, so legacy passwords already in the maps win over the store's values.
    Credentials::instance().fill(s);
    return s;
}

// sync runs before the file write, so store writes start even when the file cannot be written.
bool AppSettings::save(const AppSettings& settings, QString* error) {
    Credentials::instance().sync(settings);
    const QString path = settingsPath();
    QString why;
    if (writeFile(path, QJsonDocument(toFileObject(settings)).toJson(QJsonDocument::Indented), why))
        return true;
    // The view and the geometry are saved often and unasked: one line a run is enough.
    static bool reported = false;
    // std::exchange returns the old value, which is false only on the first failure of the
    // process.
    if (!std::exchange(reported, true))
        Credentials::instance().report(
            kSettingsTag, QStringLiteral("could not save the settings to %1: %2").arg(path, why));
    if (error) *error = why;
    return false;
}

// Captures a copy of saved and recomputes the pending legacy entries when the store has settled.
// An unstored password whose key the file still carries is therefore not counted as lost.
void AppSettings::whenPasswordsStored(const AppSettings& saved, QObject* context,
                                      PasswordsSettled settled, std::chrono::milliseconds bound) {
    Credentials::instance().whenSettled(
        context, bound,
        [saved, settled = std::move(settled)](const QList<Credentials::Unstored>& unstored) {
            QList<UnstoredPassword> lost;
            for (const Credentials::Unstored& u : unstored) {
                const bool kobo = u.kind == CredentialKind::Kobo;
                // An old file's entry stays in the file until the store has it.
                const QJsonObject inFile = kobo ? pendingLegacy(saved.legacyKoboPasswords,
                                                                saved.koboPasswords, u.kind, true)
                                                : pendingLegacy(saved.legacySmbPasswords,
                                                                saved.smbPasswords, u.kind, false);
                bool carried = false;
                for (auto it = inFile.begin(); it != inFile.end(); ++it)
                    carried = carried || (kobo ? it.key().trimmed() : it.key()) == u.key;
                if (!carried) lost.append({kobo, u.key, u.error});
            }
            settled(lost);
        });
}

bool AppSettings::finishPendingCredentialJobs(std::chrono::milliseconds timeout) {
    return Credentials::instance().finishPending(timeout);
}

void AppSettings::setCredentialReportSink(CredentialReportSink sink) {
    Credentials::instance().setReportSink(std::move(sink));
}

// The first server is the one used. The pointer points into smbServers and stays valid only until
// that list changes.
const SmbServer* AppSettings::primaryServer() const {
    return smbServers.isEmpty() ? nullptr : &smbServers.first();
}

// A whitespace-only folder or host counts as no source.
bool AppSettings::hasSource() const {
    if (isLocal()) return !localLibraryDir.trimmed().isEmpty();
    const SmbServer* server = primaryServer();
    return server != nullptr && !server->host.trimmed().isEmpty();
}

QString AppSettings::smbPassword(const QString& host) const {
    return smbPasswords.value(host).toString();
}

// An empty password removes the entry, so the map never holds empty values.
void AppSettings::setSmbPassword(const QString& host, const QString& password) {
    if (password.isEmpty())
        smbPasswords.remove(host);
    else
        smbPasswords.insert(host, password);
}

QString AppSettings::koboPassword(const QString& ip) const {
    return koboPasswords.value(ip.trimmed()).toString();
}

void AppSettings::setKoboPassword(const QString& ip, const QString& password) {
    const QString key = ip.trimmed();
    // A blank address is ignored rather than stored under an empty key.
    if (key.isEmpty()) return;
    if (password.isEmpty())
        koboPasswords.remove(key);
    else
        koboPasswords.insert(key, password);
}

// Only the first matching entry of koboIps is renamed, and nothing changes if from is not in the
// list. For example ["a","b"] renamed from "a " to "c" becomes ["c","b"], a's password moves to
// "c", and a preferred "a" becomes "c".
void AppSettings::renameKobo(const QString& oldIp, const QString& newIp) {
    const QString from = oldIp.trimmed();
    const QString to = newIp.trimmed();
    if (from.isEmpty() || to.isEmpty() || from == to) return;
    const qsizetype at = koboIps.indexOf(from);
    if (at < 0) return;
    koboIps[at] = to;
    if (koboPasswords.contains(from)) {
        // take drops the old key even when its value is empty; only a non-empty password is moved.
        const QString password = koboPasswords.take(from).toString();
        if (!password.isEmpty()) koboPasswords.insert(to, password);
    }
    if (koboIp == from) koboIp = to;
}

// fresh and diag appear only when true, as the string "1". In the SMB case every key is always
// present: host is filled whenever a server exists, while user, pass and domain are filled only
// when it has at least one share. A server "h" with no shares gives host "h" and empty share, user
// and pass.
QString AppSettings::libraryConfigJson(bool fresh, bool diag) const {
    QJsonObject o;
    if (fresh) o.insert(QStringLiteral("fresh"), QStringLiteral("1"));
    if (diag) o.insert(QStringLiteral("diag"), QStringLiteral("1"));
    if (isLocal()) {
        o.insert(QStringLiteral("source"), QStringLiteral("local"));
        o.insert(QStringLiteral("local_dir"), localLibraryDir);
    } else {
        const SmbServer* server = primaryServer();
        const bool withShare = server != nullptr && !server->shares.isEmpty();
        const SmbShare share = withShare ? server->shares.first() : SmbShare{};
        o.insert(QStringLiteral("source"), QStringLiteral("smb"));
        o.insert(QStringLiteral("local_dir"), QString());
        o.insert(QStringLiteral("host"), server != nullptr ? server->host : QString());
        o.insert(QStringLiteral("share"), share.name);
        o.insert(QStringLiteral("remote_dir"), share.calibreMetadataPath);
        o.insert(QStringLiteral("user"), withShare ? server->user : QString());
        o.insert(QStringLiteral("pass"), withShare ? smbPassword(server->host) : QString());
        o.insert(QStringLiteral("domain"), withShare ? server->domain : QString());
    }
    // QJsonObject keeps its keys sorted, which gives the ascending key order of the compact text.
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
