#pragma once
// The user's whole configuration as one plain value, copied freely; the passwords it holds
// come from and go back to the operating system's credential store (see credentials.h).

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

class QObject;

inline constexpr int kDefaultSmbPort = 445;

struct SmbShare {
    QString name;
    QString calibreMetadataPath;  // the library folder inside the share
};

struct SmbServer {
    QString label;
    QString host;
    int port = kDefaultSmbPort;  // kept and saved; the core is never told
    QString user;
    QString domain;
    QList<SmbShare> shares;
};

class AppSettings {
public:
    AppSettings();

    QString librarySource = QStringLiteral("smb");  // only exactly "local" means a local folder
    QString localLibraryDir;
    QList<SmbServer> smbServers;
    QJsonObject smbPasswords;  // host as stored -> password; memory only
    QString koboIp;            // the preferred device address
    QStringList koboIps;
    QJsonObject koboPasswords;  // trimmed address -> password; memory only
    bool koboHandoffPromptDone = false;
    int themePreference = 0;                    // 0 system, 1 light, 2 dark
    int browseMode = 0;                         // 0..3
    int sortOrder = 3;                          // 0..4
    QString viewMode = QStringLiteral("grid");  // "grid" or "list"
    bool checkForUpdates = true;
    bool diagLogging = false;
    QByteArray windowGeometry;

    // Entries of the "Passwords"/"KoboPasswords" maps an older file still held. They stay in
    // the file while the maps above hold them unchanged and the credential store has not yet
    // confirmed holding them, so a keyring that never works loses nothing.
    QJsonObject legacySmbPasswords;
    QJsonObject legacyKoboPasswords;

    // Reads settings.json and fills the passwords from the credential store (waiting for it
    // at most 20 s per process in all, without handling user input). Never fails, never
    // blocks on what stands at the path: only a regular file (or a link to one) of at most
    // kMaxFileBytes is read. A file that holds no JSON object, or is larger, is first kept
    // aside as asidePath() (one such copy, replaced by the next); one that cannot be read, or
    // a FIFO, device or folder in its place, is left alone; either way the defaults are
    // loaded and one line is reported. A missing or empty file is silent.
    static AppSettings load();
    // Starts the credential store writes and deletes (they finish later, in order; see
    // whenPasswordsStored) and replaces the file atomically. True when the new file replaced
    // the old one; otherwise the old one is as it was and `error` says why. Nothing is written
    // where a FIFO, device or folder stands, or over a file that could not be read or kept
    // aside. The first failure of a run is reported once.
    static bool save(const AppSettings& settings, QString* error = nullptr);
    static QString settingsPath();
    // Where an unusable settings file is kept: settingsPath() + ".bad".
    static QString asidePath();

    // Far above any real settings file (a few KiB, even with many devices).
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

    // A password the credential store did not take, with the store's own text.
    struct UnstoredPassword {
        bool kobo = false;  // a device address, else an SMB host
        QString key;
        QString error;
    };
    using PasswordsSettled = std::function<void(const QList<UnstoredPassword>& unstored)>;
    // The same bound as the start's reads: a locked keyring's prompt has that long.
    static constexpr std::chrono::milliseconds kPasswordAnswerBound = std::chrono::seconds(20);
    // After `saved` was saved: calls `settled` from the event loop once the credential store
    // has answered every write started so far, or once `bound` has passed (what is still
    // unanswered counts as not stored), with the passwords that are lost at the end of the
    // run: neither in the store nor still carried by the file. Never waits; nothing is
    // called once `context` is gone.
    static void whenPasswordsStored(const AppSettings& saved, QObject* context,
                                    PasswordsSettled settled,
                                    std::chrono::milliseconds bound = kPasswordAnswerBound);

    // Waits (a bounded local loop) for credential writes still pending, for the process's
    // end. True when none is left.
    static bool finishPendingCredentialJobs(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Where credential failures are reported, once per failure kind and device kind per
    // process: tag "library" or "kobo" and the message; and the settings file's troubles,
    // tag "settings". Lines found before a sink is set are
    // kept and handed to it when it is set. Called on the thread that runs load and save.
    using CredentialReportSink = std::function<void(const QString& tag, const QString& message)>;
    static void setCredentialReportSink(CredentialReportSink sink);

    const SmbServer* primaryServer() const;
    bool hasSource() const;
    bool isLocal() const { return librarySource == QLatin1String("local"); }

    QString smbPassword(const QString& host) const;
    void setSmbPassword(const QString& host, const QString& password);
    QString koboPassword(const QString& ip) const;
    void setKoboPassword(const QString& ip, const QString& password);
    void renameKobo(const QString& oldIp, const QString& newIp);

    // The library configuration text every core call reading the library takes: compact,
    // keys in ascending order, so equal settings give equal text. Holds the SMB password:
    // never log or trace it.
    QString libraryConfigJson(bool fresh = false, bool diag = false) const;
};
