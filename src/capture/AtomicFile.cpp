#include "capture/AtomicFile.h"

#include "support/Posix.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaloom::capture {
namespace {

using support::errnoText;
using support::UniqueFd;

// A temporary file is named "<file name>.tmp-" and six letters or digits: mkostemp fills in the Xs.
constexpr char kTemporarySuffix[] = ".tmp-XXXXXX";
constexpr std::size_t kFilledIn = 6;
constexpr std::string_view kTemporaryMark(kTemporarySuffix, sizeof kTemporarySuffix - 1 - kFilledIn);

bool isTemporaryName(std::string_view name, std::string_view target)
{
    if (name.size() != target.size() + sizeof kTemporarySuffix - 1 || !name.starts_with(target))
        return false;
    name.remove_prefix(target.size());
    if (!name.starts_with(kTemporaryMark))
        return false;
    name.remove_prefix(kTemporaryMark.size());
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {  // not expected from a regular file; avoid spinning on it
            errno = EIO;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

AtomicWriteResult replaceFileAtomically(const QString &path, QByteArrayView bytes)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    // mkostemp creates the file exclusively with mode 0600 and fills in the Xs.
    QByteArray temporary = target + kTemporarySuffix;

    AtomicWriteResult result;
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.isValid()) {
        result.folderMissing = errno == ENOENT || errno == ENOTDIR;
        result.error = QStringLiteral("couldn’t create a temporary file in %1: %2").arg(folder, errnoText(errno));
        return result;
    }
    const auto abandon = [&](const char *step) {
        const int error = errno;
        file.reset();
        ::unlink(temporary.constData());
        result.error = QStringLiteral("couldn’t %1: %2").arg(QLatin1String(step), errnoText(error));
        return result;
    };

    if (!writeAll(file.get(), bytes.data(), bytes.size()))
        return abandon("write the file");
    // The one flush: the data must be on disk before the rename makes it the file at the path.
    if (::fdatasync(file.get()) != 0)
        return abandon("sync the file");
    if (file.close() != 0 && errno != EINTR)
        return abandon("close the file");
    // rename replaces the directory entry itself: a link at the path is not followed, and the
    // old file's own permissions do not matter.
    if (::rename(temporary.constData(), target.constData()) != 0)
        return abandon("replace the file");

    const UniqueFd folderFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.isValid())
        result.folderNotSynced = QStringLiteral("couldn’t open the folder %1: %2").arg(folder, errnoText(errno));
    else if (::fsync(folderFd.get()) != 0)
        result.folderNotSynced = QStringLiteral("couldn’t sync the folder %1: %2").arg(folder, errnoText(errno));
    return result;
}

AbandonedFiles removeAbandonedTemporaryFiles(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray target = QFile::encodeName(info.fileName());
    AbandonedFiles result;

    UniqueFd opened(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.isValid()) {
        // No folder: nothing was ever saved there.
        if (errno != ENOENT && errno != ENOTDIR)
            result.error = QStringLiteral("couldn’t open the folder %1: %2").arg(folder, errnoText(errno));
        return result;
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> entries(::fdopendir(opened.get()), &::closedir);
    if (!entries) {
        result.error = QStringLiteral("couldn’t read the folder %1: %2").arg(folder, errnoText(errno));
        return result;
    }
    const int folderFd = opened.release();  // closedir closes it
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(entries.get());
        if (!entry) {
            if (errno != 0)
                result.error = QStringLiteral("couldn’t read the folder %1: %2").arg(folder, errnoText(errno));
            break;
        }
        if (!isTemporaryName(entry->d_name, std::string_view(target.constData(), std::size_t(target.size()))))
            continue;
        // Regular files only, the name itself examined: a link is neither followed nor removed.
        struct stat entryInfo {};
        if (::fstatat(folderFd, entry->d_name, &entryInfo, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entryInfo.st_mode))
            continue;
        if (::unlinkat(folderFd, entry->d_name, 0) == 0)
            ++result.count;
        else if (errno != ENOENT)
            result.error = QStringLiteral("couldn’t remove %1 from %2: %3")
                               .arg(QFile::decodeName(entry->d_name), folder, errnoText(errno));
    }
    return result;
}

}  // namespace tessaloom::capture
