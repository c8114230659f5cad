/*
 * Starts a private dbus-daemon and, unless told not to, a gnome-keyring-daemon as child processes,
 * then drives the Secret Service with blocking D-Bus calls. The constructor runs start() and keeps
 * whatever text it returns as the error. start() writes a bus configuration, waits for the bus to
 * report its address, feeds the keyring its password on standard input, and polls until the
 * default collection reports unlocked. The named connection opened there is reused by the lock,
 * unlock and unlocked checks, so those need start() to have got that far. The destructor drops
 * that connection before it stops the processes.
 */
#include "PrivateSecretService.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace tessaloom::testing {

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kDefaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");
// The same password creates the login keyring in start() and unlocks it again in
// unlockDefaultCollection(), so the two must match.
constexpr char kPassword[] = "tessaloom-test";
// Each single wait gets the full timeout, but the address wait and the unlock polling share one
// deadline of this length, started before the bus is launched.
constexpr int kStartTimeoutMs = 20000;

}  // namespace

PrivateSecretService::PrivateSecretService(const QString &folder, Keyring keyring)
{
    m_error = start(folder, keyring);
}

PrivateSecretService::~PrivateSecretService()
{
    // The name is empty when start() failed or returned early with Keyring::None, since then no
    // connection was opened.
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    // The keyring first: it leaves on its own terms while its bus is still there.
    for (QProcess *process : {&m_keyring, &m_bus}) {
        // Each process gets a polite stop, then a kill after 5 s. The second wait reaps the killed
        // process.
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished(5000);
    }
}

// Both programs are looked up on PATH, even for a caller that will only use Keyring::None.
bool PrivateSecretService::programsFound()
{
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()
           && !QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty();
}

void PrivateSecretService::makeDefault() const
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}

QString PrivateSecretService::start(const QString &folder, Keyring keyring)
{
    const QDir home(folder);
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    // The runtime folder is made owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    if (!home.mkpath(QStringLiteral("data")) || !home.mkpath(QStringLiteral("config")) || !home.mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QStringLiteral("cannot prepare the folders in %1").arg(folder);
    // The bus listens on a Unix socket file named bus inside the given folder.
    const QString address = QStringLiteral("unix:path=") + home.filePath(QStringLiteral("bus"));
    // The session configuration without its service folders: nothing is started on demand.
    QFile config(home.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || config.write(
               QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>%1</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(address.toHtmlEscaped())
                   .toUtf8())
               < 0)
        return QStringLiteral("cannot write %1").arg(config.fileName());
    config.close();

    // Both daemons get this same environment, so the keyring finds the private bus and keeps its
    // files under the folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.remove(QStringLiteral("DISPLAY"));  // no prompts: the keyring is unlocked from the start
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));

    QDeadlineTimer deadline(kStartTimeoutMs);
    // A test that crashes takes its bus and keyring with it.
    const auto endWithTheTest = [] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); };
    // Both modifiers are set before either process starts. They run in the child between fork and
    // exec.
    m_bus.setChildProcessModifier(endWithTheTest);
    m_keyring.setChildProcessModifier(endWithTheTest);
    m_bus.setProcessEnvironment(env);
    m_bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --nofork keeps the daemon itself as the QProcess child, so state() and terminate() reach it.
    // --print-address=1 writes the address to standard output, which canReadLine() below reads.
    m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(kStartTimeoutMs))
        return QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString();
    // It prints its address once it listens.
    while (!m_bus.canReadLine()) {
        // The loop gives up if the daemon has already exited or the shared deadline has passed.
        if (m_bus.state() == QProcess::NotRunning || deadline.hasExpired())
            return QStringLiteral("dbus-daemon did not report its address");
        // The wait is done in slices of 1 ms to 1 s. For example, with 4200 ms left it waits 1000
        // ms, and with 350 ms left it waits 350 ms.
        m_bus.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(1000))));
    }
    // m_address is set only once the bus listens, so address() stays empty after an earlier
    // failure.
    m_address = address;
    // With Keyring::None this counts as success, with no D-Bus connection opened.
    if (keyring == Keyring::None)
        return {};

    m_keyring.setProcessEnvironment(env);
    m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Only the error channel is forwarded. The keyring's standard output is discarded.
    m_keyring.setStandardOutputFile(QProcess::nullDevice());
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock"),
                     QStringLiteral("--control-directory=") + runtime + QStringLiteral("/keyring")});
    if (!m_keyring.waitForStarted(kStartTimeoutMs))
        return QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring.errorString();
    // --unlock reads the login keyring's password from standard input: it is created with it, unlocked.
    // No event loop runs here to flush it: it must be out before the channel closes.
    m_keyring.write(kPassword);
    if (!m_keyring.waitForBytesWritten(kStartTimeoutMs))
        return QStringLiteral("gnome-keyring-daemon did not take its password: ") + m_keyring.errorString();
    // Closing the write channel gives the daemon end of file after the password.
    m_keyring.closeWriteChannel();

    // The name is derived from the address, so two instances in one process register distinct
    // connections with Qt.
    m_connectionName = QStringLiteral("private-secret-service-") + m_address;
    const QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!bus.isConnected())
        return QStringLiteral("cannot connect to the private bus: ") + bus.lastError().message();
    // The loop polls every 20 ms until the collection is unlocked, the keyring exits, or the
    // deadline shared with the bus wait runs out.
    while (!defaultCollectionUnlocked()) {
        if (m_keyring.state() == QProcess::NotRunning)
            return QStringLiteral("gnome-keyring-daemon stopped (exit code %1)").arg(m_keyring.exitCode());
        if (deadline.hasExpired())
            return QStringLiteral("the default collection was not unlocked in time");
        QThread::msleep(20);
    }
    return {};
}

