/*
 * Builds the update site's addresses from the compile-time base, sends the GET for the version
 * file and turns its finished reply into a VersionAnswer. requestVersionFile tags the reply with
 * its time-out and, when the body grows too long, with a flag set before aborting it.
 * versionAnswerOf reads both tags back, so it expects a reply made by requestVersionFile. Only a
 * 200 whose body parseVersionBody accepts is ok.
 */
#include "updatecheck/updatecheck.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {

constexpr char kSiteBase[] = TOMEKEEP_SITE_BASE;
constexpr int kHttpOk = 200;
// Set on a reply that was cut off because its body was too long to be a version line.
constexpr char kTooLongProperty[] = "tomekeepBodyTooLong";
constexpr char kTimeoutProperty[] = "tomekeepTimeoutMs";

}  // namespace

namespace updatesite {
QString base() { return QString::fromLatin1(kSiteBase); }
QString host() { return QUrl(base()).host(); }
QUrl versionFile() { return QUrl(base() + QStringLiteral("/tomekeep/version.txt")); }
QUrl downloadPage() { return QUrl(base() + QStringLiteral("/tomekeep/")); }
QUrl changelog() { return QUrl(base() + QStringLiteral("/tomekeep/changelog.txt")); }
QUrl donationPage() { return QUrl(base() + QStringLiteral("/donate/")); }
}  // namespace updatesite

bool versionIsNewer(const QString& running, const QString& fetched) {
    const QString published = fetched.trimmed();
    // Text, not order: against running "1.2", a fetched "1.2\n" is not newer, but "1.1" is.
    return !published.isEmpty() && published != running.trimmed();
}

std::optional<QString> parseVersionBody(const QByteArray& body) {
    // One digit, or a digit, up to 18 digits or dots and a digit: "1.4.2" passes, while "v1.4" and
    // "1." do not.
    static const QRegularExpression versionLine(QStringLiteral("^[0-9](?:[0-9.]{0,18}[0-9])?$"));
    const QString text = QString::fromUtf8(body).trimmed();
    if (text.isEmpty() || versionLine.match(text).hasMatch()) return text;
    return std::nullopt;
}

QNetworkReply* requestVersionFile(QNetworkAccessManager& manager,
                                  std::chrono::milliseconds transferTimeout) {
    QNetworkRequest request(updatesite::versionFile());
    request.setTransferTimeout(static_cast<int>(transferTimeout.count()));
    QNetworkReply* reply = manager.get(request);
    reply->setProperty(kTimeoutProperty, static_cast<qlonglong>(transferTimeout.count()));
    QObject::connect(
        reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
            // The flag makes the abort happen once while downloadProgress keeps firing.
            if (received > kVersionMaxBodyBytes && !reply->property(kTooLongProperty).toBool()) {
                reply->setProperty(kTooLongProperty, true);
                reply->abort();
            }
        });
    return reply;
}

VersionAnswer versionAnswerOf(QNetworkReply& reply) {
    VersionAnswer answer;
    // Checked first because that abort also ends the reply with OperationCanceledError, which
    // would otherwise read as a time-out.
    if (reply.property(kTooLongProperty).toBool()) {
        answer.error = QString::fromLatin1(kNotAVersionNumber);
        return answer;
    }
    if (reply.error() != QNetworkReply::NoError) {
        // Qt reports its transfer time-out as a cancellation; say what happened instead.
        const bool timedOut = reply.error() == QNetworkReply::OperationCanceledError ||
                              reply.error() == QNetworkReply::TimeoutError;
        // With the default 20000 ms this reads "no answer within 20 s".
        answer.error = timedOut ? QStringLiteral("no answer within %1 s")
                                      .arg(reply.property(kTimeoutProperty).toLongLong() / 1000.0)
                                : reply.errorString();
        return answer;
    }
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const std::optional<QString> version =
        status == kHttpOk ? parseVersionBody(reply.readAll()) : std::nullopt;
    if (!version) {
        answer.error = QString::fromLatin1(kNotAVersionNumber);
        return answer;
    }
    answer.ok = true;
    answer.version = *version;
    return answer;
}
