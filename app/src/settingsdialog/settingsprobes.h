#pragma once
// The blocking core calls behind the settings window's Test buttons and its Save. Each one
// may wait on the network: run all but forgetKoboHostKey on a worker thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Whether the library described by `configJson` (AppSettings::libraryConfigJson, no flags)
// opens. For an SMB library the typed server is also asked: a library opened from the saved
// copy of the database alone does not prove that the typed login, share and folder work.
bool probeLibrary(const QString& configJson);

// The request text of a device connection test: "echo ok" within 6 s at the trimmed address.
QByteArray koboTestRequest(const QString& ip, const QString& password);
// Whether a test's outcome (KoboJob's object) is a pass: the output "ok" once trimmed, exactly.
bool koboTestPassed(const QJsonObject& outcome);
// Whether the device at `ip` answered the test with "ok".
bool testKoboConnection(const QString& ip, const QString& password);

// Makes the next connection to `ip` (trimmed) record the key the device then presents.
// Empty on success, else why the record could not be changed. Quick: no network.
QString forgetKoboHostKey(const QString& ip);
