#pragma once

#include "platform/identity/CredentialStore.h"

#include <QString>

#include <chrono>

namespace tessaloom::platform {

// The credential in the Secret Service through QtKeychain, under `service` and one fixed key.
// QtKeychain does not find out whether a Secret Service daemon runs, so a job that reports an error or
// does not answer within `timeout` counts as an unusable store. There is no plain-file fallback.
class KeychainCredentialStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{4000};
    static constexpr const char *kKey = "identity-session";

    explicit KeychainCredentialStore(QString service, std::chrono::milliseconds timeout = kDefaultTimeout);

    QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> read() override;
    QCoro::Task<support::Expected<support::Done, QString>> write(QByteArray data) override;
    QCoro::Task<support::Expected<support::Done, QString>> remove() override;

private:
    const QString m_service;
    const std::chrono::milliseconds m_timeout;
};

}  // namespace tessaloom::platform
