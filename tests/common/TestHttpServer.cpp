/*
 * Runs an httplib server on a thread of its own that records each request and answers it from
 * scripted routes keyed by method and path. Every request passes through Impl::handle, which
 * copies it into a RecordedRequest under the one mutex that also guards scripting and the record,
 * then takes the route's next queued response or else calls its handler unlocked, and falls back
 * to a JSON 404. Streamed answers go out through a chunked content provider that counts pieces and
 * adds one to streamsCut when an answer ends early while the server is not stopping. The
 * constructor binds, starts the accept thread and waits for it; the destructor sets stopping
 * before stop() so that shutdown is not counted as a cut.
 */
#include "common/TestHttpServer.h"

#include <httplib.h>

#include <QHash>

#include <atomic>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaloom::testing {

namespace {
// The size is passed explicitly, so embedded zero bytes are kept rather than ending the copy.
QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}
std::string text(const QByteArray &bytes)
{
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}
}  // namespace

// Scans the headers in the order received and returns the first match; hasHeader tells an absent
// header from one sent with an empty value.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

struct TestHttpServer::Impl {
    // A route answers from `queued` while it has entries and uses `handler` only once the queue is
    // empty.
    struct Route {
        std::deque<ScriptedResponse> queued;
        Handler handler;
    };

    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    // Keyed by the exact method and path bytes; the path is httplib's request path, so a query
    // never splits a route.
    std::map<std::pair<QByteArray, QByteArray>, Route> routes;
    QList<RecordedRequest> recorded;
    // Atomic because the provider's release callback bumps it on a server thread while tests read
    // it without the mutex.
    std::atomic<int> streamsCut = 0;
    // Read by both stream callbacks so that pieces stop on shutdown and a stream ended by the
    // destructor is not counted as cut by the client.
    std::atomic<bool> stopping = false;

    // StreamedBody is copied into the lambdas because `answer` is local to handle() and gone
    // before httplib calls the provider; `sent` is shared so the release callback sees how many
    // pieces went out.
    void stream(httplib::Response &response, const ScriptedResponse &answer)
    {
        const StreamedBody streamed = *answer.stream;
        const auto sent = std::make_shared<std::atomic<qint64>>(0);
        response.set_chunked_content_provider(
            text(answer.contentType),
            [this, streamed, sent](size_t, httplib::DataSink &sink) {
                // A finite stream ends cleanly once all pieces are out: with pieces = 3 the fourth
                // call sees sent = 3 and calls done(). With pieces = -1 this never holds.
                if (streamed.pieces >= 0 && *sent >= streamed.pieces) {
                    sink.done();
                    return true;
                }
                // Returning false aborts the answer, which happens when the client has closed
                // (write fails) or the server is stopping.
                if (stopping || !sink.write(streamed.piece.constData(), std::size_t(streamed.piece.size())))
                    return false;
                ++*sent;
                // The pause blocks this server thread between pieces; an interval of zero writes
                // back to back.
                if (streamed.interval.count() > 0)
                    std::this_thread::sleep_for(streamed.interval);
                return true;
            },
            // Called once the answer is over, however it ended.
            [this, streamed, sent](bool) {
                // Counts only early ends outside shutdown: pieces = 3 and sent = 1 when the client
                // closes counts one; an endless stream (-1) counts whenever it ends while not
                // stopping.
                if (!stopping && (streamed.pieces < 0 || *sent < streamed.pieces))
                    ++streamsCut;
            });
    }

    void handle(const httplib::Request &request, httplib::Response &response)
    {
        RecordedRequest record;
        record.method = bytes(request.method);
        record.path = bytes(request.path);
        record.target = bytes(request.target);
        for (const auto &[name, value] : request.headers)
            record.headers.append({bytes(name), bytes(value)});
        record.body = bytes(request.body);

        // The answer when no route matches, or when the route has neither queued responses nor a
        // handler.
        ScriptedResponse answer = ScriptedResponse::json(404, "{\"error\":\"no route\"}");
        {
            std::unique_lock lock(mutex);
            // Recording comes before route lookup and under the lock, so requests() shows the
            // request even while its handler runs or after it throws.
            recorded.append(record);
            auto it = routes.find({record.method, record.path});
            if (it != routes.end()) {
                Route &route = it->second;
                if (!route.queued.empty()) {
                    answer = std::move(route.queued.front());
                    route.queued.pop_front();
                } else if (route.handler) {
                    // A copy, so the handler stays alive if setHandler replaces the route's
                    // handler while the lock is released.
                    Handler handler = route.handler;
                    // The handler may script the server itself: call it unlocked.
                    lock.unlock();
                    // An exception from a test's handler becomes a 500 rather than escaping into
                    // httplib's thread.
                    try {
                        answer = handler(record);
                    } catch (...) {
                        answer = ScriptedResponse::json(500, "{\"error\":\"test handler threw\"}");
                    }
                }
            }
        }
        // The delay comes after recording, so a test can see the request while its answer is still
        // pending.
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        response.status = answer.status;
        for (const auto &[name, value] : std::as_const(answer.headers))
            response.set_header(text(name), text(value));
        // A stream takes precedence over `body`; with neither, only the status and headers are
        // sent.
        if (answer.stream)
            stream(response, answer);
        else if (!answer.body.isEmpty())
            response.set_content(text(answer.body), text(answer.contentType).c_str());
    }
};

