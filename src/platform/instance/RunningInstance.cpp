#include "platform/instance/RunningInstance.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessaloom::platform {

Q_LOGGING_CATEGORY(lcRunningInstance, TESSALOOM_BUNDLE_ID ".RunningInstance")

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 1000ms;
constexpr auto kReplyTimeout = 2000ms;
constexpr auto kIdleConnectionTimeout = 5000ms;
// A listener whose backlog is full refuses with EAGAIN until it accepts; try again this often.
constexpr auto kConnectRetry = 10ms;
constexpr auto kAcceptRetry = 1000ms;
constexpr int kBacklog = 50;
constexpr qsizetype kMaxRequest = 64;
const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kDone = QByteArrayLiteral("ok\n");

using support::errnoText;
using support::UniqueFd;

UniqueFd newSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// The socket's address, or none (logged) when the path cannot be one: sun_path is a fixed,
// NUL-terminated array.
std::optional<sockaddr_un> socketAddress(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty() || encoded.contains('\0') || encoded.size() >= qsizetype(sizeof address.sun_path)) {
        qCWarning(lcRunningInstance) << "instance socket path does not fit a local socket address:" << path;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return address;
}

enum class Connecting { Done, Later, Failed };

Connecting connectTo(int fd, const sockaddr_un &address)
{
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return Connecting::Done;
        switch (errno) {
        case EINTR:
            continue;
        case EISCONN:
            return Connecting::Done;
        case EAGAIN:
        case EINPROGRESS:
        case EALREADY:
            return Connecting::Later;
        default:
            return Connecting::Failed;
        }
    }
}

std::optional<ucred> peerCredentials(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials;
}

// Only a process of this user may ask for, or answer as, the running copy.
bool peerIsThisUser(int fd, pid_t *pid = nullptr)
{
    const auto credentials = peerCredentials(fd);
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

// Sends all of `data` or reports false; a peer that went away raises no SIGPIPE.
bool sendAll(int fd, const QByteArray &data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;  // a short line to a fresh socket never waits for room; anything else is a failure
    }
    return true;
}

