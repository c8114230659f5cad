// The identity client's HTTP requests and the texts of their failures.
#include "platform/identity/IdentityServiceUrl.h"
#include "platform/identity/LiveIdentityClient.h"

#include "capture/HttpSession.h"

namespace tessaloom::platform {
namespace {

// Every answer of the protocol is a small JSON object.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;

// Rejects any character below 0x20 (control characters such as CR and LF) or from 0x7f up (DEL and
// everything outside ASCII), so a value that passes fits a header line and converts to Latin-1
// unchanged; an empty string passes, so callers test emptiness themselves.
bool isHeaderSafe(const QString &value)
{
    for (QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return false;
    return true;
}

// What the person signing in reads when the service could not be asked: one plain sentence instead
// of the transport's wording.
QString plainNetworkMessage(capture::HttpError::Kind kind)
{
    using Kind = capture::HttpError::Kind;
    // Only timeouts, TLS failures and early closes get their own sentence; every other kind falls
    // to the default "could not be reached" text.
    switch (kind) {
    case Kind::Timeout:
        return QStringLiteral("The sign-in service did not answer in time. Check your connection and try again.");
    case Kind::Tls:
        return QStringLiteral("A secure connection to the sign-in service could not be made. Check your connection "
                              "and try again.");
    case Kind::ClosedEarly:
        return QStringLiteral("The connection to the sign-in service was interrupted. Try again.");
    default:
        return QStringLiteral("The sign-in service could not be reached. Check your connection and try again.");
    }
}

// The transport's numeric code is kept in networkCode for the program, while the message is the
// plain sentence; the transport's own description reaches only the debug log in send.
IdentityError networkError(const capture::HttpError &error)
{
    IdentityError failure;
    failure.kind = IdentityError::Kind::Network;
    failure.networkCode = error.code;
    failure.message = plainNetworkMessage(error.kind);
    return failure;
}

}  // namespace

// Used both for problems found before any request (no base URL, no key, unknown sign-in) and for
// answers that are not a success, such as 5xx or redirects.
IdentityError LiveIdentityClient::clientError(QString message)
{
    IdentityError error;
    error.kind = IdentityError::Kind::Client;
    error.message = std::move(message);
    return error;
}

IdentityError LiveIdentityClient::cancelledError()
{
    IdentityError error;
    error.kind = IdentityError::Kind::Cancelled;
    error.message = QStringLiteral("The request was cancelled.");
    return error;
}

IdentityError LiveIdentityClient::malformedAnswer(const QString &detail)
{
    return clientError(QStringLiteral("The identity service sent an answer this app cannot read (%1).").arg(detail));
}

// For example ("sess_1", "tokens") gives v1/sessions/sess_1/tokens; an empty action gives
// v1/sessions/sess_1, the path the DELETE in endAtService uses.
QStringList LiveIdentityClient::sessionPath(const QString &id, const QString &action)
{
    QStringList path{QStringLiteral("v1"), QStringLiteral("sessions"), id};
    if (!action.isEmpty())
        path << action;
    return path;
}

QCoro::Task<IdentityResult<LiveIdentityClient::HttpAnswer>> LiveIdentityClient::send(QByteArray method,
                                                                                     QStringList path,
                                                                                     std::optional<QByteArray> body,
                                                                                     std::optional<QString> bearer)
{
    // The base URL was checked once, when it was stored; its error text becomes the message of
    // every request.
    if (!m_baseUrl)
        co_return support::unexpected(clientError(m_baseUrl.error()));
    // A missing or unusable key fails here, before anything goes over the network.
    if (m_publishableKey.isEmpty() || !isHeaderSafe(m_publishableKey))
        co_return support::unexpected(clientError(
            QStringLiteral("No usable publishable key is configured. Set IDENTITY_PUBLISHABLE_KEY (or the built-in "
                           "IdentityPublishableKey).")));

    capture::HttpRequest request;
    request.method = std::move(method);
    request.url = capture::appendingPathSegments(*m_baseUrl, path);
    request.headers = {{"Accept", "application/json"}, {"Identity-Publishable-Key", m_publishableKey.toLatin1()}};
    // Content-Type is added whenever a body is given, even an empty one: the token request passes
    // an empty QByteArray and so still sends it.
    if (body) {
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        request.body = std::move(*body);
    }
    if (bearer)
        request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + bearer->toLatin1()));
    request.timeout = m_requestTimeout;
    // A redirect is an answer this protocol never gives; the bearer secret goes nowhere else.
    request.redirects = capture::HttpRedirects::Never;
    // A larger answer comes back as a TooLarge error, which is reported below as an unreadable
    // answer rather than a network failure.
    request.maxResponseBytes = kMaxAnswerBytes;

    QPointer<LiveIdentityClient> self(this);
    const capture::HttpResult result = co_await capture::sharedSession().send(std::move(request));
    // The client may have been destroyed while the request ran; then no member is touched and the
    // result is a cancellation.
    if (!self)
        co_return support::unexpected(cancelledError());
    // Cancelled is checked first, then TooLarge and NotHttp (an answer came but was unusable);
    // every other transport failure becomes a Network error with a plain message.
    if (!result) {
        const capture::HttpError &error = result.error();
        if (logs(IdentityClientOptions::LogLevel::Debug))
            qCDebug(lcIdentityClient).noquote() << "request failed:" << error.description;
        if (error.kind == capture::HttpError::Kind::Cancelled)
            co_return support::unexpected(cancelledError());
        // An answer came, but not one of this protocol's small JSON objects.
        if (error.kind == capture::HttpError::Kind::TooLarge || error.kind == capture::HttpError::Kind::NotHttp)
            co_return support::unexpected(malformedAnswer(error.description));
        co_return support::unexpected(networkError(error));
    }
    // Every HTTP status ends up here, 4xx and 5xx included; successBody decides what counts as
    // success.
    co_return HttpAnswer{result->statusCode, result->body};
}

// Examples: 204 gives its possibly empty body; 404 or 503 with a readable error body gives the
// service's own error; 503 without one gives "unavailable"; 302 gives the redirect text; 404
// without a readable error, or any 1xx, gives the generic text.
IdentityResult<QByteArray> LiveIdentityClient::successBody(const IdentityResult<HttpAnswer> &answer)
{
    if (!answer)
        return support::unexpected(answer.error());
    const int status = answer->status;
    if (status >= 200 && status <= 299)
        return answer->body;
    // The service's error body is tried for every status from 400 up, 5xx included, before the
    // generic 5xx text is used.
    if (status >= 400) {
        if (auto error = identity_protocol::parseErrorBody(answer->body))
            return support::unexpected(*error);
    }
    if (status >= 500)
        return support::unexpected(
            clientError(QStringLiteral("The identity service is unavailable (HTTP %1). Try again later.").arg(status)));
    if (status >= 300 && status <= 399)
        return support::unexpected(clientError(
            QStringLiteral("The identity service answered with a redirect (HTTP %1), which this app does not follow.")
                .arg(status)));
    return support::unexpected(
        clientError(QStringLiteral("The identity service answered HTTP %1 without a readable error.").arg(status)));
}

}  // namespace tessaloom::platform
