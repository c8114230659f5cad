#pragma once

#include "platform/identity/CredentialStore.h"

#include <QString>

namespace tessaloom::platform {

// The credential in the Secret Service through QtKeychain, under `service` and one fixed key.
// Each operation answers when the Secret Service does, which for a locked keyring may be whenever the
// user unlocks it; the identity client decides how long to wait. There is no plain-file fallback.
class KeychainCredentialStore final : public CredentialStore {
public:
    static constexpr const char *kKey = "identity-session";

    explicit KeychainCredentialStore(QString service);

    QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> read() override;
    QCoro::Task<support::Expected<support::Done, QString>> write(QByteArray data) override;
    QCoro::Task<support::Expected<support::Done, QString>> remove() override;

private:
    const QString m_service;
};

}  // namespace tessaloom::platform
