#pragma once
// The update site stand-in of tools/with-test-peers.sh as the tests that ask it see it: where
// it is, whether this build asks it, its version file, and stopping or freezing it.

#include "updatecheck/updatecheck.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

namespace sitestandin {

inline QString env(const char* name) { return qEnvironmentVariable(name); }

// "stop", "start", "freeze" or "thaw"; true when the stand-in did it.
inline bool siteCtl(const QString& action) {
    return QProcess::execute(env("TEST_SITE_CTL"), {action}) == 0;
}

// Why the stand-in cannot be used here, or nothing when it can.
inline QString siteMissing() {
    if (env("TEST_SITE_DIR").isEmpty()) return QStringLiteral("needs tools/with-test-peers.sh");
    if (updatesite::host() != env("TEST_SITE_HOST"))
        return QStringLiteral("this build points at another site");
    return {};
}

// Serves `body` as the version file, or no file at all (a 404) without one. A failure to
// write it fails the calling test.
inline void publish(const QByteArray* body) {
    const QString path = env("TEST_SITE_DIR") + "/tomekeep/version.txt";
    QFile::remove(path);
    if (!body) return;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(*body);
}

// Puts the stand-in back as the run started it, serving and without a version file. Each test
// that changes it calls this when it ends, passed or failed: the tests after it, and every
// window that checks for updates as it starts, ask the same site.
inline void restoreSite() {
    if (!siteMissing().isEmpty()) return;
    publish(nullptr);
    siteCtl(QStringLiteral("thaw"));  // fails harmlessly when it is stopped or already running
    QVERIFY(siteCtl(QStringLiteral("start")));
}

}  // namespace sitestandin
