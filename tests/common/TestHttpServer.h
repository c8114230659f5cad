#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessaloom::testing {

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;    // without the query
    QByteArray target;  // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name, matched without regard to case; null when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// A body sent in chunks after the headers: `piece`, then a pause of `interval`, `pieces` times
// (-1: until the client closes the connection or the server stops).
struct StreamedBody {
    QByteArray piece;
    std::chrono::milliseconds interval{0};
    qint64 pieces = -1;
};

// What the server answers.
struct ScriptedResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray contentType = "application/json";
    std::chrono::milliseconds delay{0};  // the server waits this long before answering
    std::optional<StreamedBody> stream;  // replaces `body` when set

    static ScriptedResponse json(int status, QByteArray body) { return {status, {}, std::move(body)}; }
    static ScriptedResponse withStatus(int status) { return {status, {}, {}}; }
    static ScriptedResponse streamed(int status, StreamedBody stream)
    {
        ScriptedResponse response{status, {}, {}};
        response.stream = std::move(stream);
        return response;
    }
};

// An HTTP server inside the test process on 127.0.0.1 at a port the system chooses, answering on
// threads of its own. Each route (method and path) answers its queued responses first, in order,
// then its handler; a request no route knows gets 404. Every request is recorded.
// Scripting and reading the record are thread-safe.
// A connection a client keeps open delays destruction by up to a second: destroy the client's
// HttpSession first (declare it after the server) to close its connections.
class TestHttpServer final {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest &)>;

    TestHttpServer();   // listening when constructed
    ~TestHttpServer();  // stops and joins its threads
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    int port() const;
    QUrl baseUrl() const;  // "http://127.0.0.1:<port>"
    // baseUrl() with `path` as its path, e.g. url("/v1/") for a base with a path prefix.
    QUrl url(const QString &path) const;

    void setHandler(const QByteArray &method, const QByteArray &path, Handler handler);
    void setResponse(const QByteArray &method, const QByteArray &path, ScriptedResponse response);
    void enqueue(const QByteArray &method, const QByteArray &path, ScriptedResponse response);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray &method, const QByteArray &path) const;
    qsizetype requestCount() const;
    void clearRequests();
    // Streamed answers that ended because the client closed the connection before the end.
    int streamsCutByClient() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A port on 127.0.0.1 that refuses connections for as long as this lives: bound at a port the system
// chooses and never listening, so no other program can take it meanwhile.
class RefusingPort final {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace tessaloom::testing
