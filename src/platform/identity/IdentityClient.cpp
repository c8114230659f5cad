#include "platform/identity/IdentityClient.h"

#include "platform/identity/SessionTokenCache.h"

#include <QMutex>
#include <QPointer>

namespace tessaloom::platform {
namespace {
// Transports read the token cache from their own threads; the client itself is main-thread only.
QMutex g_sharedMutex;
QPointer<IdentityClient> g_shared;
std::shared_ptr<const SessionTokenCache> g_sharedCache;
}  // namespace

IdentityClient *IdentityClient::shared()
{
    QMutexLocker lock(&g_sharedMutex);
    return g_shared.data();
}

void IdentityClient::setShared(IdentityClient *client)
{
    std::shared_ptr<const SessionTokenCache> cache = client ? client->tokenCache() : nullptr;
    QMutexLocker lock(&g_sharedMutex);
    g_shared = client;
    g_sharedCache = std::move(cache);
}

std::shared_ptr<const SessionTokenCache> IdentityClient::sharedTokenCache()
{
    QMutexLocker lock(&g_sharedMutex);
    return g_sharedCache;
}

std::optional<QString> IdentityClient::currentUserID(const IdentityClient *client)
{
    if (!client)
        return std::nullopt;
    if (const auto user = client->currentUser())
        return user->id;
    return std::nullopt;
}

}  // namespace tessaloom::platform
