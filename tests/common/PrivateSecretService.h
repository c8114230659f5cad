#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace tessaloom::testing {

// A session bus and a Secret Service of the test's own: dbus-daemon listening at `folder`/bus and
// gnome-keyring-daemon on it, both with `folder` as their home (data/, config/, runtime/ inside), so
// nothing reaches the tester's own keyring. The login keyring is created with a known password and
// unlocked, so no prompt is ever shown. The bus starts no service on demand: a name nobody owns is
// unknown at once, and only the keyring started here ever owns org.freedesktop.secrets.
// Constructed, the default collection exists and is unlocked (or isReady() is false and error() says
// why). With Keyring::None there is only the bus.
class PrivateSecretService final {
public:
    enum class Keyring { Started, None };

    explicit PrivateSecretService(const QString &folder, Keyring keyring = Keyring::Started);
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService &) = delete;
    PrivateSecretService &operator=(const PrivateSecretService &) = delete;

    // Whether dbus-daemon and gnome-keyring-daemon are installed.
    static bool programsFound();

    bool isReady() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString address() const { return m_address; }
    // Makes it this process's session bus (DBUS_SESSION_BUS_ADDRESS); call before the first connection.
    void makeDefault() const;
    // Locks the default collection, as the user's keyring is after a lock or a login without its
    // password; unlocks it again with its password, without a prompt. Each answers an error text or
    // an empty string.
    QString lockDefaultCollection() const;
    QString unlockDefaultCollection() const;

private:
    QString start(const QString &folder, Keyring keyring);
    bool defaultCollectionUnlocked() const;

    QString m_address;
    QString m_connectionName;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_error;
};

}  // namespace tessaloom::testing