QString PrivateSecretService::lockDefaultCollection() const
{
    QDBusMessage lock =
        QDBusMessage::createMethodCall(kSecrets, kServicePath, kServiceInterface, QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kDefaultCollection)});
    // This looks up by name the connection opened in start(). An empty string means the Lock call
    // returned a normal reply.
    const QDBusMessage reply = QDBusConnection(m_connectionName).call(lock, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorMessage();
}

QString PrivateSecretService::unlockDefaultCollection() const
{
    const QDBusConnection bus(m_connectionName);
    QDBusMessage open =
        QDBusMessage::createMethodCall(kSecrets, kServicePath, kServiceInterface, QStringLiteral("OpenSession"));
    // Uses the "plain" algorithm with an empty input, so the secret travels unencrypted within the
    // session.
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open, QDBus::Block, 5000);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
        return QStringLiteral("OpenSession: ") + opened.errorMessage();
    // The session path is the second output argument, after the algorithm's output variant.
    const auto session = opened.arguments().at(1).value<QDBusObjectPath>();
    QDBusArgument password;
    // This builds the Secret struct: the session, empty parameters (none are needed for plain),
    // the password bytes and the content type.
    password.beginStructure();
    password << session << QByteArray() << QByteArray(kPassword) << QStringLiteral("text/plain");
    password.endStructure();
    // gnome-keyring's own way to unlock with a known password, which needs no prompter.
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        kSecrets, kServicePath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    // This unlocks the login collection. The final check at the end reads the default alias path
    // to confirm that the default collection is now unlocked too.
    unlock << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")))
           << QVariant::fromValue(password);
    const QDBusMessage reply = bus.call(unlock, QDBus::Block, 5000);
    // The session is closed whatever the unlock answered, before the reply is examined.
    bus.call(QDBusMessage::createMethodCall(kSecrets, session.path(), QStringLiteral("org.freedesktop.Secret.Session"),
                                            QStringLiteral("Close")),
             QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return QStringLiteral("UnlockWithMasterPassword: ") + reply.errorMessage();
    return defaultCollectionUnlocked() ? QString() : QStringLiteral("the default collection is still locked");
}

bool PrivateSecretService::defaultCollectionUnlocked() const
{
    QDBusConnection bus(m_connectionName);
    // Before the daemon owns its name, any call to it would have the bus start a locked one.
    if (!bus.interface()->isServiceRegistered(kSecrets))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kSecrets, kDefaultCollection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    // Any error reply, or a reply with no arguments, counts as locked.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    // The Locked property arrives wrapped in a variant. Only a value of false counts as unlocked.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && !reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

}  // namespace tessaloom::testing
