#include "capture/HttpEngine.h"

#include "config/ServiceURL.h"
#include "support/DeleteLater.h"

#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>

#include <cerrno>
#include <coroutine>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The engine over libcurl. Every rule a request carries is kept by stopping the transfer: a cap
// refuses the data in the callback that delivers it, the deadline is curl's whole-transfer
// timeout, and either closes the connection at once, however fast the server writes.

namespace tessaloom::capture {
namespace {

// Every answer's header block; far more than any server of ours sends.
constexpr qint64 kMaxHeaderBytes = 64 * 1024;
// Redirects one request follows before it gives up.
constexpr int kMaxRedirects = 20;

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

int statusOf(CURL *easy)
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return int(status);
}

// One request on the wire and its answer: one easy handle, owned by the coroutine that waits for it.
struct Transfer {
    enum class Stop { None, HeadersTooLarge, BodyTooLarge, SuccessBodyUnread };

    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> requestHeaders;
    QByteArray requestBody;  // read by curl in place
    char errorText[CURL_ERROR_SIZE] = {};

    qint64 maxBodyBytes = 0;
    bool readsSuccessBody = true;

    HttpHeaders headers;
    QByteArray body;
    qint64 headerBytes = 0;
    qint64 droppedBytes = 0;
    bool headersComplete = false;
    Stop stop = Stop::None;

    std::optional<CURLcode> result;
    bool cancelled = false;
    std::coroutine_handle<> waiter;

    // Set while curl drives it: a transfer whose request is dropped unfinished leaves curl first.
    CURLM *multi = nullptr;
    std::unordered_set<Transfer *> *inFlight = nullptr;

    Transfer() = default;
    Q_DISABLE_COPY_MOVE(Transfer)
    ~Transfer()
    {
        if (inFlight && inFlight->erase(this))
            curl_multi_remove_handle(multi, easy.get());
    }

    // A 2xx whose body the caller never reads is an answer once its headers are in, however large
    // that body grows or however slowly it comes: both are the server's to choose. A connection
    // that breaks before the body it announced is a broken connection all the same.
    bool answeredWithUnreadBody(CURLcode code) const
    {
        return !readsSuccessBody && headersComplete && isSuccess(statusOf(easy.get()))
               && (stop == Stop::SuccessBodyUnread || code == CURLE_OPERATION_TIMEDOUT);
    }

