#pragma once

#include "platform/identity/CredentialStore.h"

#include <QString>

namespace tessaloom::platform {

// The credential in the Secret Service (org.freedesktop.secrets), spoken to over D-Bus with QtDBus.
// An item has the attributes xdg:schema=org.qt.keychain, user=identity-session, server=<service> and
// type=base64, its secret is the base64 text of the data ("text/plain"): the shape earlier builds
// stored through libsecret, so a remembered sign-in survives the update.
// Each operation answers when the Secret Service does, which for a locked keyring may be whenever the
// user answers its prompt; the identity client decides how long to wait. No bus, or no Secret Service
// on it, is an error at once. There is no plain-file fallback.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    static constexpr const char *kKey = "identity-session";

    // `connectionName` names a QDBusConnection made elsewhere; empty means the session bus.
    explicit SecretServiceCredentialStore(QString service, QString connectionName = {});

    QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> read() override;
    QCoro::Task<support::Expected<support::Done, QString>> write(QByteArray data) override;
    QCoro::Task<support::Expected<support::Done, QString>> remove() override;

private:
    const QString m_service;
    const QString m_connectionName;
};

}  // namespace tessaloom::platform
