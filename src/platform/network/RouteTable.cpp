/*
 * Tracks whether the main routing table holds a usable default route, through a NETLINK_ROUTE
 * socket subscribed to route and link announcements. start() binds the socket, learns its port id
 * and requests a dump. readMessages drains the nonblocking socket and splits each read with
 * readRouteMessages into parts of the current dump and announcements. It counts default routes
 * until the dump ends and emits changed when the answer differs. An announcement during a dump
 * sets m_dumpAgain, so one dump runs at a time and the next starts when it ends.
 */
#include "platform/network/RouteTable.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcReachability)

namespace tessaloom::platform {

namespace {

bool isUsableDefaultRoute(const nlmsghdr *header)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
    const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6)
        return false;
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || (route->rtm_flags & RTNH_F_LINKDOWN))
        return false;
    // Tables above 255 are named only in the attribute.
    quint32 table = route->rtm_table;
    int left = int(RTM_PAYLOAD(header));
    // When an RTA_TABLE attribute is present it overrides rtm_table, and the last such attribute
    // wins.
    for (auto *attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(quint32))
            std::memcpy(&table, RTA_DATA(attribute), sizeof(quint32));
    }
    return table == RT_TABLE_MAIN;
}

}  // namespace

RouteMessages readRouteMessages(const QByteArray &buffer, quint32 portId, quint32 dumpSequence)
{
    RouteMessages result;
    int left = int(buffer.size());
    // NLMSG_OK stops the loop at a truncated header or a length running past the buffer.
    for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer.constData()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        // A reply to an earlier dump has an older sequence, so its routes count as an announcement
        // and lead to another dump.
        const bool ours = header->nlmsg_pid == portId && header->nlmsg_seq == dumpSequence;
        switch (header->nlmsg_type) {
        case NLMSG_DONE:
            result.dumpDone = result.dumpDone || ours;
            break;
        case NLMSG_ERROR:
            // An error code of 0 is an acknowledgement, not a failure.
            if (ours && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                result.dumpFailed = result.dumpFailed || static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error != 0;
            else if (ours)
                result.dumpFailed = true;
            break;
        case RTM_NEWROUTE:
            if (ours)
                result.defaultRoutes += isUsableDefaultRoute(header) ? 1 : 0;
            else
                result.tableChanged = true;
            break;
        case RTM_DELROUTE:
        case RTM_NEWLINK:
        case RTM_DELLINK:
            result.tableChanged = true;
            break;
        default:
            break;
        }
    }
    return result;
}

RouteTable::RouteTable(QObject *parent)
    : QObject(parent)
{}

RouteTable::~RouteTable() = default;

bool RouteTable::start()
{
    if (m_socket.isValid())
        return true;
    support::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket.isValid()) {
        qCWarning(lcReachability, "cannot open a routing socket: %s", qUtf8Printable(support::errnoText(errno)));
        return false;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Setting the groups before bind subscribes the socket to the kernel's announcements.
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
    socklen_t length = sizeof(address);
    // getsockname returns the port id the kernel assigned at bind, which readRouteMessages uses to
    // tell the dump's replies apart.
    if (::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        qCWarning(lcReachability, "cannot listen to the routing table: %s", qUtf8Printable(support::errnoText(errno)));
        return false;
    }
    m_socket = std::move(socket);
    m_portId = address.nl_pid;
    auto *notifier = new QSocketNotifier(m_socket.get(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &RouteTable::readMessages);
    return requestDump();
}

bool RouteTable::requestDump()
{
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Each dump gets a new sequence, so stale replies are never added to the count.
    request.header.nlmsg_seq = ++m_dumpSequence;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof(kernel))
        < 0) {
        qCWarning(lcReachability, "cannot ask for the routing table: %s", qUtf8Printable(support::errnoText(errno)));
        return false;
    }
    // The dump state is reset only once the request has been sent. A failed send leaves
    // m_dumpAgain set, so the next read tries again.
    m_dumpInFlight = true;
    m_dumpAgain = false;
    m_defaultRoutesInDump = 0;
    return true;
}

void RouteTable::readMessages()
{
    QByteArray buffer(32 * 1024, Qt::Uninitialized);
    bool changedSince = false;
    for (;;) {
        const ssize_t got = ::recv(m_socket.get(), buffer.data(), size_t(buffer.size()), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // The kernel dropped messages it had no room for, perhaps parts of the dump: start over.
            if (errno == ENOBUFS) {
                m_dumpInFlight = false;
                changedSince = true;
                continue;
            }
            break;  // EAGAIN: all read
        }
        // Only the bytes received are parsed.
        const auto messages = readRouteMessages(buffer.first(got), m_portId, m_dumpSequence);
        changedSince = changedSince || messages.tableChanged;
        // With no dump in flight, a read only gathers changes.
        if (!m_dumpInFlight)
            continue;
        m_defaultRoutesInDump += messages.defaultRoutes;
        if (messages.dumpFailed || messages.dumpDone) {
            m_dumpInFlight = false;
            // A table that cannot be read counts as usable, so that nothing waits on it; the
            // next announcement asks again.
            const bool usable = messages.dumpFailed ? m_hasDefaultRoute.value_or(true) : m_defaultRoutesInDump > 0;
            if (messages.dumpFailed)
                qCWarning(lcReachability, "the kernel did not list its routes");
            // The first completed dump always emits, since an empty optional differs from either
            // value.
            if (m_hasDefaultRoute != usable) {
                m_hasDefaultRoute = usable;
                Q_EMIT changed(usable);
            }
        }
    }
    // One dump at a time: a change announced meanwhile is read by the next one.
    m_dumpAgain = m_dumpAgain || changedSince;
    // If an announcement and the dump's end arrive in the same drain, a new dump is requested
    // here, and requestDump clears m_dumpAgain.
    if (!m_dumpInFlight && m_dumpAgain)
        requestDump();
}

}  // namespace tessaloom::platform
