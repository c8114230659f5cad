#pragma once

#include "support/Expected.h"

#include <QString>

#include <utility>

// The few pieces every user of raw system calls needs: a descriptor that closes itself, the
// system's words for an errno value, and a folder only its owner may enter.
namespace tessaloom::support {

// Owns one file descriptor (or none, -1) and closes it when destroyed or replaced. Linux releases a
// descriptor even when close reports EINTR, so a close is never retried.
class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {}
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    bool isValid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and answers close's own result (0, or -1 with errno set), for a caller to whom a
    // failed close matters: it can report a write that did not reach the disk.
    int close() noexcept;

private:
    int m_fd = -1;
};

// The system's text for an errno value, in the user's language.
QString errnoText(int error);

// A system call that failed on a path: errno, and the path it failed on.
struct PathError {
    int code = 0;
    QString path;
};

// Makes `path` and any missing parents owner-only (mode 0700); an existing folder is no error. On
// failure, the level that could not be made or is not a folder (ENOTDIR), with the reason.
Expected<Done, PathError> makePrivateFolder(const QString &path);

}  // namespace tessaloom::support
