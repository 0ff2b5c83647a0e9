#include "settings/appsettings.h"

#include "settings/credentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace {

constexpr int kBrowseModeMax = 3;
constexpr int kSortOrderMax = 4;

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
    s.port = o.value(QLatin1String("Port")).toInt(kDefaultSmbPort);
    s.user = readString(o, QLatin1String("User"));
    s.domain = readString(o, QLatin1String("Domain"));
    for (const QJsonValue& share : o.value(QLatin1String("Shares")).toArray())
        s.shares.append(readShare(share));
    return s;
}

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
    const QJsonObject o = map.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isString() || it.value().toString().isEmpty()) continue;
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
    if (s.viewMode != QLatin1String("grid") && s.viewMode != QLatin1String("list"))
        s.viewMode = QStringLiteral("grid");
    readLegacyMap(o.value(QLatin1String("Passwords")), false, s.smbPasswords, s.legacySmbPasswords);
    readLegacyMap(o.value(QLatin1String("KoboPasswords")), true, s.koboPasswords,
                  s.legacyKoboPasswords);
}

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

QString AppSettings::settingsPath() {
    const QString appData = qEnvironmentVariable("APPDATA");
    if (!appData.isEmpty()) return appData + QStringLiteral("/com.orvane.Tomekeep/settings.json");
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/settings.json");
}

AppSettings AppSettings::load() {
    AppSettings s;
    QFile file(settingsPath());
    if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) readFile(s, doc.object());
    }
    Credentials::instance().fill(s);
    return s;
}

bool AppSettings::save(const AppSettings& settings) {
    Credentials::instance().sync(settings);
    const QString path = settingsPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A crash or a full disk keeps the old file rather than a cut one that loads as defaults;
    // the direct write only serves a folder where no new file may be created.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray text = QJsonDocument(toFileObject(settings)).toJson(QJsonDocument::Indented);
    // A full disk can end a write short without an error; a short file must not replace the
    // old one.
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

bool AppSettings::finishPendingCredentialJobs(std::chrono::milliseconds timeout) {
    return Credentials::instance().finishPending(timeout);
}

void AppSettings::setCredentialReportSink(CredentialReportSink sink) {
    Credentials::instance().setReportSink(std::move(sink));
}

const SmbServer* AppSettings::primaryServer() const {
    return smbServers.isEmpty() ? nullptr : &smbServers.first();
}

bool AppSettings::hasSource() const {
    if (isLocal()) return !localLibraryDir.trimmed().isEmpty();
    const SmbServer* server = primaryServer();
    return server != nullptr && !server->host.trimmed().isEmpty();
}

QString AppSettings::smbPassword(const QString& host) const {
    return smbPasswords.value(host).toString();
}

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
    if (key.isEmpty()) return;
    if (password.isEmpty())
        koboPasswords.remove(key);
    else
        koboPasswords.insert(key, password);
}

void AppSettings::renameKobo(const QString& oldIp, const QString& newIp) {
    const QString from = oldIp.trimmed();
    const QString to = newIp.trimmed();
    if (from.isEmpty() || to.isEmpty() || from == to) return;
    const qsizetype at = koboIps.indexOf(from);
    if (at < 0) return;
    koboIps[at] = to;
    if (koboPasswords.contains(from)) {
        const QString password = koboPasswords.take(from).toString();
        if (!password.isEmpty()) koboPasswords.insert(to, password);
    }
    if (koboIp == from) koboIp = to;
}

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
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
