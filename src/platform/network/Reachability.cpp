#include "platform/network/Reachability.h"

#include "platform/network/RouteTable.h"
#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkInformation>
#include <QSocketNotifier>

#include <cerrno>
#include <functional>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcReachability, TESSALOOM_BUNDLE_ID ".Reachability")

namespace tessaloom::platform {

namespace {

// NetworkManager when it runs; none otherwise (the routing table serves then).
QNetworkInformation *networkManager()
{
    if (auto *info = QNetworkInformation::instance())
        return info;
    if (!QNetworkInformation::loadBackendByName(u"networkmanager"))
        return nullptr;
    auto *info = QNetworkInformation::instance();
    if (info && !info->supports(QNetworkInformation::Feature::Reachability))
        return nullptr;
    return info;
}

// Without NetworkManager: the kernel's routing table, read from a netlink socket on the main thread
// as it changes. It stands in for Qt's GLib backend, which draws the same line but costs a thread
// and GIO's network monitor (about 1.6 MB resident).
class RouteWatcher final : public QObject {
public:
    using Handler = std::function<void(bool online)>;

    // None when the socket cannot be had.
    static RouteWatcher *start(Handler onChange, QObject *parent)
    {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return nullptr;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return nullptr;
        }
        auto *watcher = new RouteWatcher(fd, std::move(onChange), parent);
        if (!watcher->requestDump()) {
            delete watcher;
            return nullptr;
        }
        return watcher;
    }

    ~RouteWatcher() override { ::close(m_fd); }

private:
    RouteWatcher(int fd, Handler onChange, QObject *parent)
        : QObject(parent), m_fd(fd), m_onChange(std::move(onChange)), m_notifier(fd, QSocketNotifier::Read, this)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { read(); });
    }

    bool requestDump()
    {
        m_table.clear();
        struct {
            nlmsghdr header;
            rtmsg message;
        } request{};
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.header.nlmsg_type = RTM_GETROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++m_sequence;
        request.message.rtm_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(m_fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) >= 0;
    }

    void read()
    {
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_table.apply(buffer, std::size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == ENOBUFS && requestDump()) // notices were lost: read the table anew
                continue;
            break;
        }
        // Until the first dump is read through, the table is not the system's.
        if (!m_table.complete())
            return;
        const bool online = m_table.hasDefaultRoute();
        if (m_reported && online == m_online)
            return;
        m_reported = true;
        m_online = online;
        m_onChange(online);
    }

    const int m_fd;
    const Handler m_onChange;
    QSocketNotifier m_notifier;
    RouteTable m_table;
    quint32 m_sequence = 0;
    bool m_reported = false;
    bool m_online = false;
};

bool isSatisfied(QNetworkInformation::Reachability reachability)
{
    return reachability == QNetworkInformation::Reachability::Online;
}

// On the main thread: report the current state and then every change.
void watch(std::weak_ptr<support::EventStream<bool>> weakStream)
{
    auto stream = weakStream.lock();
    if (!stream)
        return;
    if (auto *info = networkManager()) {
        qCDebug(lcReachability, "watching the network through the %s backend", qUtf8Printable(info->backendName()));
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, info,
                         [weakStream](QNetworkInformation::Reachability reachability) {
                             if (auto stream = weakStream.lock())
                                 stream->publish(isSatisfied(reachability));
                         });
        stream->publish(isSatisfied(info->reachability()));
        return;
    }
    const auto publish = [weakStream](bool online) {
        if (auto stream = weakStream.lock())
            stream->publish(online);
    };
    if (RouteWatcher::start(publish, QCoreApplication::instance())) {
        qCDebug(lcReachability, "watching the network through the routing table");
        return;
    }
    qCDebug(lcReachability, "no network information backend; treating the network as usable");
    stream->publish(true);
}

}  // namespace

Reachability::Reachability() : m_stream(std::make_shared<support::EventStream<bool>>()) {}

Reachability::~Reachability() = default;

std::shared_ptr<support::EventSubscription<bool>> Reachability::updates()
{
    return m_stream->subscribe();
}

void Reachability::start()
{
    if (m_started)
        return;
    m_started = true;
    auto *app = QCoreApplication::instance();
    if (!app) {
        m_stream->publish(true);
        return;
    }
    std::weak_ptr<support::EventStream<bool>> weakStream = m_stream;
    support::postToThread(app->thread(), [weakStream] { watch(weakStream); });
}

}  // namespace tessaloom::platform
