#include "capture/HttpEngine.h"

#include "support/DeleteLater.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <memory>

// The engine over QtNetwork. Built into libtessaloom_network.so, which exports only
// tessaloomCreateHttpEngine; tests link it into their executables instead.

namespace tessaloom::capture {
namespace {

// Errors that QNetworkReply reports for an HTTP status it received in full (4xx, 5xx): the answer
// is a response, not a failure to get one. No proxy is ever configured, so a 407 comes from the
// server itself.
bool isStatusError(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return error == QNetworkReply::NoError || (code >= 201 && code <= 299)
           || error == QNetworkReply::ProtocolInvalidOperationError || (code >= 401 && code <= 499)
           || error == QNetworkReply::ProxyAuthenticationRequiredError;
}

constexpr qint64 kReadBufferBytes = 64 * 1024;

QNetworkRequest::RedirectPolicy redirectPolicy(const HttpRequest &request)
{
    // A request that creates something must never be re-sent as another method by a redirect.
    if (request.method != "GET" && request.method != "HEAD")
        return QNetworkRequest::ManualRedirectPolicy;
    switch (request.redirects) {
    case HttpRedirects::Never:
        break;
    case HttpRedirects::SameOrigin:
        return QNetworkRequest::SameOriginRedirectPolicy;
    case HttpRedirects::NoLessSafe:
        return QNetworkRequest::NoLessSafeRedirectPolicy;
    }
    return QNetworkRequest::ManualRedirectPolicy;
}

// What the reply's signal handlers have seen of one transfer. Shared with them: an abort from a
// handler finishes the request inline, before the handler returns.
struct Transfer {
    QByteArray body;
    qint64 limit = 0;
    bool tooLarge = false;
    bool timedOut = false;
    bool redirected = false;

    // Takes what has arrived; false once the body is over the limit (nothing more is kept then).
    bool take(QNetworkReply *reply)
    {
        if (tooLarge)
            return false;
        if (!reply->isOpen())
            return true;  // finished or aborted: nothing more comes

        body += reply->readAll();
        if (body.size() <= limit)
            return true;
        tooLarge = true;
        body.clear();
        return false;
    }
};

// Reads the body as it arrives and aborts the reply once it is over the limit or the deadline has
// passed, so that neither memory nor the wait grows with what the server sends.
void watch(QNetworkReply *reply, const std::shared_ptr<Transfer> &transfer, std::chrono::milliseconds timeout)
{
    // A followed redirect's own body can reach the reply before the final answer's headers; the
    // answer's body starts after them.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [transfer] { transfer->redirected = true; });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, transfer] {
        if (transfer->redirected) {
            reply->readAll();
            transfer->body.clear();
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > transfer->limit) {
            transfer->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, transfer] {
        if (!transfer->take(reply))
            reply->abort();
    });
    // A child of the reply: it must not be destroyed inside its own timeout signal.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, transfer] {
        transfer->timedOut = true;
        reply->abort();
    });
    deadline->start(std::max(timeout, std::chrono::milliseconds(0)));
}

HttpError timedOutError()
{
    return HttpError{HttpError::Kind::Network, QNetworkReply::TimeoutError, QStringLiteral("The request timed out.")};
}

// `co_await ReplyFinished(reply)` suspends until the reply finishes and resumes inside its finished
// signal. Stopping aborts the replies in flight and the session then deletes them with the engine:
// only a resumption inside the abort reaches the waiting request before that.
class ReplyFinished final {
public:
    explicit ReplyFinished(QNetworkReply *reply)
        : m_reply(reply)
    {}
    bool await_ready() const noexcept { return m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_connection = QObject::connect(m_reply, &QNetworkReply::finished, m_reply, [this, handle] {
            QObject::disconnect(m_connection);
            handle.resume();  // may end the coroutine, and this awaiter with it
        });
    }
    void await_resume() const noexcept {}

private:
    QNetworkReply *m_reply;
    QMetaObject::Connection m_connection;
};

