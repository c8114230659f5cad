#pragma once

#include "support/Expected.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace tessaloom::platform {

// Where the identity client keeps its session credential between runs. Every operation answers within
// a bounded time; an error (with a description free of secrets) means the store cannot be used.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored credential; none when nothing is stored.
    virtual QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> read() = 0;
    virtual QCoro::Task<support::Expected<support::Done, QString>> write(QByteArray data) = 0;
    // Removing what is not there succeeds.
    virtual QCoro::Task<support::Expected<support::Done, QString>> remove() = 0;
};

}  // namespace tessaloom::platform
