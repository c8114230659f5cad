#pragma once

#include "support/Expected.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace tessaloom::capture {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

enum class HttpRedirects {
    Never,       // a 3xx is the answer
    SameOrigin,  // GET and HEAD follow redirects within the origin; other methods never follow
    NoLessSafe,  // GET and HEAD follow redirects to any origin, but never from https to http; for
                 // requests that carry no credentials
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Bounds the whole request: connecting, the headers and the last byte of the body.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // A request that creates something must never be re-sent as another method by a redirect,
    // so only GET and HEAD ever follow one.
    HttpRedirects redirects = HttpRedirects::SameOrigin;
    // A larger body stops the transfer as it arrives (HttpError::Kind::TooLarge).
    qint64 maxResponseBytes = 1 << 20;
    // False when the caller never reads the body of a 2xx answer: that body is dropped as it arrives
    // and the answer stands however large it grows (the transfer stops at maxResponseBytes) or
    // however slowly it comes (still coming at the deadline). A connection that breaks before the
    // announced body ends is still a failure (ClosedEarly).
    bool readsSuccessBody = true;
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
    QByteArray body;

    // The first header of that name, matched without regard to case; a null array when absent.
    QByteArray header(QByteArrayView name) const
    {
        for (const auto &[key, value] : headers)
            if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    bool hasHeader(QByteArrayView name) const
    {
        for (const auto &entry : headers)
            if (QByteArrayView(entry.first).compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

struct HttpError {
    enum class Kind {
        Timeout,          // the request's deadline passed before the whole answer came
        Refused,          // the host refused the connection
        Unreachable,      // the host is unknown or no route leads to it (offline, for one)
        Tls,              // no secure connection: the handshake failed or the certificate is not trusted
        ClosedEarly,      // the connection ended before the whole answer came
        TooLarge,         // the headers or the body outgrew their cap; the transfer was stopped
        NotHttp,          // what came back is not an HTTP response
        RedirectRefused,  // a redirect this request may not follow (another origin, https to http, too many)
        NotAllowed,       // a URL the session does not speak to: not https, or plain http to another computer
        Cancelled,        // the session shut down while the request waited
        Other,            // any other failure to get an answer
    };
    Kind kind = Kind::Other;
    int code = 0;         // the engine's own number for the failure (libcurl's), 0 where it has none
    QString description;  // what went wrong, for logs and transient messages
};

using HttpResult = support::Expected<HttpResponse, HttpError>;

class HttpEngine;
// Makes the engine of a session; called once, on the session's network thread.
using HttpEngineFactory = std::function<std::unique_ptr<HttpEngine>()>;

// The one HTTP session of the process. Owns a network thread and the engine that performs requests
// there (HttpEngine.h): no cookies are kept, nothing is cached, answers come as they were sent
// (no compression), no connectivity wait (an offline request fails at once), https only but for
// plain http to this computer. Redirects are followed only by GET and HEAD, and only within the same origin
// unless a request without credentials asks for more (HttpRedirects), so that credentials never
// travel to another host and a POST is never turned into a GET. Each request brings its own
// deadline and body limit.
class HttpSession final {
public:
    explicit HttpSession(HttpEngineFactory makeEngine);
    ~HttpSession();
    Q_DISABLE_COPY_MOVE(HttpSession)

    // Performs one request. Callable from any thread that runs a Qt event loop, concurrently;
    // the caller resumes on its own thread. Never throws: failures are HttpError values.
    QCoro::Task<HttpResult> send(HttpRequest request) const;

    // Aborts what is in flight (those requests answer Cancelled), stops the network thread;
    // later sends answer Cancelled at once. Not callable from the network thread.
    void shutdown();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The process-wide session over libcurl (makeCurlHttpEngine): built on first use from any thread,
// lives until the application object is destroyed (its network thread is stopped then).
HttpSession &sharedSession();

// The one URL joiner of the process, for server paths, identity service paths and task pages.
// `base` with `path` appended as path components ("api/tasks" adds two), whether or not the base
// ends in a slash or has a path of its own; characters a path segment may not hold are
// percent-encoded. Query and fragment of the base are kept.
QUrl appendingPathComponent(const QUrl &base, const QString &path);

// `base` with each of `segments` appended as exactly one path segment: a "/" in one is
// percent-encoded too (a task id, for example).
QUrl appendingPathSegments(const QUrl &base, const QStringList &segments);

}  // namespace tessaloom::capture
