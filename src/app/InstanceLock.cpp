#include "app/InstanceLock.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaloom::app {

using support::Done;
using support::unexpected;

PosixError PosixError::fromErrno(int error, const QString &path)
{
    const int code = error > 0 ? error : EIO;
    const QString text = QString::fromLocal8Bit(std::strerror(code));
    return PosixError{code,
                      path.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, QDir::toNativeSeparators(path))};
}

support::Expected<Done, PosixError> createFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    if (clean.isEmpty())
        return unexpected(PosixError::fromErrno(ENOENT, path));
    // Walk down from the root so that every missing level gets owner-only permissions.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = clean.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    for (const QString &part : parts) {
        current = current.isEmpty() || current.endsWith(QLatin1Char('/')) ? current + part
                                                                          : current + QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        struct stat info {};
        if (::stat(native.constData(), &info) != 0) {
            if (errno != ENOENT)
                return unexpected(PosixError::fromErrno(errno, current));
            if (::mkdir(native.constData(), 0700) == 0)
                continue;
            // Someone else may have made it in the meantime.
            const int error = errno;
            if (error != EEXIST)
                return unexpected(PosixError::fromErrno(error, current));
            if (::stat(native.constData(), &info) != 0)
                return unexpected(PosixError::fromErrno(errno, current));
        }
        if (!S_ISDIR(info.st_mode))
            return unexpected(PosixError::fromErrno(ENOTDIR, current));
    }
    return Done{};
}

InstanceLock::Result InstanceLock::acquire(const QString &path)
{
    const auto folder = createFolder(QFileInfo(path).absolutePath());
    if (!folder)
        return unexpected(folder.error());

    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(PosixError::fromErrno(errno, path));

    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return std::unique_ptr<InstanceLock>(new InstanceLock(fd));

    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return std::unique_ptr<InstanceLock>();
    return unexpected(PosixError::fromErrno(error, path));
}

InstanceLock::~InstanceLock()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

}  // namespace tessaloom::app
