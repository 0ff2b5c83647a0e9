// The store's device operations: choosing the device, the one-time stacking-fix question,
// looking a book up on the Kobo, opening a device file and copying a missing book with its
// progress poll. Every device call runs on the pool; only the progress read, which touches
// no device, runs on the GUI thread.

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <utility>

#include "kobojob/kobojob.h"
#include "store/tomekeepstore.h"

namespace {

const QString kStatus = QStringLiteral("status");
const QString kMessage = QStringLiteral("message");

// Runs `job` on the global pool and hands its answer to `done` on the GUI thread. The
// watcher is a child of `context`: when the store goes first the answer is dropped while the
// task still runs to its end with its own copies.
void runDeviceJob(QObject* context, std::function<QJsonObject()> job,
                  std::function<void(const QJsonObject&)> done) {
    auto* watcher = new QFutureWatcher<QJsonObject>(context);
    QObject::connect(watcher, &QFutureWatcher<QJsonObject>::finished, context,
                     [watcher, done = std::move(done)] {
                         const QJsonObject result = watcher->result();
                         watcher->deleteLater();
                         done(result);
                     });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(job)));
}

QString cut(const QString& text, int length) {
    return text.size() > length ? text.left(length) : text;
}

QString seconds(double ms) { return QString::number(ms / 1000.0, 'f', 1); }

}  // namespace

QString TomekeepStore::resolveKoboIp() const {
    const QString preferred = m_settings.koboIp.trimmed();
    if (!preferred.isEmpty()) return preferred;
    if (m_settings.koboIps.size() == 1) return m_settings.koboIps.first().trimmed();
    return QString();  // none, or several without a preferred one
}

void TomekeepStore::koboStatus(const QString& text, bool ok) {
    Q_EMIT statusChanged(text, true, ok);
}

void TomekeepStore::openOnKobo(qint64 id, const QString& title, const QString& author) {
    const QString ip = resolveKoboIp();
    if (ip.isEmpty()) {
        koboStatus(QStringLiteral("Kobo IP not set — enter it in Settings → Kobo"));
        return;
    }
    // While the question is under way a further open goes ahead at once and leaves the
    // parked one alone.
    if (m_settings.koboHandoffPromptDone || m_handoffPending) {
        proceedOpenKobo(id, title, author, ip);
        return;
    }
    m_pendingOpen = HandoffOpen{id, title, author, ip};
    m_handoffPending = true;
    koboStatus(QStringLiteral("Checking Kobo stacking fix…"));
    const QString password = m_settings.koboPassword(ip);
    runDeviceJob(
        this, [ip, password] { return KoboJob::handoffCheck(ip, password); },
        [this](const QJsonObject& result) { onHandoffChecked(result); });
}

void TomekeepStore::settleHandoff() {
    m_handoffPending = false;
    m_settings.koboHandoffPromptDone = true;
    AppSettings::save(m_settings);
}

void TomekeepStore::onHandoffChecked(const QJsonObject& result) {
    // A check that could not run settles the question too: the user is never asked again
    // because a device happened to be asleep.
    const bool failed = result.value(kStatus).toString() == QLatin1String("failed") ||
                        result.value(QStringLiteral("code")).toInt(-1) != 0;
    if (failed || result.value(QStringLiteral("installed")).toBool(false)) {
        settleHandoff();
        const HandoffOpen open = m_pendingOpen;
        proceedOpenKobo(open.id, open.title, open.author, open.ip);
        return;
    }
    Q_EMIT handoffOffer(m_pendingOpen.ip);
}

void TomekeepStore::answerHandoff(bool install) {
    if (!m_handoffPending) return;  // no offer is open
    const HandoffOpen open = m_pendingOpen;
    if (!install) {
        settleHandoff();
        proceedOpenKobo(open.id, open.title, open.author, open.ip);
        return;
    }
    koboStatus(QStringLiteral("Installing Kobo stacking fix…"));
    const QString ip = open.ip;
    const QString password = m_settings.koboPassword(ip);
    runDeviceJob(
        this, [ip, password] { return KoboJob::handoffEnsure(ip, password); },
        [this](const QJsonObject& result) { onHandoffEnsured(result); });
}

void TomekeepStore::onHandoffEnsured(const QJsonObject& result) {
    // Whatever the installation gave, it is not offered again; reading goes ahead either way.
    settleHandoff();
    const QString state = result.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("installed") || state == QLatin1String("already")) {
        koboStatus(QStringLiteral("Stacking fix installed"), true);
    } else {
        const QString why = result.value(kStatus).toString() == QLatin1String("failed")
                                ? result.value(kMessage).toString()
                                : result.value(QStringLiteral("output")).toString();
        koboStatus(
            QStringLiteral("Stacking fix install failed: %1").arg(cut(why, kInstallMessageCut)));
    }
    const HandoffOpen open = m_pendingOpen;
    proceedOpenKobo(open.id, open.title, open.author, open.ip);
}