class NetworkHttpEngine final : public HttpEngine {
public:
    QCoro::Task<HttpResult> perform(HttpRequest request) override;

    void stop() override
    {
        m_stopped = true;
        // Each aborted reply finishes at once and its request answers Cancelled.
        const auto replies = m_inFlight.values();
        for (QNetworkReply *reply : replies)
            reply->abort();
    }

private:
    QNetworkAccessManager &manager()
    {
        if (!m_manager) {
            m_manager = std::make_unique<QNetworkAccessManager>();
            // Each request sets its own policy; this only guards one that forgot to.
            m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            m_manager->setAutoDeleteReplies(false);
        }
        return *m_manager;
    }

    std::unique_ptr<QNetworkAccessManager> m_manager;  // made on first use; its replies die with it
    QSet<QNetworkReply *> m_inFlight;
    bool m_stopped = false;
};

QCoro::Task<HttpResult> NetworkHttpEngine::perform(HttpRequest request)
{
    if (m_stopped)
        co_return support::unexpected(cancelledHttpError());

    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirectPolicy(request));
    // Answers are small: ask for them as they are, so that the body limit counts what the server
    // sends and Qt's decompression (which crashed on a followed compressed redirect) stays out of
    // the path. A caller's own Accept-Encoding wins.
    networkRequest.setRawHeader("Accept-Encoding", "identity");
    for (const auto &[name, value] : std::as_const(request.headers))
        networkRequest.setRawHeader(name, value);

    auto transfer = std::make_shared<Transfer>();
    transfer->limit = std::max<qint64>(request.maxResponseBytes, 0);
    QNetworkReply *reply = manager().sendCustomRequest(networkRequest, request.method, request.body);
    const support::LaterOwned<QNetworkReply> owned(reply);
    // Bounds what Qt itself buffers for this reply: its HTTP thread hands over a piece at a time
    // and reads on once that has been taken.
    reply->setReadBufferSize(kReadBufferBytes);
    watch(reply, transfer, request.timeout);
    m_inFlight.insert(reply);
    if (!reply->isFinished())
        co_await ReplyFinished(reply);
    m_inFlight.remove(reply);

    if (m_stopped)
        co_return support::unexpected(cancelledHttpError());
    if (!transfer->tooLarge && !transfer->timedOut)
        transfer->take(reply);
    if (transfer->tooLarge)
        co_return support::unexpected(
            HttpError{HttpError::Kind::TooLarge, 0,
                      QStringLiteral("The answer is larger than the limit of %1 bytes.").arg(transfer->limit)});
    if (transfer->timedOut)
        co_return support::unexpected(timedOutError());

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!isStatusError(error) || (error != QNetworkReply::NoError && !status.isValid())) {
        // Only the deadline and shutdown abort a reply, and both are handled above.
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            co_return support::unexpected(timedOutError());
        co_return support::unexpected(HttpError{HttpError::Kind::Network, int(error), reply->errorString()});
    }
    if (!status.isValid())
        co_return support::unexpected(
            HttpError{HttpError::Kind::NotHttp, 0, QStringLiteral("The answer is not an HTTP response.")});

    HttpResponse response;
    response.statusCode = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = std::move(transfer->body);
    // Qt sometimes finishes an answer whose connection closed early without an error: a body shorter
    // than it announced is a broken connection, not an answer.
    bool announced = false;
    const qint64 length = response.header("Content-Length").trimmed().toLongLong(&announced);
    if (announced && !response.hasHeader("Content-Encoding") && response.body.size() < length)
        co_return support::unexpected(HttpError{HttpError::Kind::Network, int(QNetworkReply::RemoteHostClosedError),
                                                QStringLiteral("The connection closed before the whole answer came.")});
    co_return response;
}


}  // namespace
}  // namespace tessaloom::capture

extern "C" Q_DECL_EXPORT tessaloom::capture::HttpEngine *tessaloomCreateHttpEngine()
{
    return new tessaloom::capture::NetworkHttpEngine;
}
