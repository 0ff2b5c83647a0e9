#pragma once
// Asks the maker's site for the published version and offers the download page when it
// differs from the running one. Silent checks (at start) show only that offer; a check the
// user asked for also reports "up to date" and every failure.

#include "updatecheck/updatecheck.h"

#include <QObject>
#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent = nullptr);

    // Starts one request and returns at once; its boxes and the offer take `parent`. A
    // reply still running when this checker goes away is dropped unseen.
    void check(QWidget* parent, bool silent);

    static bool versionIsNewer(const QString& running, const QString& fetched);

    // Qt's own default is no limit at all; 20 s unless changed.
    void setTransferTimeout(std::chrono::milliseconds timeout) { m_transferTimeout = timeout; }

private:
    void complete(QNetworkReply* reply, const QPointer<QWidget>& parent, bool hadParent,
                  bool silent);
    static void offerUpdate(QWidget* parent, const QString& version);

    QNetworkAccessManager* m_manager;
    std::chrono::milliseconds m_transferTimeout = kVersionTransferTimeout;
};
