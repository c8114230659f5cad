#include "common/RawServer.h"

#include <QFile>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaloom::testing {

namespace {

class SocketConnection final : public RawConnection {
public:
    SocketConnection(int fd, const std::atomic<bool> &stopping)
        : m_fd(fd)
        , m_stopping(stopping)
    {}

    // Reads the head and the announced body; false when the client went away first.
    bool readRequest()
    {
        char buffer[4096];
        qsizetype headEnd = -1;
        qsizetype wanted = -1;
        while (!m_stopping) {
            // The head is found once and lowercased, so the header matches in any case. wanted is
            // the head length plus Content-Length. For example, a 120-byte head with a length of
            // 30 gives 150. With no such header the body is taken as empty.
            if (headEnd < 0 && (headEnd = m_request.indexOf("\r\n\r\n")) >= 0) {
                headEnd += 4;
                wanted = headEnd;
                const QByteArray head = m_request.first(headEnd).toLower();
                if (const qsizetype at = head.indexOf("\ncontent-length:"); at >= 0)
                    wanted += head.mid(at + 16, head.indexOf('\r', at) - at - 16).trimmed().toLongLong();
            }
            if (headEnd >= 0 && m_request.size() >= wanted)
                return true;
            pollfd readable{m_fd, POLLIN, 0};
            // The poll times out after 100 ms so that the stopping flag is rechecked.
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero means the client closed the connection, and a negative value is an error.
            // Either one ends the read.
            if (got <= 0)
                return false;
            m_request.append(buffer, got);
        }
        return false;
    }

    QByteArray request() const override { return m_request; }

    bool write(QByteArrayView bytes) override
    {
        while (!bytes.isEmpty()) {
            if (m_stopping)
                return false;
            // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT
            // keeps each send short, so the stopping flag is rechecked between attempts.
            const ssize_t sent = ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                bytes = bytes.sliced(sent);
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // The client is not reading right now; a closed connection shows as an error.
                pollfd writable{m_fd, POLLOUT, 0};
                ::poll(&writable, 1, 50);
                continue;
            }
            // Any other error, or a send of zero bytes, is counted as the client having closed the
            // connection.
            m_closedByClient = true;
            return false;
        }
        return true;
    }

    bool closedByClient() const { return m_closedByClient; }

private:
    int m_fd;
    const std::atomic<bool> &m_stopping;
    QByteArray m_request;
    bool m_closedByClient = false;
};

}  // namespace

struct RawServer::Impl {
    Answer answer;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping = false;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;
    std::atomic<int> connections = 0;
    std::optional<Clock::time_point> lastClosed;

    void serve(int fd)
    {
        SocketConnection connection(fd, stopping);
        if (connection.readRequest()) {
            // The answer runs on this worker thread, possibly alongside other workers running the
            // same callback.
            answer(connection);
            if (connection.closedByClient()) {
                std::lock_guard lock(mutex);
                // The mutex is taken because lastClosedByClient() reads this value from another
                // thread.
                lastClosed = Clock::now();
            }
        }
        ::close(fd);
    }

    void acceptLoop()
    {
        while (!stopping) {
            pollfd readable{listener, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The count grows on accept, before any request is read, so it includes clients that
            // send nothing.
            ++connections;
            std::lock_guard lock(mutex);
            // Workers are neither detached nor joined here. The destructor joins them all.
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

RawServer::RawServer(Answer answer)
    : d(std::make_unique<Impl>())
{
    d->answer = std::move(answer);
    d->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port zero is left in the address, so the kernel picks a free port, and getsockname reads it
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (d->listener < 0 || ::bind(d->listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(d->listener, 16) != 0
        || ::getsockname(d->listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
    d->port = ntohs(address.sin_port);
    // The acceptor starts only after the listener and port are ready.
    d->acceptor = std::thread([this] { d->acceptLoop(); });
}

RawServer::~RawServer()
{
    d->stopping = true;
    // The acceptor is joined first so no worker can be added after the swap below.
    d->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(d->mutex);
        workers.swap(d->workers);
    }
    for (std::thread &worker : workers)
        worker.join();
    ::close(d->listener);
}

int RawServer::port() const
{
    return d->port;
}

QUrl RawServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(d->port).arg(path));
}

int RawServer::connections() const
{
    return d->connections;
}

std::optional<RawServer::Clock::time_point> RawServer::lastClosedByClient() const
{
    std::lock_guard lock(d->mutex);
    return d->lastClosed;
}

RawServer::Answer RawServer::endless(QByteArray head, QByteArray piece)
{
    return [head, piece](RawConnection &connection) {
        if (!connection.write(head))
            return;
        // Pieces are written until write() fails, that is, until the client closes the connection
        // or the server stops.
        while (connection.write(piece)) {}
    };
}

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

}  // namespace tessaloom::testing
