#pragma once
// Device jobs: one blocking call per device export of the core. Each builds the request
// object, calls the export and always answers one JSON object: the core's reply when it
// gave one, else {"code":-1,"message":M,"status":"failed"} — so every caller reads
// "status" first. All but progress() may wait on the device for a long time: run them on
// a worker thread, never on the GUI thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

class AppSettings;

class KoboJob {
public:
    KoboJob() = delete;

    static QJsonObject resolve(const AppSettings& settings, const QString& ip, const QString& title,
                               const QString& author, qint64 bookId);
    static QJsonObject openPath(const AppSettings& settings, const QString& ip,
                                const QString& path);
    static QJsonObject sync(const AppSettings& settings, const QString& ip, qint64 bookId);
    // Only reads the core's counters: safe (and cheap) on the GUI thread.
    static QJsonObject progress();
    static QJsonObject handoffCheck(const QString& ip, const QString& password);
    static QJsonObject handoffEnsure(const QString& ip, const QString& password);

    // The request objects, exactly as sent. "password" is always present ("" when none is
    // stored). These objects carry secrets ("password", and "pass" of the library): never
    // log or trace them.
    static QJsonObject resolveRequest(const AppSettings& settings, const QString& ip,
                                      const QString& title, const QString& author, qint64 bookId);
    static QJsonObject openPathRequest(const AppSettings& settings, const QString& ip,
                                       const QString& path);
    static QJsonObject syncRequest(const AppSettings& settings, const QString& ip, qint64 bookId);
    static QJsonObject handoffRequest(const QString& ip, const QString& password);
    // The plain shell call of a connection test ("ip", "cmd", "password", "timeout_secs").
    static QJsonObject shellRequest(const QString& ip, const QString& password, const QString& cmd,
                                    int timeoutSecs);

    // Compact JSON text with sorted keys, as the exports take it. Whole-number ids are
    // written as integers (a double would turn 10^16 into "1e+16", which the core ignores).
    static QByteArray requestText(const QJsonObject& request);

    // The outcome of one export's text result (ownership of the text passes here; it is
    // released whatever happens).
    static QJsonObject outcomeOf(char* result);
};