// Reads what has arrived, keeping at most one byte more than a request may have. Returns false
// once the peer has closed its end or the socket failed.
bool readAvailable(int fd, QByteArray &buffer)
{
    char chunk[kMaxRequest + 1];
    while (buffer.size() <= kMaxRequest) {
        const ssize_t n = ::read(fd, chunk, size_t(kMaxRequest + 1 - buffer.size()));
        if (n > 0)
            buffer.append(chunk, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// What a peer's bytes so far amount to: only the first line counts, and it has at most kMaxRequest bytes.
enum class Line { Expected, Incomplete, Other };

Line lineIn(const QByteArray &buffer, const QByteArray &expected)
{
    if (buffer.startsWith(expected))
        return Line::Expected;
    if (buffer.contains('\n') || buffer.size() > kMaxRequest)
        return Line::Other;
    return Line::Incomplete;
}

// `co_await Readiness(fd, deadline)` suspends until the socket has bytes or an end to read, or the
// deadline passes; with no socket (-1) it waits for the deadline only. It resumes from the event
// loop in a later turn, never inside the notifier's callback: the coroutine may then close the
// socket and end.
class Readiness final {
public:
    Readiness(int fd, QDeadlineTimer deadline)
        : m_fd(fd)
        , m_deadline(deadline)
    {}

    bool await_ready() const noexcept { return m_deadline.hasExpired(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        // Queued calls die with their context, so none can reach a coroutine that has moved on.
        m_context = std::make_unique<QObject>();
        if (m_fd >= 0) {
            m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, m_context.get());
            QObject::connect(m_notifier, &QSocketNotifier::activated, m_context.get(), [this] { wake(); });
        }
        m_timer = new QTimer(m_context.get());
        m_timer->setSingleShot(true);
        QObject::connect(m_timer, &QTimer::timeout, m_context.get(), [this] { wake(); });
        m_timer->start(std::chrono::milliseconds(std::max<qint64>(m_deadline.remainingTime(), 0)));
    }
    void await_resume()
    {
        // Not deleted here: this may run inside a call queued on the context itself.
        if (m_context)
            m_context.release()->deleteLater();
    }

private:
    void wake()
    {
        if (m_woken)
            return;
        m_woken = true;
        // A disabled notifier stays quiet after the coroutine has closed the socket.
        if (m_notifier)
            m_notifier->setEnabled(false);
        m_timer->stop();
        QMetaObject::invokeMethod(
            m_context.get(), [this] { std::exchange(m_handle, {}).resume(); }, Qt::QueuedConnection);
    }

    int m_fd;
    QDeadlineTimer m_deadline;
    std::unique_ptr<QObject> m_context;  // while suspended
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_timer = nullptr;
    bool m_woken = false;
    std::coroutine_handle<> m_handle;
};

// One connection from another process, until it has asked for activation, said something else
// or stayed silent too long.
class PeerConnection final : public QObject {
public:
    PeerConnection(UniqueFd socket, InstanceServer *server)
        : QObject(server)
        , m_socket(std::move(socket))
        , m_notifier(m_socket.get(), QSocketNotifier::Read)
        , m_server(server)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &PeerConnection::readRequest);
        // A connection that says nothing useful in time is dropped; lookups connect and leave at once.
        m_idle.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, &PeerConnection::drop);
        m_idle.start(kIdleConnectionTimeout);
    }

private:
    void readRequest()
    {
        const bool open = readAvailable(m_socket.get(), m_request);
        switch (lineIn(m_request, kActivate)) {
        case Line::Expected: {
            sendAll(m_socket.get(), kDone);
            drop();
            Q_EMIT m_server->activationRequested();
            return;
        }
        case Line::Other:
            drop();
            return;
        case Line::Incomplete:
            if (!open)
                drop();
            return;
        }
    }

    void drop()
    {
        m_notifier.setEnabled(false);
        m_idle.stop();
        m_socket.reset();
        deleteLater();
    }

    UniqueFd m_socket;
    QSocketNotifier m_notifier;  // declared after m_socket: goes before the descriptor closes
    QTimer m_idle;
    InstanceServer *m_server;  // the parent
    QByteArray m_request;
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

// Runs before any window, so a short blocking wait is fine here.
std::optional<RunningApplication> runningInstanceAt(const QString &serverName)
{
    const auto address = socketAddress(serverName);
    if (!address)
        return std::nullopt;
    const UniqueFd socket = newSocket();
    if (!socket.isValid())
        return std::nullopt;
    const QDeadlineTimer deadline(kConnectTimeout);
    Connecting state;
    while ((state = connectTo(socket.get(), *address)) == Connecting::Later && !deadline.hasExpired())
        ::poll(nullptr, 0, int(std::min<qint64>(deadline.remainingTime(), kConnectRetry.count())));
    if (state != Connecting::Done)
        return std::nullopt;
    pid_t pid = 0;
    if (!peerIsThisUser(socket.get(), &pid) || pid == ::getpid())
        return std::nullopt;
    return RunningApplication{pid, serverName};
}

QCoro::Task<> activate(RunningApplication application)
{
    const auto address = socketAddress(application.serverName);
    if (!address)
        co_return;
    const UniqueFd socket = newSocket();
    const QDeadlineTimer connectDeadline(kConnectTimeout);
    Connecting state = Connecting::Failed;
    if (socket.isValid()) {
        while ((state = connectTo(socket.get(), *address)) == Connecting::Later && !connectDeadline.hasExpired())
            co_await Readiness(
                -1, QDeadlineTimer(std::min<qint64>(connectDeadline.remainingTime(), kConnectRetry.count())));
    }
    if (state != Connecting::Done) {
        qCDebug(lcRunningInstance) << "running copy went away before activation";
        co_return;
    }
    if (!peerIsThisUser(socket.get()))
        co_return;
    QByteArray reply;
    if (sendAll(socket.get(), kActivate)) {
        const QDeadlineTimer replyDeadline(kReplyTimeout);
        while (readAvailable(socket.get(), reply) && lineIn(reply, kDone) == Line::Incomplete
               && !replyDeadline.hasExpired())
            co_await Readiness(socket.get(), replyDeadline);
    }
    if (lineIn(reply, kDone) != Line::Expected)
        qCDebug(lcRunningInstance) << "running copy did not confirm activation";
}

InstanceServer::InstanceServer(QString serverName, QObject *parent)
    : QObject(parent)
    , m_serverName(std::move(serverName))
{}

InstanceServer::~InstanceServer()
{
    if (!m_listener.isValid())
        return;
    m_notifier.reset();
    m_listener.reset();
    ::unlink(QFile::encodeName(m_serverName).constData());
}

bool InstanceServer::listen()
{
    if (m_listener.isValid())
        return true;
    const auto address = socketAddress(m_serverName);
    if (!address)
        return false;
    // Only the holder of the single-instance lock gets here, so a socket left at this name is stale.
    ::unlink(address->sun_path);
    const auto cannotListen = [](int error) {
        qCWarning(lcRunningInstance) << "cannot listen for other copies:" << errnoText(error);
        return false;
    };
    UniqueFd socket = newSocket();
    if (!socket.isValid())
        return cannotListen(errno);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0)
        return cannotListen(errno);
    // Owner-only before listen: until then nobody can connect, so there is no moment it is open to others.
    if (::chmod(address->sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(socket.get(), kBacklog) != 0) {
        const int error = errno;
        ::unlink(address->sun_path);
        return cannotListen(error);
    }
    m_listener = std::move(socket);
    m_notifier = std::make_unique<QSocketNotifier>(m_listener.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &InstanceServer::acceptPending);
    return true;
}

void InstanceServer::acceptPending()
{
    for (;;) {
        UniqueFd peer(::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!peer.isValid()) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                qCWarning(lcRunningInstance) << "cannot accept another copy:" << errnoText(error);
                // Out of descriptors or memory, the connection stays queued and the notifier would
                // fire at once, for ever: look again in a while.
                m_notifier->setEnabled(false);
                QTimer::singleShot(kAcceptRetry, this, [this] {
                    if (m_notifier)
                        m_notifier->setEnabled(true);
                });
            }
            return;
        }
        if (peerIsThisUser(peer.get()))
            new PeerConnection(std::move(peer), this);
    }
}

}  // namespace tessaloom::platform
