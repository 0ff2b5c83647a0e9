// A Secret Service that takes calls and never answers must not hold up the start for long:
// the passwords' reads give up after their budget, and say so in the error log's lines.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class SilentStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsGiveUp() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("com.orvane.Tomekeep"));
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/settings.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            R"({"SmbServers":[{"Host":"a"},{"Host":"b"}],"KoboIps":["10.0.0.1","10.0.0.2"]})");
        file.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), dir.path());
        env.insert(QStringLiteral("CHILD"), QStringLiteral(TOMEKEEP_SETTINGS_CHILD));
        QProcess p;
        p.setProcessEnvironment(env);
        // The silent service holds the bus's output open: it is ended before the session.
        p.start(QStringLiteral("dbus-run-session"),
                {QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"),
                 QStringLiteral("\"$CHILD\" silent-service </dev/null >/dev/null 2>&1 & s=$!; "
                                "sleep 0.5; \"$CHILD\" load; rc=$?; kill $s; wait $s; exit $rc")});
        QElapsedTimer clock;
        clock.start();
        QVERIFY(p.waitForFinished(90000));
        const qint64 ms = clock.elapsed();
        QCOMPARE(p.exitCode(), 0);
        const QJsonObject out = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        QCOMPARE(out.value("smb").toObject(), QJsonObject());
        const QJsonArray reports = out.value("reports").toArray();
        QCOMPARE(reports.size(), 2);  // one line per kind, however many keys
        QCOMPARE(reports[0][0].toString(), QStringLiteral("library"));
        QCOMPARE(reports[1][0].toString(), QStringLiteral("kobo"));
        QVERIFY(
            reports[0][1].toString().startsWith(QStringLiteral("credential store unavailable: ")));
        // Twenty seconds for all reads together, not per key (four keys here).
        QVERIFY2(ms < 35000, qPrintable(QString::number(ms)));
    }
};

QTEST_GUILESS_MAIN(SilentStoreTest)
#include "silentstore_test.moc"
