#include "capture/HttpSession.h"

#include "support/DeleteLater.h"
#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <coroutine>

namespace tessaloom::capture {

struct HttpSession::State {
    QThread thread;
    QObject *context = nullptr;                // lives on `thread`; parent of the manager
    QNetworkAccessManager *manager = nullptr;  // made on first use, on `thread`
    QSet<QNetworkReply *> inFlight;            // touched on `thread` only
    std::atomic<bool> stopped = false;
    QMutex shutdownMutex;
};

namespace {

HttpError cancelledError()
{
    return HttpError{HttpError::Kind::Cancelled, QNetworkReply::OperationCanceledError,
                     QStringLiteral("The request was cancelled.")};
}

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

QNetworkAccessManager *managerFor(HttpSession::State &state)
{
    if (!state.manager) {
        state.manager = new QNetworkAccessManager(state.context);
        // Each request sets its own policy; this only guards one that forgot to.
        state.manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        state.manager->setAutoDeleteReplies(false);
    }
    return state.manager;
}

constexpr qint64 kReadBufferBytes = 64 * 1024;

bool followsRedirects(const HttpRequest &request)
{
    return request.redirects == HttpRedirects::SameOrigin && (request.method == "GET" || request.method == "HEAD");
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
// signal. Shutdown aborts the replies in flight and then deletes them with their manager: only a
// resumption inside the abort reaches the waiting request before that.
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

// Runs on the network thread from start to end.
QCoro::Task<HttpResult> perform(std::shared_ptr<HttpSession::State> state, HttpRequest request)
{
    if (state->stopped)
        co_return support::unexpected(cancelledError());

    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                followsRedirects(request) ? QNetworkRequest::SameOriginRedirectPolicy
                                                          : QNetworkRequest::ManualRedirectPolicy);
    // Answers are small: ask for them as they are, so that the body limit counts what the server
    // sends and Qt's decompression (which crashed on a followed compressed redirect) stays out of
    // the path. A caller's own Accept-Encoding wins.
    networkRequest.setRawHeader("Accept-Encoding", "identity");
    for (const auto &[name, value] : std::as_const(request.headers))
        networkRequest.setRawHeader(name, value);

    auto transfer = std::make_shared<Transfer>();
    transfer->limit = std::max<qint64>(request.maxResponseBytes, 0);
    QNetworkReply *reply = managerFor(*state)->sendCustomRequest(networkRequest, request.method, request.body);
    const support::LaterOwned<QNetworkReply> owned(reply);
    // Bounds what Qt itself buffers for this reply: its HTTP thread hands over a piece at a time
    // and reads on once that has been taken.
    reply->setReadBufferSize(kReadBufferBytes);
    watch(reply, transfer, request.timeout);
    state->inFlight.insert(reply);
    if (!reply->isFinished())
        co_await ReplyFinished(reply);
    state->inFlight.remove(reply);

    if (state->stopped)
        co_return support::unexpected(cancelledError());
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

QCoro::Task<HttpResult> sendOnNetworkThread(std::shared_ptr<HttpSession::State> state, HttpRequest request)
{
    // Held as a ThreadRef: the caller's thread may be gone when the answer comes back.
    const support::ThreadRef caller = support::ThreadRef::current();
    if (state->stopped || !state->thread.isRunning())
        co_return support::unexpected(cancelledError());

    co_await support::resumeOn(&state->thread);
    HttpResult result = support::unexpected(cancelledError());
    try {
        result = co_await perform(state, std::move(request));
    } catch (const std::exception &error) {
        result = support::unexpected(
            HttpError{HttpError::Kind::Network, QNetworkReply::UnknownNetworkError, QString::fromUtf8(error.what())});
    }
    co_await support::resumeOn(caller);
    co_return result;
}

}  // namespace

QByteArray HttpResponse::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool HttpResponse::hasHeader(QByteArrayView name) const
{
    for (const auto &entry : headers)
        if (QByteArrayView(entry.first).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

HttpSession::HttpSession()
    : m_state(std::make_shared<State>())
{
    m_state->thread.setObjectName(QStringLiteral("HttpSession"));
    m_state->context = new QObject;
    m_state->context->moveToThread(&m_state->thread);
    m_state->thread.start();
}

HttpSession::~HttpSession()
{
    shutdown();
}

QCoro::Task<HttpResult> HttpSession::send(HttpRequest request) const
{
    return sendOnNetworkThread(m_state, std::move(request));
}

void HttpSession::shutdown()
{
    QMutexLocker lock(&m_state->shutdownMutex);
    if (m_state->stopped.exchange(true))
        return;
    Q_ASSERT(QThread::currentThread() != &m_state->thread);
    State *state = m_state.get();
    if (!state->thread.isRunning())
        return;
    QMetaObject::invokeMethod(
        state->context,
        [state] {
            // Each aborted reply finishes at once and its request answers Cancelled.
            const auto replies = state->inFlight.values();
            for (QNetworkReply *reply : replies)
                reply->abort();
            delete state->context;
            state->context = nullptr;
            state->manager = nullptr;
        },
        Qt::BlockingQueuedConnection);
    state->thread.quit();
    state->thread.wait();
}

HttpSession &sharedSession()
{
    // Never destroyed: its network thread is stopped when the application object goes away.
    static HttpSession *const session = [] {
        auto *created = new HttpSession;
        qAddPostRoutine([] { sharedSession().shutdown(); });
        return created;
    }();
    return *session;
}

namespace {

QString encodedSegment(const QString &segment)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QUrl appendingEncodedSegments(const QUrl &base, const QStringList &encodedSegments)
{
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path += encodedSegments.join(QLatin1Char('/'));
    QUrl url = base;
    url.setPath(path, QUrl::StrictMode);
    return url;
}

}  // namespace

QUrl appendingPathComponent(const QUrl &base, const QString &path)
{
    return appendingPathSegments(base, path.split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

QUrl appendingPathSegments(const QUrl &base, const QStringList &segments)
{
    QStringList encoded;
    encoded.reserve(segments.size());
    for (const QString &segment : segments)
        encoded << encodedSegment(segment);
    return appendingEncodedSegments(base, encoded);
}

}  // namespace tessaloom::capture
