#include "ownfiles/ownfile.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnFile {
namespace {

QString systemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString notRegularText(mode_t mode) {
    if (S_ISDIR(mode)) return QStringLiteral("is a folder, not a file");
    if (S_ISFIFO(mode)) return QStringLiteral("is a FIFO, not a file");
    return QStringLiteral("is not a regular file");
}

// Links followed before the name counts as a loop (the kernel's own limit is 40).
constexpr int kMaxLinkDepth = 40;
// New names tried before giving up on a folder full of leftovers.
constexpr int kTempNameTries = 16;

bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

// The file a chain of links ends at, named even when it does not exist yet, as the kernel
// finds it on the next open: each link's text is read in the real folder the link stands in,
// so its ".." leaves that folder, not the folder the path's text names.
bool resolveLinks(const QByteArray& path, QByteArray& target, QString* error) {
    QByteArray current = path;
    for (int depth = 0;; ++depth) {
        const qsizetype slash = current.lastIndexOf('/');
        const QByteArray folder = slash < 0    ? QByteArray(".")
                                  : slash == 0 ? QByteArray("/")
                                               : current.left(slash);
        const std::unique_ptr<char, decltype(&std::free)> real(
            ::realpath(folder.constData(), nullptr), &std::free);
        if (!real) return fail(error, systemError(errno));
        const QByteArray realFolder(real.get());
        const QByteArray inFolder = realFolder.endsWith('/') ? realFolder : realFolder + '/';
        current = inFolder + current.mid(slash + 1);
        struct stat st {};
        if (::lstat(current.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = current;
            return true;
        }
        if (depth == kMaxLinkDepth) return fail(error, systemError(ELOOP));
        char text[PATH_MAX];
        const ssize_t n = ::readlink(current.constData(), text, sizeof text);
        if (n < 0) return fail(error, systemError(errno));
        if (n == ssize_t(sizeof text)) return fail(error, systemError(ENAMETOOLONG));
        const QByteArray linkText(text, n);
        current = linkText.startsWith('/') ? linkText : inFolder + linkText;
    }
}

bool writeAllTo(int fd, const QByteArray& bytes, QString* error) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(error, systemError(n < 0 ? errno : EIO));
        done += n;
    }
    // Some file systems report a full disk or a lost write only here.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fail(error, systemError(errno));
    return true;
}

// Opens without blocking (a FIFO with no writer would hold the open for good) and keeps the
// descriptor only for a regular file; -1 otherwise, with `status` and `error` set.
int openRegular(const QString& path, int flags, Status& status, QString& error) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int err = errno;
        status = err == ENOENT                                      ? Status::Missing
                 : (err == EISDIR || err == ENXIO || err == ENODEV) ? Status::NotRegular
                                                                    : Status::Failed;
        error = err == EISDIR ? notRegularText(S_IFDIR) : systemError(err);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        status = Status::Failed;
        error = systemError(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        status = Status::NotRegular;
        error = notRegularText(st.st_mode);
        ::close(fd);
        return -1;
    }
    // Regular files never block; later reads and writes behave as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    status = Status::Ok;
    return fd;
}

}  // namespace

ReadResult readRegular(const QString& path, qint64 maxBytes) {
    ReadResult result;
    const int fd = openRegular(path, O_RDONLY, result.status, result.error);
    if (fd < 0) return result;
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_size > maxBytes) {
        ::close(fd);
        result.status = Status::TooLarge;
        result.error = QStringLiteral("is %1 bytes, more than %2").arg(st.st_size).arg(maxBytes);
        return result;
    }
    // One byte past the bound shows a file that grew while it was read.
    const qint64 cap = maxBytes + 1;
    result.bytes.resize(std::min<qint64>(st.st_size + 1, cap));
    qint64 used = 0;
    while (used < cap) {
        if (used == result.bytes.size())
            result.bytes.resize(std::min<qint64>(std::max<qint64>(used * 2, 4096), cap));
        const ssize_t n =
            ::read(fd, result.bytes.data() + used, static_cast<size_t>(result.bytes.size() - used));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result.status = Status::Failed;
            result.error = systemError(errno);
            result.bytes.clear();
            ::close(fd);
            return result;
        }
        used += n;
    }
    ::close(fd);
    if (used > maxBytes) {
        result.status = Status::TooLarge;
        result.error = QStringLiteral("grew past %1 bytes while read").arg(maxBytes);
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(used);
    result.status = Status::Ok;
    return result;
}

bool openRegularForAppend(QFile& file, const QString& path, bool alsoRead, QString* error) {
    Status status = Status::Failed;
    QString why;
    const int fd =
        openRegular(path, (alsoRead ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT, status, why);
    if (fd < 0) {
        if (error) *error = why;
        return false;
    }
    const QIODevice::OpenMode mode =
        (alsoRead ? QIODevice::ReadWrite : QIODevice::WriteOnly) | QIODevice::Append;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        if (error) *error = file.errorString();
        ::close(fd);
        return false;
    }
    return true;
}

bool isReplaceable(const QString& path, QString* error) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return true;
        if (error) *error = systemError(err);
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    if (error) *error = notRegularText(st.st_mode);
    return false;
}

bool replaceWhole(const QString& path, const QByteArray& bytes, QString* error) {
    QByteArray finalName;
    if (!isReplaceable(path, error) || !resolveLinks(QFile::encodeName(path), finalName, error))
        return false;
    struct stat old {};
    const bool exists = ::stat(finalName.constData(), &old) == 0;
    // A file the user made read-only stays theirs: the rename would replace it all the same.
    // Effective ids, as an open for writing checks them (root may write it, as before).
    if (exists && ::faccessat(AT_FDCWD, finalName.constData(), W_OK, AT_EACCESS) != 0)
        return fail(error, systemError(errno));

    QByteArray tempName;
    int fd = -1;
    for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
        tempName =
            finalName + ".new-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(error, systemError(errno));
    if (exists) ::fchmod(fd, old.st_mode & 07777);  // the old file's permissions carry over

    bool ok = writeAllTo(fd, bytes, error);
    if (::close(fd) != 0 && ok) ok = fail(error, systemError(errno));
    if (ok && ::rename(tempName.constData(), finalName.constData()) != 0)
        ok = fail(error, systemError(errno));
    if (!ok) ::unlink(tempName.constData());
    return ok;
}

}  // namespace OwnFile
