#include "platform/instance/RunningInstance.h"

#include <QCoroLocalSocket>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace tessaloom::platform {

Q_LOGGING_CATEGORY(lcRunningInstance, TESSALOOM_BUNDLE_ID ".RunningInstance")

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 1000ms;
constexpr auto kReplyTimeout = 2000ms;
constexpr auto kIdleConnectionTimeout = 5000ms;
constexpr qint64 kMaxRequest = 64;
const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kDone = QByteArrayLiteral("ok\n");

std::optional<ucred> peerCredentials(const QLocalSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials;
}

// Only a process of this user may ask for, or answer as, the running copy.
bool peerIsThisUser(const QLocalSocket &socket, pid_t *pid = nullptr)
{
    const auto credentials = peerCredentials(socket);
    if (!credentials) {
        qCWarning(lcRunningInstance) << "instance socket peer unknown, ignored";
        return false;
    }
    if (credentials->uid != ::getuid()) {
        qCWarning(lcRunningInstance) << "instance socket peer belongs to user" << credentials->uid << ", ignored";
        return false;
    }
    if (pid)
        *pid = credentials->pid;
    return true;
}

}  // namespace

QString instanceServerName(const QString &bundleID)
{
    // The runtime folder is the user's own (0700); Qt makes a private one when the session has none.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QLatin1Char('/') + bundleID + QLatin1Char('.') + QString::number(::getuid())
           + QStringLiteral(".instance");
}

std::optional<RunningApplication> runningInstance(const QString &bundleID)
{
    return runningInstanceAt(instanceServerName(bundleID));
}

std::optional<RunningApplication> runningInstanceAt(const QString &serverName)
{
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(int(kConnectTimeout.count())))
        return std::nullopt;
    pid_t pid = 0;
    const bool trusted = peerIsThisUser(socket, &pid);
    socket.abort();
    if (!trusted || pid == ::getpid())
        return std::nullopt;
    return RunningApplication{pid, serverName};
}

QCoro::Task<> activate(RunningApplication application)
{
    try {
        QLocalSocket socket;
        auto io = qCoro(socket);
        if (!co_await io.connectToServer(application.serverName, QIODevice::ReadWrite, kConnectTimeout)) {
            qCDebug(lcRunningInstance) << "running copy went away before activation";
            co_return;
        }
        if (!peerIsThisUser(socket))
            co_return;
        socket.write(kActivate);
        const QByteArray reply = co_await io.readLine(kMaxRequest, kReplyTimeout);
        if (reply != kDone)
            qCDebug(lcRunningInstance) << "running copy did not confirm activation";
        socket.abort();
    } catch (const std::exception &e) {
        qCWarning(lcRunningInstance) << "activation failed:" << e.what();
    }
}

InstanceServer::InstanceServer(QString serverName, QObject *parent)
    : QObject(parent)
    , m_serverName(std::move(serverName))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &InstanceServer::acceptPending);
}

bool InstanceServer::listen()
{
    // Only the holder of the single-instance lock gets here, so a socket left at this name is stale.
    QLocalServer::removeServer(m_serverName);
    if (!m_server.listen(m_serverName)) {
        qCWarning(lcRunningInstance) << "cannot listen for other copies:" << m_server.errorString();
        return false;
    }
    return true;
}

void InstanceServer::acceptPending()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A connection that says nothing useful in time is dropped; lookups connect and leave at once.
        QTimer::singleShot(kIdleConnectionTimeout, socket, [socket] { socket->abort(); });
        QPointer<InstanceServer> self(this);
        connect(socket, &QLocalSocket::readyRead, socket, [self, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequest)
                    socket->abort();
                return;
            }
            const QByteArray request = socket->readLine(kMaxRequest + 1);
            if (request != kActivate) {
                socket->abort();
                return;
            }
            socket->write(kDone);
            socket->disconnectFromServer();
            if (self)
                Q_EMIT self->activationRequested();
        });
    }
}

}  // namespace tessaloom::platform