TestHttpServer::TestHttpServer()
    : d(std::make_unique<Impl>())
{
    // A client that hangs up mid-answer must fail the server's write, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Captures the raw Impl pointer, which stays valid because the destructor joins the server
    // thread before `d` is freed.
    const auto handler = [impl = d.get()](const httplib::Request &request, httplib::Response &response) {
        impl->handle(request, response);
    };
    // The pattern ".*" matches any path, so one handler serves every path for these six methods
    // and handle() does the routing.
    d->server.Get(".*", handler);
    d->server.Post(".*", handler);
    d->server.Put(".*", handler);
    d->server.Patch(".*", handler);
    d->server.Delete(".*", handler);
    d->server.Options(".*", handler);
    d->server.set_tcp_nodelay(true);  // answers must not wait for the client's delayed ACK
    // Throwing here happens before the thread starts, so nothing is left to join.
    d->port = d->server.bind_to_any_port("127.0.0.1");
    if (d->port <= 0)
        throw std::runtime_error("TestHttpServer: cannot bind 127.0.0.1");
    // The socket listens from here on; connections wait in the backlog until the thread accepts.
    // Idle keep-alive connections hold a server thread until this passes (stop() does not end them).
    d->server.set_keep_alive_timeout(1);
    // listen_after_bind runs the accept loop on this thread until stop().
    d->thread = std::thread([impl = d.get()] { impl->server.listen_after_bind(); });
    // stop() does nothing before the accept loop runs: wait for it so that destruction never hangs.
    for (int i = 0; i < 5000 && !d->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    // Must precede stop(): stream callbacks read `stopping` to stop writing and to skip counting
    // the cut.
    d->stopping = true;
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

int TestHttpServer::port() const
{
    return d->port;
}

QUrl TestHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(d->port));
}

QUrl TestHttpServer::url(const QString &path) const
{
    QUrl result = baseUrl();
    result.setPath(path);
    return result;
}

// Creates the route if absent; replaces any earlier handler but keeps the route's queued
// responses.
void TestHttpServer::setHandler(const QByteArray &method, const QByteArray &path, Handler handler)
{
    std::lock_guard lock(d->mutex);
    d->routes[{method, path}].handler = std::move(handler);
}

// Wraps a copy of `response`, so the same answer is given to every request after the queue is
// drained.
void TestHttpServer::setResponse(const QByteArray &method, const QByteArray &path, ScriptedResponse response)
{
    setHandler(method, path, [response](const RecordedRequest &) { return response; });
}

// Each queued response answers exactly one request, first in first out, before the handler is
// consulted.
void TestHttpServer::enqueue(const QByteArray &method, const QByteArray &path, ScriptedResponse response)
{
    std::lock_guard lock(d->mutex);
    d->routes[{method, path}].queued.push_back(std::move(response));
}

// Returns a copy taken under the lock, so the caller can iterate while server threads keep
// recording.
QList<RecordedRequest> TestHttpServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->recorded;
}

// Method and path match byte for byte, unlike header names, which match without regard to case.
QList<RecordedRequest> TestHttpServer::requests(const QByteArray &method, const QByteArray &path) const
{
    std::lock_guard lock(d->mutex);
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : d->recorded)
        if (request.method == method && request.path == path)
            matching.append(request);
    return matching;
}

qsizetype TestHttpServer::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return d->recorded.size();
}

int TestHttpServer::streamsCutByClient() const
{
    return d->streamsCut;
}

// Clears only the record; routes, handlers and queued responses stay.
void TestHttpServer::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->recorded.clear();
}

// Port 0 lets the kernel choose; getsockname reads the chosen port back. The socket never listens,
// so connections to it are refused.
RefusingPort::RefusingPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
    // m_port stays 0 if socket, bind or getsockname failed.
    if (m_port == 0)
        throw std::runtime_error("RefusingPort: cannot bind 127.0.0.1");
}

RefusingPort::~RefusingPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

}  // namespace tessaloom::testing