    void finish(CURLcode code)
    {
        result = code;
        if (const auto handle = std::exchange(waiter, {}))
            handle.resume();  // may end the coroutine, and this transfer with it
    }
};

// `co_await Finished{transfer}` suspends until the engine finishes the transfer, and resumes inside
// that call: a stop must reach every waiting request before it returns.
struct Finished {
    Transfer &transfer;
    bool await_ready() const noexcept { return transfer.result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { transfer.waiter = handle; }
    void await_resume() const noexcept {}
};

size_t onHeader(char *data, size_t size, size_t count, void *userData)
{
    auto &transfer = *static_cast<Transfer *>(userData);
    const size_t length = size * count;
    transfer.headerBytes += qint64(length);
    if (transfer.headerBytes > kMaxHeaderBytes) {
        transfer.stop = Transfer::Stop::HeadersTooLarge;
        return 0;
    }
    QByteArrayView line(data, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new answer begins (after an interim 1xx): only its own headers count.
        transfer.headers.clear();
        transfer.headersComplete = false;
    } else if (line.isEmpty()) {
        transfer.headersComplete = true;
    } else if ((line.startsWith(' ') || line.startsWith('\t')) && !transfer.headers.isEmpty()) {
        // A folded line continues the value before it.
        transfer.headers.last().second += ' ' + line.trimmed().toByteArray();
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        transfer.headers.append(
            {line.first(colon).trimmed().toByteArray(), line.sliced(colon + 1).trimmed().toByteArray()});
    }
    return length;
}

size_t onBody(char *data, size_t size, size_t count, void *userData)
{
    auto &transfer = *static_cast<Transfer *>(userData);
    const size_t length = size * count;
    if (!transfer.readsSuccessBody && isSuccess(statusOf(transfer.easy.get()))) {
        transfer.droppedBytes += qint64(length);
        if (transfer.droppedBytes > transfer.maxBodyBytes) {
            transfer.stop = Transfer::Stop::SuccessBodyUnread;
            return 0;
        }
        return length;
    }
    if (transfer.body.size() + qint64(length) > transfer.maxBodyBytes) {
        transfer.stop = Transfer::Stop::BodyTooLarge;
        return 0;
    }
    transfer.body.append(data, qsizetype(length));
    return length;
}

bool isSecureOrLocal(const QUrl &url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && config::isLoopbackHost(url.host()));
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port(defaultPort) == b.port(defaultPort);
}

bool followsRedirects(const HttpRequest &request)
{
    return (request.method == "GET" || request.method == "HEAD") && request.redirects != HttpRedirects::Never;
}

bool isFollowedStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasLineBreakOrNul(QByteArrayView text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

HttpError httpError(HttpError::Kind kind, int code, QString description)
{
    return HttpError{kind, code, std::move(description)};
}

HttpError timedOut(int code)
{
    return httpError(HttpError::Kind::Timeout, code, QStringLiteral("The request timed out."));
}

HttpError notHttp(int code)
{
    return httpError(HttpError::Kind::NotHttp, code, QStringLiteral("The answer is not an HTTP response."));
}

HttpError headersTooLarge(int code)
{
    return httpError(
        HttpError::Kind::TooLarge, code,
        QStringLiteral("The answer's headers are larger than the limit of %1 bytes.").arg(kMaxHeaderBytes));
}

QString detailOf(const Transfer &transfer, CURLcode code)
{
    if (transfer.errorText[0] != '\0')
        return QString::fromUtf8(transfer.errorText);
    return QString::fromUtf8(curl_easy_strerror(code));
}

// What a finished transfer that did not end with an answer means to the caller.
HttpError failureOf(const Transfer &transfer, CURLcode code)
{
    using Kind = HttpError::Kind;
    switch (transfer.stop) {
    case Transfer::Stop::HeadersTooLarge:
        return headersTooLarge(code);
    case Transfer::Stop::BodyTooLarge:
        return httpError(Kind::TooLarge, code,
                         QStringLiteral("The answer is larger than the limit of %1 bytes.").arg(transfer.maxBodyBytes));
    case Transfer::Stop::SuccessBodyUnread:
    case Transfer::Stop::None:
        break;
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return timedOut(code);
    case CURLE_COULDNT_CONNECT: {
        long osError = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_OS_ERRNO, &osError);
        if (osError == ECONNREFUSED)
            return httpError(Kind::Refused, code, QStringLiteral("The server refused the connection."));
        [[fallthrough]];  // no route, no answer: as unreachable as an unknown host
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return httpError(Kind::Unreachable, code,
                         QStringLiteral("The server could not be reached: %1").arg(detailOf(transfer, code)));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return httpError(Kind::Tls, code,
                         QStringLiteral("No secure connection could be made: %1").arg(detailOf(transfer, code)));
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return httpError(Kind::ClosedEarly, code,
                         QStringLiteral("The connection closed before the whole answer came."));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return notHttp(code);
    case CURLE_OUT_OF_MEMORY:
        // curl's own cap on one header line: a status line or header that never ends.
        if (!transfer.headersComplete)
            return headersTooLarge(code);
        break;
    default:
        break;
    }
    return httpError(Kind::Other, code, detailOf(transfer, code));
}

class CurlHttpEngine final : public HttpEngine {
public:
    explicit CurlHttpEngine(CURLM *multi);
    ~CurlHttpEngine() override;
    Q_DISABLE_COPY_MOVE(CurlHttpEngine)

    QCoro::Task<HttpResult> perform(HttpRequest request) override;
    void stop() override;

private:
    struct Watch {
        support::LaterOwned<QSocketNotifier> read;
        support::LaterOwned<QSocketNotifier> write;
    };

    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *engine, void *socketData);
    static int onTimer(CURLM *multi, long timeoutMs, void *engine);

    std::optional<HttpError> start(Transfer &transfer, const HttpRequest &request, const QUrl &url,
                                   const HttpHeaders &headers, std::chrono::milliseconds remaining);
    void watch(curl_socket_t socket, int what);
    void forget(curl_socket_t socket);
    void enable(support::LaterOwned<QSocketNotifier> &notifier, curl_socket_t socket, QSocketNotifier::Type type,
                bool wanted);
    void drive(curl_socket_t socket, int events);
    void settleFinished();

    CURLM *m_multi;
    QTimer m_timer;
    std::unordered_map<curl_socket_t, Watch> m_sockets;
    std::unordered_set<Transfer *> m_inFlight;
    bool m_stopped = false;
};

CurlHttpEngine::CurlHttpEngine(CURLM *multi)
    : m_multi(multi)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { drive(CURL_SOCKET_TIMEOUT, 0); });
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlHttpEngine::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlHttpEngine::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

