#include "settingsdialog/settingsprobes.h"

#include "kobojob/kobojob.h"
#include "results/ffiresult.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kTestCommand = QStringLiteral("echo ok");
constexpr int kTestTimeoutSecs = 6;

bool envelopeOk(char* text) {
    QJsonValue value;
    QString error;
    return ffiOk(text, value, error);
}

}  // namespace

bool probeLibrary(const QString& configJson) {
    const QByteArray config = configJson.toUtf8();
    if (!envelopeOk(tomekeep_open_count(config.constData()))) return false;
    const QJsonObject parsed = QJsonDocument::fromJson(config).object();
    if (parsed.value(QStringLiteral("source")).toString() == QLatin1String("local")) return true;
    // Lists the typed folder with the typed login and needs metadata.db there; it writes
    // nothing, so the saved copy of the configured library stays as it is.
    return envelopeOk(tomekeep_metadata_stale(config.constData()));
}

QByteArray koboTestRequest(const QString& ip, const QString& password) {
    // Every device call uses the address trimmed; an older settings file may hold blanks.
    return KoboJob::requestText(
        KoboJob::shellRequest(ip.trimmed(), password, kTestCommand, kTestTimeoutSecs));
}

bool koboTestPassed(const QJsonObject& outcome) {
    return outcome.value(QStringLiteral("output")).toString().trimmed() == QLatin1String("ok");
}

bool testKoboConnection(const QString& ip, const QString& password) {
    const QByteArray request = koboTestRequest(ip, password);
    return koboTestPassed(KoboJob::outcomeOf(tomekeep_kobo_ssh(request.constData())));
}

QString forgetKoboHostKey(const QString& ip) {
    QJsonObject request;
    request.insert(QStringLiteral("ip"), ip.trimmed());
    const QByteArray text = KoboJob::requestText(request);
    QJsonValue value;
    QString error;
    return ffiOk(tomekeep_kobo_forget_host_key(text.constData()), value, error) ? QString() : error;
}
