#pragma once
// "errors.log" beside the settings file: one line per entry, cut back to its newest
// three quarters once it grows past the cap. Written only where a regular file stands (or
// none yet), opened so that nothing can block.

#include <QMutex>
#include <QString>

class AppSettings;

inline constexpr qint64 kErrorLogMaxBytes = 262144;
inline constexpr char kTomekeepVersion[] = "1.09";

class ErrorLog {
public:
    ErrorLog(const QString& root, qint64 maxBytes);
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // The folder that holds settings.json.
    static QString defaultRoot();

    // Safe from any thread; a file that cannot be written, or anything but a regular file in
    // its place (a FIFO, a device, a folder), drops the entry silently.
    void log(const QString& tag, const QString& message);
    // The "startup" entry: version, Qt, system, processor and the library source.
    void logHeader(const QString& version, const AppSettings& settings);
    // The library source in one line, without password or domain.
    static QString sourceSummary(const AppSettings& settings);

    const QString& filePath() const { return path; }

private:
    friend class ErrorLogTest;  // the cut of a file without line feeds, unreachable via log()
    void trimLocked();

    QString path;
    qint64 maxBytes;
    QMutex mutex;
};