CurlHttpEngine::~CurlHttpEngine()
{
    stop();
    // Closes the pooled connections; curl may still tell about sockets meanwhile.
    curl_multi_cleanup(m_multi);
    while (!m_sockets.empty())
        forget(m_sockets.begin()->first);
}

void CurlHttpEngine::stop()
{
    m_stopped = true;
    const std::vector<Transfer *> inFlight(m_inFlight.begin(), m_inFlight.end());
    m_inFlight.clear();
    for (Transfer *transfer : inFlight)
        curl_multi_remove_handle(m_multi, transfer->easy.get());
    for (Transfer *transfer : inFlight) {
        transfer->cancelled = true;
        transfer->finish(CURLE_ABORTED_BY_CALLBACK);
    }
}

int CurlHttpEngine::onSocket(CURL *, curl_socket_t socket, int what, void *engine, void *)
{
    static_cast<CurlHttpEngine *>(engine)->watch(socket, what);
    return 0;
}

int CurlHttpEngine::onTimer(CURLM *, long timeoutMs, void *engine)
{
    // Never drive curl from inside its own callback: a due timeout runs in the next turn.
    QTimer &timer = static_cast<CurlHttpEngine *>(engine)->m_timer;
    if (timeoutMs < 0)
        timer.stop();
    else
        timer.start(std::chrono::milliseconds(timeoutMs));
    return 0;
}

void CurlHttpEngine::watch(curl_socket_t socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        forget(socket);
        return;
    }
    Watch &watch = m_sockets[socket];
    enable(watch.read, socket, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    enable(watch.write, socket, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

// Possibly from inside one of the socket's own notifiers: they are switched off now, so that a new
// socket under the same number is not taken for the old one, and deleted in a later turn.
void CurlHttpEngine::forget(curl_socket_t socket)
{
    const auto found = m_sockets.find(socket);
    if (found == m_sockets.end())
        return;
    for (QSocketNotifier *notifier : {found->second.read.get(), found->second.write.get()})
        if (notifier)
            notifier->setEnabled(false);
    m_sockets.erase(found);
}

void CurlHttpEngine::enable(support::LaterOwned<QSocketNotifier> &notifier, curl_socket_t socket,
                            QSocketNotifier::Type type, bool wanted)
{
    if (notifier) {
        notifier->setEnabled(wanted);
        return;
    }
    if (!wanted)
        return;
    notifier.reset(new QSocketNotifier(socket, type));
    const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    // In the timer's context: the connection ends with this engine, whenever the notifier goes.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &m_timer,
                     [this, socket, events] { drive(socket, events); });
}

void CurlHttpEngine::drive(curl_socket_t socket, int events)
{
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    settleFinished();
}

void CurlHttpEngine::settleFinished()
{
    std::vector<std::pair<Transfer *, CURLcode>> finished;
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finished.emplace_back(transfer, message->data.result);
    }
    // Out of curl's hands before any waiter runs on: a resumed request may start the next one.
    for (const auto &[transfer, code] : finished) {
        curl_multi_remove_handle(m_multi, transfer->easy.get());
        m_inFlight.erase(transfer);
    }
    for (const auto &[transfer, code] : finished)
        transfer->finish(code);
}

