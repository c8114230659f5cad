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

}  // namespace tessaloom::platform
