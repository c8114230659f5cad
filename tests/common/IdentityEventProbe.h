#pragma once

#include "platform/identity/IdentityClient.h"

#include <QCoroTask>
#include <QPointer>

#include <memory>

namespace tessaloom::testing {

// Counts the identity events it has taken, as one more listener subscribed after the ones under
// test. Every subscription is served in the order it was made and every wake-up is posted behind
// the earlier ones, so once the probe has taken an event, each earlier listener has been woken for
// it and has done whatever it does before its next suspension. That is the point at which a test
// may say a listener did nothing with the event.
class IdentityEventProbe final {
public:
    explicit IdentityEventProbe(platform::IdentityClient &client)
        : m_events(client.identityEvents())
    {
        count(QPointer<support::EventSubscription<platform::IdentityEvent>>(m_events.get()), m_seen);
    }
    IdentityEventProbe(const IdentityEventProbe &) = delete;
    IdentityEventProbe &operator=(const IdentityEventProbe &) = delete;

    int seen() const { return *m_seen; }

private:
    static QCoro::Task<> count(QPointer<support::EventSubscription<platform::IdentityEvent>> events,
                               std::shared_ptr<int> seen)
    {
        while (events) {
            const auto event = co_await events->next();
            if (!event)
                break;
            ++*seen;
        }
    }

    std::shared_ptr<support::EventSubscription<platform::IdentityEvent>> m_events;
    std::shared_ptr<int> m_seen = std::make_shared<int>(0);
};

}  // namespace tessaloom::testing