std::optional<HttpError> CurlHttpEngine::start(Transfer &transfer, const HttpRequest &request, const QUrl &url,
                                               const HttpHeaders &headers, std::chrono::milliseconds remaining)
{
    CURL *easy = curl_easy_init();
    if (!easy)
        return httpError(HttpError::Kind::Other, 0, QStringLiteral("No transfer could be started."));
    transfer.easy.reset(easy);
    transfer.maxBodyBytes = std::max<qint64>(request.maxResponseBytes, 0);
    transfer.readsSuccessBody = request.readsSuccessBody;

    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.toEncoded().constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, by the request's policy
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(remaining.count(), 1)));
    // The proxy variables are curl's to read, but this computer is never reached through one.
    if (config::isLoopbackHost(url.host()))
        curl_easy_setopt(easy, CURLOPT_PROXY, "");

    bool hasContentType = false;
    curl_slist *list = nullptr;
    const auto add = [&list](const QByteArray &line) {
        if (curl_slist *longer = curl_slist_append(list, line.constData()))
            list = longer;
    };
    for (const auto &[name, value] : headers) {
        hasContentType = hasContentType || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        // "Name;" is how curl sends a header with an empty value.
        add(value.isEmpty() ? name + ';' : name + ": " + value);
    }
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        transfer.requestBody = request.body;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer.requestBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.requestBody.constData());
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
        // The request goes as the caller made it: no form type of curl's, no wait for a 100 Continue.
        if (!hasContentType)
            add("Content-Type:");
        add("Expect:");
    }
    transfer.requestHeaders.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        return httpError(HttpError::Kind::Other, 0, QStringLiteral("No transfer could be started."));
    m_inFlight.insert(&transfer);
    transfer.multi = m_multi;
    transfer.inFlight = &m_inFlight;
    return std::nullopt;
}

QCoro::Task<HttpResult> CurlHttpEngine::perform(HttpRequest request)
{
    if (m_stopped)
        co_return support::unexpected(cancelledHttpError());
    for (const auto &[name, value] : std::as_const(request.headers))
        if (name.isEmpty() || hasLineBreakOrNul(name) || name.contains(':') || hasLineBreakOrNul(value))
            co_return support::unexpected(
                httpError(HttpError::Kind::NotAllowed, 0, QStringLiteral("A request header holds a line break.")));

    const Clock::time_point deadline = Clock::now() + request.timeout;
    QUrl url = request.url;
    HttpHeaders headers = request.headers;
    for (int redirects = 0;; ++redirects) {
        if (!url.isValid() || !isSecureOrLocal(url))
            co_return support::unexpected(httpError(
                HttpError::Kind::NotAllowed, 0,
                QStringLiteral("Only https is spoken, or plain http to this computer: %1").arg(url.toDisplayString())));
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            co_return support::unexpected(timedOut(0));

        Transfer transfer;
        if (auto failed = start(transfer, request, url, headers, remaining))
            co_return support::unexpected(std::move(*failed));
        Finished finished{transfer};
        co_await finished;
        if (transfer.cancelled || m_stopped)
            co_return support::unexpected(cancelledHttpError());

        const CURLcode code = *transfer.result;
        if (code != CURLE_OK && !transfer.answeredWithUnreadBody(code))
            co_return support::unexpected(failureOf(transfer, code));
        HttpResponse response;
        response.statusCode = statusOf(transfer.easy.get());
        if (response.statusCode < 100)
            co_return support::unexpected(notHttp(0));
        response.headers = std::move(transfer.headers);
        response.body = std::move(transfer.body);

        char *location = nullptr;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_REDIRECT_URL, &location);
        if (!followsRedirects(request) || !isFollowedStatus(response.statusCode) || !location)
            co_return response;
        const QUrl next = QUrl::fromEncoded(QByteArray(location), QUrl::StrictMode);
        const bool allowed = request.redirects == HttpRedirects::SameOrigin
                                 ? sameOrigin(url, next)
                                 : !(url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"));
        if (!allowed || redirects == kMaxRedirects)
            co_return support::unexpected(
                httpError(HttpError::Kind::RedirectRefused, 0,
                          QStringLiteral("The answer redirects to %1, which this request does not follow.")
                              .arg(next.toDisplayString())));
        // Credentials never travel to another origin.
        if (!sameOrigin(url, next))
            headers.removeIf([](const auto &header) {
                return header.first.compare("Authorization", Qt::CaseInsensitive) == 0
                       || header.first.compare("Cookie", Qt::CaseInsensitive) == 0;
            });
        url = next;
    }
}

}  // namespace

std::unique_ptr<HttpEngine> makeCurlHttpEngine()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
        return nullptr;
    CURLM *multi = curl_multi_init();
    if (!multi)
        return nullptr;
    return std::make_unique<CurlHttpEngine>(multi);
}

}  // namespace tessaloom::capture
