/*
 * Takes the single-instance lock. It prepares the lock file's folder with makePrivateFolder, opens
 * the file (creating it if needed), then tries a non-blocking exclusive flock on it. Each failed
 * call becomes a PosixError that holds errno and a readable text naming the path.
 */
#include "app/InstanceLock.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace tessaloom::app {

using support::unexpected;

PosixError PosixError::fromErrno(int error, const QString &path)
{
    // An error of zero or below, from a call that failed without setting errno, becomes EIO, so
    // the stored code is always positive.
    const int code = error > 0 ? error : EIO;
    const QString text = support::errnoText(code);
    return PosixError{code,
                      path.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, QDir::toNativeSeparators(path))};
}

InstanceLock::Result InstanceLock::acquire(const QString &path)
{
    const auto folder = support::makePrivateFolder(QFileInfo(path).absolutePath());
    if (!folder)
        return unexpected(PosixError::fromErrno(folder.error().code, folder.error().path));

    // O_CLOEXEC keeps the descriptor, and so the lock, from passing to child processes. Mode 0600
    // applies only when the file is created.
    support::UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.isValid())
        return unexpected(PosixError::fromErrno(errno, path));

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));

    // errno is saved at once, before another call can overwrite it.
    const int error = errno;
    // EWOULDBLOCK means another process holds the lock. This is a normal outcome, so it is
    // reported as success with a null pointer, not as an error.
    if (error == EWOULDBLOCK)
        return std::unique_ptr<InstanceLock>();
    return unexpected(PosixError::fromErrno(error, path));
}

}  // namespace tessaloom::app
