#include "errorlog/trace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

namespace {

// Every call counts, written or not; only the first kTraceLineLimit of a process write.
std::atomic<int> g_traceN{0};

constexpr mode_t kTraceFileMode = 0600;

// The temporary folder is shared with other users: never follow a planted link, never wait
// on a planted FIFO, and append only to a regular file of our own.
int openTraceFile(const QByteArray& path) {
    const int fd =
        ::open(path.constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kTraceFileMode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void trace(const QString& line) {
    if (g_traceN.fetch_add(1, std::memory_order_relaxed) >= kTraceLineLimit) return;
    // An empty answer means the folder does not exist; never fall back to the root.
    const QString folder = QDir::tempPath();
    if (folder.isEmpty()) return;
    const int fd = openTraceFile(QFile::encodeName(folder + QStringLiteral("/qt-sort.txt")));
    if (fd < 0) return;
    const QByteArray bytes =
        (QDateTime::currentDateTime().toString(QStringLiteral("MM-dd hh:mm:ss.zzz ")) + line +
         QLatin1Char('\n'))
            .toUtf8();
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += n;
    }
    ::close(fd);
}
