#pragma once

#include "support/Expected.h"
#include "support/Posix.h"

#include <QString>

#include <memory>

namespace tessaloom::app {

// A failed system call, as a person reads it in the start-up alert.
struct PosixError {
    int code = 0;         // errno; EIO when the call reported none
    QString description;  // the system's text for `code`, with the path it concerned

    static PosixError fromErrno(int error, const QString &path);
};

// The single-instance lock: an exclusive advisory lock (flock) on a lock file. It exists only while it
// holds the lock; destroying it closes the descriptor, which releases the lock. The file itself is never
// written, truncated or deleted.
class InstanceLock final {
public:
    // A lock, a null pointer when another process holds it, or why the folder or file could not be used.
    using Result = support::Expected<std::unique_ptr<InstanceLock>, PosixError>;

    static Result acquire(const QString &path);

    Q_DISABLE_COPY_MOVE(InstanceLock)

    int descriptor() const { return m_descriptor.get(); }

private:
    explicit InstanceLock(support::UniqueFd descriptor)
        : m_descriptor(std::move(descriptor))
    {}

    support::UniqueFd m_descriptor;
};

}  // namespace tessaloom::app
