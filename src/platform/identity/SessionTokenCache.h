#pragma once

#include "support/BootClock.h"

#include <QMutex>
#include <QString>

#include <chrono>
#include <optional>

namespace tessaloom::platform {

// The identity client's cached access token, readable from any thread: a transport on a worker
// thread takes a still-valid token from here without waiting for the main thread. Only the client
// writes it, on the main thread.
class SessionTokenCache final {
public:
    struct Entry {
        QString sessionId;  // the session the token belongs to
        QString jwt;
        support::BootClock::time_point expiresAt;
    };

    // The token when it stays valid for longer than `expiryBuffer`; none otherwise.
    std::optional<QString> validToken(std::chrono::milliseconds expiryBuffer) const;
    std::optional<Entry> entry() const;
    void set(Entry entry);
    void clear();

private:
    mutable QMutex m_mutex;
    std::optional<Entry> m_entry;
};

}  // namespace tessaloom::platform
