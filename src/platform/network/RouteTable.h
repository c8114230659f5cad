#pragma once

#include "support/Posix.h"

#include <QByteArray>
#include <QObject>

#include <optional>

namespace tessaloom::platform {

// What one read from a routing socket said: the parts of our own dump of the routes, and whether
// the kernel announced a change.
struct RouteMessages {
    int defaultRoutes = 0;      // usable default routes among the dump's parts
    bool dumpDone = false;      // the dump's last part arrived
    bool dumpFailed = false;    // the kernel answered the dump with an error
    bool tableChanged = false;  // a route or link changed since
};

// Reads rtnetlink messages. A usable default route is a unicast route to 0/0 or ::/0 in the main
// table whose link is not down. Parts of the dump are those addressed to `portId` with
// `dumpSequence`; the rest are the kernel's announcements. A truncated or malformed message ends
// the reading of the buffer.
RouteMessages readRouteMessages(const QByteArray &buffer, quint32 portId, quint32 dumpSequence);

// Watches the routing table over a netlink socket, on the thread it lives on: whether a usable
// default route exists, IPv4 or IPv6, which is what "the network path is usable" means here (a
// packet for the server has somewhere to go). Each change the kernel announces leads to a fresh
// dump of the routes; `changed` fires when the answer differs from the last one.
class RouteTable final : public QObject {
    Q_OBJECT
public:
    explicit RouteTable(QObject *parent = nullptr);
    ~RouteTable() override;

    // Opens the socket and asks for the first dump. False when netlink cannot be used here.
    bool start();
    // None until the first dump has been read.
    std::optional<bool> hasDefaultRoute() const { return m_hasDefaultRoute; }

Q_SIGNALS:
    void changed(bool hasDefaultRoute);

private:
    void readMessages();
    bool requestDump();

    support::UniqueFd m_socket;
    quint32 m_portId = 0;
    quint32 m_dumpSequence = 0;
    bool m_dumpInFlight = false;
    bool m_dumpAgain = false;
    int m_defaultRoutesInDump = 0;
    std::optional<bool> m_hasDefaultRoute;
};

}  // namespace tessaloom::platform
