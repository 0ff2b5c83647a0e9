#include "errorlog/errorlog.h"

#include "ownfiles/ownfile.h"
#include "settings/appsettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSysInfo>

namespace {

QString oneLine(QString text) {
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.trimmed();
}

}  // namespace

ErrorLog::ErrorLog(const QString& root, qint64 maxBytes)
    : path(root + QStringLiteral("/errors.log")), maxBytes(maxBytes) {
    QDir().mkpath(root);
}

QString ErrorLog::defaultRoot() { return QFileInfo(AppSettings::settingsPath()).absolutePath(); }

void ErrorLog::log(const QString& tag, const QString& message) {
    QMutexLocker lock(&mutex);
    // Only a regular file (or none yet) takes the entry: a FIFO in its place would hold the
    // start for good, a device would swallow it.
    QFile file;
    if (!OwnFile::openRegularForAppend(file, path)) return;
    // One pass over the pattern, so a "%2" inside the message is written as it stands.
    const QString line = QStringLiteral("%1 [%2] %3\n")
                             .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                                  oneLine(tag), oneLine(message));
    file.write(line.toUtf8());
    file.close();
    trimLocked();
}

void ErrorLog::trimLocked() {
    QFile file;
    if (!OwnFile::openRegularForAppend(file, path, true)) return;
    const qint64 size = file.size();
    if (size <= maxBytes) return;
    // Only the newest stretch is read, however large the file claims to be.
    const qint64 keep = maxBytes * 3 / 4;
    if (!file.seek(size - keep)) return;
    const QByteArray tail = file.read(keep);
    // Start at a whole entry: just after the first line break in the kept stretch.
    const qsizetype lineFeed = tail.indexOf('\n');
    const QByteArray kept = lineFeed >= 0 ? tail.mid(lineFeed + 1) : tail;
    if (file.resize(0)) file.write(kept);
}

void ErrorLog::logHeader(const QString& version, const AppSettings& settings) {
    log(QStringLiteral("startup"),
        QStringLiteral("Tomekeep %1 Qt %2 %3 %4 source %5")
            .arg(version, QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(),
                 QSysInfo::currentCpuArchitecture(), sourceSummary(settings)));
}

QString ErrorLog::sourceSummary(const AppSettings& settings) {
    if (settings.isLocal()) return QStringLiteral("local dir=") + settings.localLibraryDir;
    const SmbServer* server = settings.primaryServer();
    if (server != nullptr && !server->host.trimmed().isEmpty()) {
        const SmbShare share = server->shares.isEmpty() ? SmbShare{} : server->shares.first();
        return QStringLiteral("smb host=%1 share=%2 path=%3 user=%4")
            .arg(server->host, share.name, share.calibreMetadataPath, server->user);
    }
    return QStringLiteral("smb (unconfigured)");
}
