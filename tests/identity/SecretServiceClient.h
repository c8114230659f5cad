#pragma once

#include "DevServerProcess.h"

#include "platform/identity/LiveIdentityClient.h"
#include "platform/identity/SecretServiceCredentialStore.h"

#include <memory>

namespace tessaloom::testing {

// A live identity client for the stand-in `server` that keeps its session in the Secret Service of the
// session bus under `service`, as the application's client does.
inline std::unique_ptr<platform::LiveIdentityClient>
makeSecretServiceClient(const DevServerProcess &server, const QString &service,
                        std::chrono::milliseconds storeWait = platform::LiveIdentityClient::Config().storeWait)
{
    platform::LiveIdentityClient::Config config;
    config.serviceUrl = server.baseUrl().toString();
    config.publishableKey = DevServerProcess::publishableKey();
    config.options.keychainService = service;
    config.options.leastLogLevel = platform::IdentityClientOptions::LogLevel::None;
    config.store = std::make_unique<platform::SecretServiceCredentialStore>(service);
    config.storeWait = storeWait;
    return std::make_unique<platform::LiveIdentityClient>(std::move(config));
}

}  // namespace tessaloom::testing
