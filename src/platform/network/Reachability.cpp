#include "platform/network/Reachability.h"

#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkInformation>

Q_LOGGING_CATEGORY(lcReachability, TESSALOOM_BUNDLE_ID ".Reachability")

namespace tessaloom::platform {

namespace {

// Qt's default loader tries only NetworkManager; the GLib backend also works without it (netlink).
QNetworkInformation *networkInformation()
{
    if (auto *info = QNetworkInformation::instance())
        return info;
    for (const auto name : {QStringView(u"networkmanager"), QStringView(u"glib")}) {
        if (QNetworkInformation::loadBackendByName(name))
            break;
    }
    auto *info = QNetworkInformation::instance();
    if (info && !info->supports(QNetworkInformation::Feature::Reachability))
        return nullptr;
    return info;
}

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
    auto *info = networkInformation();
    if (!info) {
        qCDebug(lcReachability, "no network information backend; treating the network as usable");
        stream->publish(true);
        return;
    }
    qCDebug(lcReachability, "watching the network through the %s backend", qUtf8Printable(info->backendName()));
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, info,
                     [weakStream](QNetworkInformation::Reachability reachability) {
                         if (auto stream = weakStream.lock())
                             stream->publish(isSatisfied(reachability));
                     });
    stream->publish(isSatisfied(info->reachability()));
}

}  // namespace

Reachability::Reachability()
    : m_stream(std::make_shared<support::EventStream<bool>>())
{}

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
