#include "platform/instance/RunningInstance.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <coroutine>
#include <memory>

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

// `co_await SocketEvent(socket, deadline)` suspends until the socket changes state or has bytes to
// read, or the deadline passes. It resumes from the event loop, never inside the socket's signal:
// the coroutine may end there and destroy the socket.
class SocketEvent final {
public:
    SocketEvent(QLocalSocket &socket, QDeadlineTimer deadline)
        : m_socket(socket)
        , m_deadline(deadline)
    {}
    bool await_ready() const noexcept { return m_deadline.hasExpired(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        // Queued calls die with their context, so none can reach a coroutine that has moved on.
        m_context = std::make_unique<QObject>();
        QObject::connect(&m_socket, &QLocalSocket::stateChanged, m_context.get(), [this] { resume(); },
                         Qt::QueuedConnection);
        QObject::connect(&m_socket, &QLocalSocket::readyRead, m_context.get(), [this] { resume(); },
                         Qt::QueuedConnection);
        QTimer::singleShot(std::chrono::milliseconds(std::max<qint64>(m_deadline.remainingTime(), 0)), m_context.get(),
                           [this] { resume(); });
    }
    void await_resume() const noexcept {}

private:
    void resume()
    {
        if (!m_handle)
            return;
        m_context.reset();
        std::exchange(m_handle, {}).resume();
    }

    QLocalSocket &m_socket;
    QDeadlineTimer m_deadline;
    std::unique_ptr<QObject> m_context;  // while suspended
    std::coroutine_handle<> m_handle;
};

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
    QLocalSocket socket;
    const QDeadlineTimer connectDeadline(kConnectTimeout);
    socket.connectToServer(application.serverName, QIODevice::ReadWrite);
    while (socket.state() == QLocalSocket::ConnectingState && !connectDeadline.hasExpired())
        co_await SocketEvent(socket, connectDeadline);
    if (socket.state() != QLocalSocket::ConnectedState) {
        qCDebug(lcRunningInstance) << "running copy went away before activation";
        co_return;
    }
    if (!peerIsThisUser(socket))
        co_return;
    socket.write(kActivate);
    const QDeadlineTimer replyDeadline(kReplyTimeout);
    while (!socket.canReadLine() && socket.bytesAvailable() <= kMaxRequest
           && socket.state() == QLocalSocket::ConnectedState && !replyDeadline.hasExpired())
        co_await SocketEvent(socket, replyDeadline);
    if (socket.readLine(kMaxRequest + 1) != kDone)
        qCDebug(lcRunningInstance) << "running copy did not confirm activation";
    socket.abort();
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
