// The identity client's HTTP requests and the texts of their failures.
#include "platform/identity/IdentityServiceUrl.h"
#include "platform/identity/LiveIdentityClient.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tessaloom::platform {
namespace {

struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

bool isHeaderSafe(const QString &value)
{
    for (QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return false;
    return true;
}

// Transport-level failures: the request never got an HTTP answer (or lost it half-way).
bool isTransportError(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return code >= 1 && code <= 199;
}

// When the server closes the connection right after the headers, Qt may finish the reply without an
// error and with part of the body; a body shorter than announced is a dropped connection all the same.
// (A compressed body is announced by its compressed length, so it is not compared.)
bool isCutOff(const QNetworkReply &reply, const QByteArray &body)
{
    const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
    return announced.isValid() && !reply.hasRawHeader("Content-Encoding") && body.size() < announced.toLongLong();
}

// What the person signing in reads when the service could not be asked: one plain sentence instead
// of the transport's wording.
QString plainNetworkMessage(int networkCode)
{
    switch (QNetworkReply::NetworkError(networkCode)) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The sign-in service did not answer in time. Check your connection and try again.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the sign-in service could not be made. Check your connection "
                              "and try again.");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The connection to the sign-in service was interrupted. Try again.");
    default:
        return QStringLiteral("The sign-in service could not be reached. Check your connection and try again.");
    }
}

IdentityError networkError(int networkCode)
{
    IdentityError failure;
    failure.kind = IdentityError::Kind::Network;
    failure.networkCode = networkCode;
    failure.message = plainNetworkMessage(networkCode);
    return failure;
}

}  // namespace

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

QStringList LiveIdentityClient::sessionPath(const QString &id, const QString &action)
{
    QStringList path{QStringLiteral("v1"), QStringLiteral("sessions"), id};
    if (!action.isEmpty())
        path << action;
    return path;
}

QCoro::Task<IdentityResult<LiveIdentityClient::HttpAnswer>> LiveIdentityClient::send(
    QByteArray method, QStringList path, std::optional<QByteArray> body, std::optional<QString> bearer)
{
    if (!m_baseUrl)
        co_return support::unexpected(clientError(m_baseUrl.error()));
    if (m_publishableKey.isEmpty() || !isHeaderSafe(m_publishableKey))
        co_return support::unexpected(clientError(
            QStringLiteral("No usable publishable key is configured. Set IDENTITY_PUBLISHABLE_KEY (or the built-in "
                           "IdentityPublishableKey).")));

    QNetworkRequest request(appendPathSegments(*m_baseUrl, path));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Identity-Publishable-Key", m_publishableKey.toLatin1());
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (bearer)
        request.setRawHeader("Authorization", "Bearer " + bearer->toLatin1());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(int(m_requestTimeout.count()));

    QPointer<LiveIdentityClient> self(this);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        body ? m_network->sendCustomRequest(request, method, *body) : m_network->sendCustomRequest(request, method));
    co_await reply.get();
    if (!self)
        co_return support::unexpected(cancelledError());

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(error) || (error != QNetworkReply::NoError && !status.isValid())) {
        if (logs(IdentityClientOptions::LogLevel::Debug))
            qCDebug(lcIdentityClient).noquote() << "request failed:" << reply->errorString();
        co_return support::unexpected(networkError(int(error)));
    }
    QByteArray received = reply->readAll();
    if (isCutOff(*reply, received)) {
        if (logs(IdentityClientOptions::LogLevel::Debug))
            qCDebug(lcIdentityClient) << "the connection closed before the whole answer came";
        co_return support::unexpected(networkError(int(QNetworkReply::RemoteHostClosedError)));
    }
    co_return HttpAnswer{status.toInt(), std::move(received)};
}

IdentityResult<QByteArray> LiveIdentityClient::successBody(const IdentityResult<HttpAnswer> &answer)
{
    if (!answer)
        return support::unexpected(answer.error());
    const int status = answer->status;
    if (status >= 200 && status <= 299)
        return answer->body;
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
