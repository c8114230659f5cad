#include "platform/identity/IdentityClient.h"

#include <QPointer>

namespace tessaloom::platform {
namespace {
QPointer<IdentityClient> g_shared;
}

IdentityClient *IdentityClient::shared()
{
    return g_shared.data();
}

void IdentityClient::setShared(IdentityClient *client)
{
    g_shared = client;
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
