/*
 * Turns what the core's exports return into Qt values. ffiOk parses a JSON envelope text and
 * yields either its "ok" member or an error message, and ffiBytes copies a byte buffer. Each
 * releases the core's allocation once, right after copying and on the calling thread. A null text
 * is the only input that is not released.
 */
#include "results/ffiresult.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <limits>

bool ffiOk(char* text, QJsonValue& value, QString& error) {
    if (text == nullptr) {
        error = QStringLiteral("ffi returned null");
        return false;
    }
    // Copy first and hand the text back at once: nothing below may leak or reuse it.
    const QByteArray copy(text);
    tomekeep_string_free(text);

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(copy, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("bad ffi json: ") + parseError.errorString();
        return false;
    }
    if (!doc.isObject()) {
        error = QStringLiteral("bad ffi envelope");
        return false;
    }
    const QJsonObject envelope = doc.object();
    // The mere presence of "ok" means success, even when its value is null or an "error" key is
    // also present. For example, {"ok":null} returns true with a null value.
    if (const auto ok = envelope.constFind(QLatin1String("ok")); ok != envelope.constEnd()) {
        value = ok.value();
        return true;
    }
    const QJsonValue message = envelope.value(QLatin1String("error"));
    error = message.isString() ? message.toString() : QStringLiteral("unknown ffi error");
    return false;
}

QByteArray ffiBytes(TomekeepBytes bytes) {
    QByteArray copy;
    // The upper bound keeps the cast to qsizetype from wrapping. A null pointer, a zero length or
    // an oversized length gives an empty copy, but the pair is still released below.
    if (bytes.data != nullptr && bytes.len > 0 &&
        bytes.len <= static_cast<size_t>(std::numeric_limits<qsizetype>::max())) {
        copy = QByteArray(reinterpret_cast<const char*>(bytes.data),
                          static_cast<qsizetype>(bytes.len));
    }
    // The core wants back exactly the pair it gave, the empty one included.
    tomekeep_bytes_free(bytes.data, bytes.len);
    return copy;
}