void TomekeepStore::proceedOpenKobo(qint64 id, const QString& title, const QString& author,
                                    const QString& ip) {
    m_lastOpenTitle = title;
    koboStatus(QStringLiteral("Looking for “%1” on Kobo…").arg(title));
    const AppSettings settings = m_settings;
    const HandoffOpen request{id, title, author, ip};
    runDeviceJob(
        this,
        [settings, request] {
            return KoboJob::resolve(settings, request.ip, request.title, request.author,
                                    request.id);
        },
        [this, request](const QJsonObject& resolution) { onKoboResolved(resolution, request); });
}

void TomekeepStore::onKoboResolved(const QJsonObject& resolution, const HandoffOpen& request) {
    const QString status = resolution.value(kStatus).toString();
    if (status == QLatin1String("missing")) {
        // The answer may come after the user looked up another book: name the one it is about.
        koboStatus(QStringLiteral("Not on Kobo: %1").arg(request.title));
    } else if (status == QLatin1String("failed")) {
        koboStatus(QStringLiteral("Kobo failed: %1")
                       .arg(cut(resolution.value(kMessage).toString(), kKoboMessageCut)));
    }
    QJsonObject answer = resolution;
    answer.insert(QStringLiteral("book_id"), QJsonValue(request.id));
    answer.insert(QStringLiteral("book_title"), request.title);
    answer.insert(QStringLiteral("book_author"), request.author);
    Q_EMIT koboResolved(answer);
}

void TomekeepStore::openKoboPath(const QString& path, const QString& title) {
    const QString ip = resolveKoboIp();
    if (ip.isEmpty()) {
        koboStatus(QStringLiteral("Kobo IP not set — enter it in Settings → Kobo"));
        return;
    }
    const QString shownTitle = title.isEmpty() ? m_lastOpenTitle : title;
    koboStatus(QStringLiteral("Opening “%1” on Kobo…").arg(shownTitle));
    const AppSettings settings = m_settings;
    runDeviceJob(
        this, [settings, ip, path] { return KoboJob::openPath(settings, ip, path); },
        [this, shownTitle](const QJsonObject& outcome) {
            if (outcome.value(kStatus).toString() == QLatin1String("opened")) {
                koboStatus(QStringLiteral("Opened on Kobo: %1").arg(shownTitle), true);
            } else {
                koboStatus(QStringLiteral("Kobo failed: %1")
                               .arg(cut(outcome.value(kMessage).toString(), kKoboMessageCut)));
            }
            Q_EMIT koboOutcome(outcome);
        });
}

void TomekeepStore::syncOnKobo(qint64 id, const QString& title) {
    koboStatus(QStringLiteral("Syncing “%1” to Kobo…").arg(title));
    m_syncTitle = title;
    ++m_syncsRunning;
    Q_EMIT koboProgress(title, 0, 0);
    m_koboPollTimer.setInterval(kKoboPollMs);
    connect(&m_koboPollTimer, &QTimer::timeout, this, &TomekeepStore::onKoboPoll,
            Qt::UniqueConnection);
    m_koboPollTimer.start();
    // With no address the core answers "missing ip", reported like any failed copy.
    const QString ip = resolveKoboIp();
    const AppSettings settings = m_settings;
    runDeviceJob(
        this, [settings, ip, id] { return KoboJob::sync(settings, ip, id); },
        [this, title](const QJsonObject& outcome) { onKoboSynced(outcome, title); });
}

void TomekeepStore::onKoboPoll() {
    if (m_syncsRunning <= 0) return;
    const QJsonObject progress = KoboJob::progress();
    Q_EMIT koboProgress(m_syncTitle, qint64(progress.value(QStringLiteral("done")).toDouble(0)),
                        qint64(progress.value(QStringLiteral("total")).toDouble(0)));
}

void TomekeepStore::onKoboSynced(const QJsonObject& outcome, const QString& title) {
    // Another copy still running keeps the poll going, so its bar does not freeze.
    if (--m_syncsRunning <= 0) {
        m_syncsRunning = 0;
        m_koboPollTimer.stop();
    }
    const QJsonObject progress = KoboJob::progress();
    auto number = [&progress](const char* key) {
        return progress.value(QLatin1String(key)).toDouble(0);
    };
    // Filled in one pass each, so a title holding "%2" stays as it is.
    const QString phases = QStringLiteral("phases conn=%1s auth=%2s xfer=%3s")
                               .arg(seconds(number("t_conn_ms")), seconds(number("t_auth_ms")),
                                    seconds(number("t_xfer_ms")));
    const QString done = QString::number(qint64(number("done")));
    const QString total = QString::number(qint64(number("total")));
    if (outcome.value(kStatus).toString() != QLatin1String("opened")) {
        const QString message = cut(outcome.value(kMessage).toString(), kKoboMessageCut);
        koboStatus(QStringLiteral("Kobo failed: %1").arg(message));
        m_errorLog.log(QStringLiteral("kobo"),
                       QStringLiteral("sync \"%1\" failed at %2/%3 bytes %4: %5")
                           .arg(title, done, total, phases, message));
    } else {
        koboStatus(QStringLiteral("Opened on Kobo: %1").arg(title), true);
        m_errorLog.log(
            QStringLiteral("kobo"),
            QStringLiteral("sync \"%1\" opened %2/%3 bytes %4").arg(title, done, total, phases));
    }
    Q_EMIT koboOutcome(outcome);
}
