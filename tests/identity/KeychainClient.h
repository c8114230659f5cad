#pragma once

#include "DevServerProcess.h"

#include "platform/identity/KeychainCredentialStore.h"
#include "platform/identity/LiveIdentityClient.h"

#include <memory>

namespace tessaloom::testing {

// A live identity client for the stand-in `server` that keeps its session in the Secret Service
// under `service`, as the application's client does.
inline std::unique_ptr<platform::LiveIdentityClient>
makeKeychainClient(const DevServerProcess &server, const QString &service,
                   std::chrono::milliseconds storeWait = platform::LiveIdentityClient::Config().storeWait)
{
    platform::LiveIdentityClient::Config config;
    config.serviceUrl = server.baseUrl().toString();
    config.publishableKey = DevServerProcess::publishableKey();
    config.options.keychainService = service;
    config.options.leastLogLevel = platform::IdentityClientOptions::LogLevel::None;
    config.store = std::make_unique<platform::KeychainCredentialStore>(service);
    config.storeWait = storeWait;
    return std::make_unique<platform::LiveIdentityClient>(std::move(config));
}

}  // namespace tessaloom::testing
