#pragma once
// The only place that releases what the core's exports return: each result is copied and
// handed back to the core at once, on the calling thread.

#include "tomekeep_ffi.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// Takes ownership of `text` (an envelope from any export, possibly null). True: `value` holds
// the envelope's "ok" member. False: `error` holds the core's message or one of
// "ffi returned null", "bad ffi json: ...", "bad ffi envelope", "unknown ffi error".
bool ffiOk(char* text, QJsonValue& value, QString& error);

// Copies a cover buffer and releases it; the empty pair gives an empty array.
QByteArray ffiBytes(TomekeepBytes bytes);
