#pragma once

#include "platform/identity/IdentityClient.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>

#include <exception>
#include <functional>

namespace tessaloom::platform {

// What a service does with one identity event; awaited before the next event is taken.
using IdentityEventReaction = std::function<QCoro::Task<>(IdentityEvent)>;

namespace detail {
// Outside the coroutine: the logging macro's holder must not live in a frame in a header.
inline void warnListener(const QLoggingCategory &(*log)(), const QString &text)
{
    qCWarning(log).noquote() << text;
}
}  // namespace detail

// The loop every service runs on the shared identity client's events: subscribe, take the events one
// at a time in arrival order and await `react` for each, while `owner` lives and the stream goes on.
// A reaction that suspends must guard its own owner afterwards. Without a client, or when a reaction
// throws, the listener says so in `log`, naming itself by `name`, and ends.
inline QCoro::Task<> listenToIdentityEvents(QPointer<QObject> owner, IdentityEventReaction react,
                                            const QLoggingCategory &(*log)(), const char *name)
{
    auto *client = IdentityClient::shared();
    if (!client) {
        detail::warnListener(log, QStringLiteral("no identity client; the %1 does not run").arg(QLatin1String(name)));
        co_return;
    }
    const auto events = client->identityEvents();
    try {
        while (true) {
            const auto event = co_await events->next();
            if (!event || !owner)
                break;
            co_await react(*event);
        }
    } catch (const std::exception &e) {
        detail::warnListener(log, QStringLiteral("%1 stopped: %2").arg(QLatin1String(name), QString::fromUtf8(e.what())));
    } catch (...) {
        detail::warnListener(log, QStringLiteral("%1 stopped").arg(QLatin1String(name)));
    }
}

}  // namespace tessaloom::platform
