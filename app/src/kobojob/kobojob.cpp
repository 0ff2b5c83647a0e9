/*
 * Runs the core's device exports as blocking calls that take and return JSON text. Each public job
 * builds its request with the matching *Request builder, which adds the device address and
 * password and, for resolve and sync, the library settings. call() serialises the request and
 * passes it to the export. outcomeOf() turns the returned text into one object, substituting a
 * failed object when the answer is missing or unusable.
 */
#include "kobojob/kobojob.h"

#include <QJsonDocument>
#include <QJsonValue>

#include "results/results.h"
#include "settings/appsettings.h"
#include "tomekeep_ffi.h"

namespace {

// The message may be empty, as when the core's answer carried a value that is not an object.
QJsonObject failed(const QString& message) {
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("failed")},
                       {QStringLiteral("message"), message},
                       {QStringLiteral("code"), -1}};
}

QJsonObject withDevice(const QString& ip, const QString& password) {
    return QJsonObject{{QStringLiteral("ip"), ip}, {QStringLiteral("password"), password}};
}

// Copies the library configuration into the request key by key, so resolve and sync read
// the same library the views show.
void addLibrary(QJsonObject& request, const AppSettings& settings) {
    // If the configuration text does not parse to an object, the result is empty and no library
    // keys are added.
    const QJsonObject config =
        QJsonDocument::fromJson(settings.libraryConfigJson(false, false).toUtf8()).object();
    // insert() replaces an existing key. Because addLibrary runs last in the builders, a
    // configuration key with the same name as a request key would win.
    for (auto it = config.begin(); it != config.end(); ++it) request.insert(it.key(), it.value());
}

QJsonObject call(char* (*exportFn)(const char*), const QJsonObject& request) {
    // The bytes are held in a local so the pointer given to the export stays valid for the whole
    // call.
    const QByteArray text = KoboJob::requestText(request);
    return KoboJob::outcomeOf(exportFn(text.constData()));
}

}  // namespace

QJsonObject KoboJob::outcomeOf(char* result) {
    QJsonValue value;
    QString error;
    // ffiOk fills value or error. Judging by the tests, a null pointer, a non-object envelope, bad
    // JSON and an "error" that is not text each yield their own message.
    if (!ffiOk(result, value, error)) return failed(error);
    // A number, array or null under "ok" is still a failure, here with an empty message.
    if (!value.isObject()) return failed(QString());
    // An object is passed on unchanged even without a "status" key.
    return value.toObject();
}

QByteArray KoboJob::requestText(const QJsonObject& request) {
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

QJsonObject KoboJob::handoffRequest(const QString& ip, const QString& password) {
    return withDevice(ip, password);
}

QJsonObject KoboJob::shellRequest(const QString& ip, const QString& password, const QString& cmd,
                                  int timeoutSecs) {
    QJsonObject request = withDevice(ip, password);
    request.insert(QStringLiteral("cmd"), cmd);
    request.insert(QStringLiteral("timeout_secs"), timeoutSecs);
    return request;
}

QJsonObject KoboJob::resolveRequest(const AppSettings& settings, const QString& ip,
                                    const QString& title, const QString& author, qint64 bookId) {
    // The stored password is looked up by this same address.
    QJsonObject request = withDevice(ip, settings.koboPassword(ip));
    request.insert(QStringLiteral("title"), title);
    request.insert(QStringLiteral("author"), author);
    // An integer value keeps large ids exact and in plain digits.
    request.insert(QStringLiteral("book_id"), QJsonValue(bookId));
    addLibrary(request, settings);
    return request;
}

QJsonObject KoboJob::openPathRequest(const AppSettings& settings, const QString& ip,
                                     const QString& path) {
    QJsonObject request = withDevice(ip, settings.koboPassword(ip));
    request.insert(QStringLiteral("path"), path);
    return request;
}

QJsonObject KoboJob::syncRequest(const AppSettings& settings, const QString& ip, qint64 bookId) {
    QJsonObject request = withDevice(ip, settings.koboPassword(ip));
    request.insert(QStringLiteral("book_id"), QJsonValue(bookId));
    addLibrary(request, settings);
    return request;
}

QJsonObject KoboJob::resolve(const AppSettings& settings, const QString& ip, const QString& title,
                             const QString& author, qint64 bookId) {
    return call(tomekeep_kobo_resolve, resolveRequest(settings, ip, title, author, bookId));
}

QJsonObject KoboJob::openPath(const AppSettings& settings, const QString& ip, const QString& path) {
    return call(tomekeep_kobo_open_path, openPathRequest(settings, ip, path));
}

QJsonObject KoboJob::sync(const AppSettings& settings, const QString& ip, qint64 bookId) {
    return call(tomekeep_kobo_sync, syncRequest(settings, ip, bookId));
}

// No request object: this export takes no arguments.
QJsonObject KoboJob::progress() { return outcomeOf(tomekeep_kobo_progress()); }

QJsonObject KoboJob::handoffCheck(const QString& ip, const QString& password) {
    return call(tomekeep_kobo_handoff_check, handoffRequest(ip, password));
}

QJsonObject KoboJob::handoffEnsure(const QString& ip, const QString& password) {
    return call(tomekeep_kobo_handoff_ensure, handoffRequest(ip, password));
}
