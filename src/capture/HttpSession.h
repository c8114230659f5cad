#pragma once

#include "support/Expected.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace tessaloom::capture {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

enum class HttpRedirects { Never, SameOrigin };

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Idle time allowed before the request fails as timed out.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    HttpRedirects redirects = HttpRedirects::SameOrigin; // non-GET never follows
    qint64 maxResponseBytes = 1 << 20;                   // larger: HttpError::Kind::TooLarge
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
    QByteArray body;

    // The first header of that name, matched without regard to case; a null array when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
};

struct HttpError {
    enum class Kind {
        Network,   // the request got no complete answer: refused, unreachable, timed out, TLS, ...
        Cancelled, // the session shut down while the request waited
        NotHttp,   // an answer came back that is not an HTTP response
    };
    Kind kind = Kind::Network;
    int code = 0;        // Network: the QNetworkReply::NetworkError number
    QString description; // what went wrong, for logs and transient messages
};

using HttpResult = support::Expected<HttpResponse, HttpError>;

// The one HTTP session of the process. Owns a QNetworkAccessManager on a network thread of its own:
// cookies live in memory only, nothing is cached on disk, no connectivity wait (an offline request
// fails at once), redirects are followed only within the same origin so that credentials never
// travel to another host. Each request brings its own timeout.
class HttpSession final {
public:
    HttpSession();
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

// The process-wide session: built on first use from any thread, lives until the application
// object is destroyed (its network thread is stopped then).
HttpSession &sharedSession();

// `base` with `path` appended as path components ("api/tasks" adds two), whether or not the base
// ends in a slash or has a path of its own; characters a path segment may not hold are
// percent-encoded. Query and fragment of the base are kept.
QUrl appendingPathComponent(const QUrl &base, const QString &path);

// `base` with `segment` appended as exactly one path segment: a "/" in it is percent-encoded
// too (a task id, for example).
QUrl appendingPathSegment(const QUrl &base, const QString &segment);

}  // namespace tessaloom::capture
