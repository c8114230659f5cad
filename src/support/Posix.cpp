/*
 * Implements the descriptor holder's closing, errno text, and the creation of owner-only folders
 * one level at a time.
 */
#include "support/Posix.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaloom::support {

void UniqueFd::reset(int fd) noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int UniqueFd::close() noexcept
{
    // release() empties the holder before close runs, so the destructor never closes the same
    // number again, even when close fails.
    return m_fd >= 0 ? ::close(release()) : 0;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Expected<Done, PathError> makePrivateFolder(const QString &path)
{
    // cleanPath collapses duplicate slashes and dot segments, so "/a//b/" becomes "/a/b". An empty
    // path stays empty and answers ENOENT.
    const QString clean = QDir::cleanPath(path);
    if (clean.isEmpty())
        return unexpected(PathError{ENOENT, path});
    struct stat info {};
    // Most often it is there already: one look.
    if (::stat(QFile::encodeName(clean).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return Done{};

    // Walk down from the root so that every missing level gets owner-only permissions.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = clean.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    for (const QString &part : parts) {
        // Builds each prefix in turn: "/a/b" yields "/", then "/a", then "/a/b"; a relative "x/y"
        // yields "x", then "x/y".
        current = current.isEmpty() || current.endsWith(QLatin1Char('/')) ? current + part
                                                                          : current + QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        // Levels that already exist keep their own permissions; only levels made here get 0700,
        // further narrowed by the umask.
        if (::stat(native.constData(), &info) != 0) {
            if (errno != ENOENT)
                return unexpected(PathError{errno, current});
            if (::mkdir(native.constData(), 0700) == 0)
                continue;
            // Someone else may have made it in the meantime.
            const int error = errno;
            if (error != EEXIST)
                return unexpected(PathError{error, current});
            // A level reported as existing is looked at again, since it may be a file; that case
            // ends in ENOTDIR below.
            if (::stat(native.constData(), &info) != 0)
                return unexpected(PathError{errno, current});
        }
        if (!S_ISDIR(info.st_mode))
            return unexpected(PathError{ENOTDIR, current});
    }
    return Done{};
}

}  // namespace tessaloom::support
