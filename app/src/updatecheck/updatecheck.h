#pragma once
// The version check's network half (no widgets): the site's addresses, the request for the
// version file and the strict reading of its answer. The dialogs that show the outcome are
// UpdateChecker's (infodialogs/updatechecker.h).

#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// A captive portal or a stalled server must not keep a check open for ever; Qt sets no
// transfer limit of its own.
inline constexpr std::chrono::milliseconds kVersionTransferTimeout{20000};
// A version line is a few bytes; anything much longer is not one, so it is not read whole.
inline constexpr qint64 kVersionMaxBodyBytes = 4096;

namespace updatesite {
QString base();       // e.g. "https://orvane.example", no trailing slash
QString host();       // the site's domain name, as shown in the About dialog
QUrl versionFile();   // <site>/tomekeep/version.txt
QUrl downloadPage();  // <site>/tomekeep/
QUrl changelog();     // <site>/tomekeep/changelog.txt
QUrl donationPage();  // <site>/donate/
}  // namespace updatesite

// Any text that differs from the running version, once both are trimmed, is newer: the
// site publishes exactly one version, the one to run. Blank text is never newer.
bool versionIsNewer(const QString& running, const QString& fetched);

// What a finished version request said.
struct VersionAnswer {
    bool ok = false;
    QString version;  // trimmed; empty when the file was blank (nothing new)
    QString error;    // when !ok: Qt's error text or "unexpected answer (not a version number)"
};

inline constexpr char kNotAVersionNumber[] = "unexpected answer (not a version number)";

// The trimmed body when it is blank or a single version number (digits and dots, at most
// 20 characters, starting and ending with a digit); nothing otherwise.
std::optional<QString> parseVersionBody(const QByteArray& body);

// Sends the GET for the version file through `manager` (TLS verification and Qt's redirect
// policy unchanged). The reply aborts itself when its body grows past kVersionMaxBodyBytes.
QNetworkReply* requestVersionFile(
    QNetworkAccessManager& manager,
    std::chrono::milliseconds transferTimeout = kVersionTransferTimeout);

// Reads a finished reply of requestVersionFile: only HTTP 200 with a body that
// parseVersionBody accepts is ok.
VersionAnswer versionAnswerOf(QNetworkReply& reply);
