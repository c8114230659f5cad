/*
 * Keeps a mutex-guarded copy of the shared client's token cache and signed-in user id, so other
 * threads can read them without touching the main-thread client. setShared captures both values
 * and reconnects two signal handlers: one refreshes the id on each user change, the other clears
 * the id when the client is destroyed. shared() returns null once the QPointer sees that the
 * client is gone.
 */
#include "platform/identity/IdentityClient.h"

#include "platform/identity/SessionTokenCache.h"

#include <QMutex>
#include <QPointer>

namespace tessaloom::platform {
namespace {
// Transports read the token cache and the capture queue reads the user from their own threads;
// the client itself is main-thread only.
QMutex g_sharedMutex;
QPointer<IdentityClient> g_shared;
std::shared_ptr<const SessionTokenCache> g_sharedCache;
std::optional<QString> g_sharedUserID;
QMetaObject::Connection g_followUser;
QMetaObject::Connection g_followEnd;

// On the main thread, whenever the shared client announces a change of user.
void noteUser(const IdentityClient *client)
{
    std::optional<QString> id = IdentityClient::currentUserID(client);
    QMutexLocker lock(&g_sharedMutex);
    // A change announced by a client that has since been replaced must not overwrite the id of the
    // client now shared.
    if (g_shared == client)
        g_sharedUserID = std::move(id);
}
}  // namespace

IdentityClient *IdentityClient::shared()
{
    QMutexLocker lock(&g_sharedMutex);
    return g_shared.data();
}

void IdentityClient::setShared(IdentityClient *client)
{
    // Both values are read on the calling main thread before the lock is taken, since
    // currentUserID asks the client itself.
    std::shared_ptr<const SessionTokenCache> cache = client ? client->tokenCache() : nullptr;
    std::optional<QString> id = currentUserID(client);
    // Disconnecting first keeps a previously shared client from still updating or clearing the
    // shared id.
    QObject::disconnect(g_followUser);
    QObject::disconnect(g_followEnd);
    if (client) {
        g_followUser =
            QObject::connect(client, &IdentityClient::currentUserChanged, client, [client] { noteUser(client); });
        g_followEnd = QObject::connect(client, &QObject::destroyed, [] {
            QMutexLocker lock(&g_sharedMutex);
            g_sharedUserID.reset();
        });
    }
    QMutexLocker lock(&g_sharedMutex);
    g_shared = client;
    g_sharedCache = std::move(cache);
    g_sharedUserID = std::move(id);
}

std::shared_ptr<const SessionTokenCache> IdentityClient::sharedTokenCache()
{
    QMutexLocker lock(&g_sharedMutex);
    return g_sharedCache;
}

std::optional<QString> IdentityClient::sharedUserID()
{
    QMutexLocker lock(&g_sharedMutex);
    return g_sharedUserID;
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
