#pragma once

#include "platform/identity/IdentityClient.h"
#include "support/Detached.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>

#include <functional>

namespace tessaloom::platform {

// What a service does with one identity event; awaited before the next event is taken.
using IdentityEventReaction = std::function<QCoro::Task<>(IdentityEvent)>;

namespace detail {
inline QCoro::Task<> takeIdentityEvents(std::shared_ptr<support::EventSubscription<IdentityEvent>> events,
                                        QPointer<QObject> owner, IdentityEventReaction react)
{
    while (true) {
        const auto event = co_await events->next();
        if (!event || !owner)
            break;
        co_await react(*event);
    }
}
}  // namespace detail

// The listener every service runs on the shared identity client's events, started here and left to
// run: it subscribes at once, takes the events one at a time in arrival order and awaits `react` for
// each, while `owner` lives and the stream goes on. A reaction that suspends must guard its owner
// afterwards. Without a client, or when a reaction throws, the listener says so under `category`,
// naming itself by `name`, and ends.
inline void startIdentityListener(QObject *owner, IdentityEventReaction react, const QLoggingCategory &category,
                                  const char *name)
{
    auto *client = IdentityClient::shared();
    if (!client) {
        qCWarning(category, "no identity client; the %s does not run", name);
        return;
    }
    support::runDetached(detail::takeIdentityEvents(client->identityEvents(), owner, std::move(react)), category, name);
}

}  // namespace tessaloom::platform
