#include "platform/identity/LiveIdentityClient.h"

#include "platform/identity/IdentityServiceUrl.h"
#include "platform/identity/KeychainCredentialStore.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <exception>

Q_LOGGING_CATEGORY(lcIdentityClient, TESSALOOM_BUNDLE_ID ".IdentityClient")

namespace tessaloom::platform {
namespace {

using LogLevel = IdentityClientOptions::LogLevel;
using namespace std::chrono_literals;

// How long a caller of sessionToken waits for the stored session to load (the store answers within seconds).
constexpr auto kLoadWaitLimit = 10s;

struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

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

IdentityError cancelledError()
{
    IdentityError error;
    error.kind = IdentityError::Kind::Cancelled;
    error.message = QStringLiteral("The request was cancelled.");
    return error;
}

std::optional<QNetworkProxy> proxyFrom(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0)
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5"))
        type = QNetworkProxy::Socks5Proxy;
    else
        return std::nullopt;
    return QNetworkProxy(type, url.host(), quint16(url.port()), url.userName(), url.password());
}

QString normalisedServiceUrl(const support::Expected<QUrl, QString> &url)
{
    return url ? url->adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString(QUrl::FullyEncoded)
               : QString();
}

// Request parts are built outside the coroutines: GCC 12 cannot keep literal temporaries of a co_await
// expression in a coroutine frame.
QStringList signInsPath()
{
    return {QStringLiteral("v1"), QStringLiteral("sign_ins")};
}

QStringList signInPath(const QString &id, const QString &action)
{
    return {QStringLiteral("v1"), QStringLiteral("sign_ins"), id, action};
}

QStringList sessionPath(const QString &id, const QString &action = QString())
{
    QStringList path{QStringLiteral("v1"), QStringLiteral("sessions"), id};
    if (!action.isEmpty())
        path << action;
    return path;
}

QByteArray emailBody(const QString &emailAddress)
{
    return compactJson({{QStringLiteral("email_address"), emailAddress}});
}

QByteArray strategyBody()
{
    return compactJson({{QStringLiteral("strategy"), QStringLiteral("email_code")}});
}

QByteArray codeBody(const QString &code)
{
    return compactJson({{QStringLiteral("strategy"), QStringLiteral("email_code")}, {QStringLiteral("code"), code}});
}

std::optional<IdentitySession> publicSession(const std::optional<identity_protocol::StoredSession> &session)
{
    if (!session)
        return std::nullopt;
    return IdentitySession{session->sessionId, session->user.id};
}

}  // namespace

IdentityClient *IdentityClient::configure(QString publishableKey, IdentityClientOptions options,
                                          std::optional<QString> serviceUrl)
{
    static QPointer<LiveIdentityClient> configured;
    if (configured)
        return configured;
    LiveIdentityClient::Config config;
    config.serviceUrl = serviceUrl.value_or(configuredIdentityServiceUrl());
    config.publishableKey = std::move(publishableKey);
    config.store = std::make_unique<KeychainCredentialStore>(options.keychainService);
    config.options = std::move(options);
    auto *client = new LiveIdentityClient(std::move(config), QCoreApplication::instance());
    configured = client;
    setShared(client);
    return client;
}

LiveIdentityClient::LiveIdentityClient(Config config, QObject *parent)
    : IdentityClient(parent)
    , m_baseUrl(identityServiceBaseUrl(config.serviceUrl))
    , m_serviceUrl(normalisedServiceUrl(m_baseUrl))
    , m_publishableKey(std::move(config.publishableKey))
    , m_options(std::move(config.options))
    , m_store(std::move(config.store))
    , m_requestTimeout(config.requestTimeout)
    , m_network(new QNetworkAccessManager(this))
{
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (m_options.proxyUrl) {
        if (const auto proxy = proxyFrom(*m_options.proxyUrl))
            m_network->setProxy(*proxy);
        else if (logs(LogLevel::Error))
            qCWarning(lcIdentityClient) << "proxy URL not usable (http://host:port or socks5://host:port); ignored";
    }
    if (!m_baseUrl && logs(LogLevel::Error))
        qCWarning(lcIdentityClient).noquote() << m_baseUrl.error();
    // Loading starts once the event loop runs, so whoever configured the client can connect first.
    QMetaObject::invokeMethod(this, [this] { load(); }, Qt::QueuedConnection);
}

LiveIdentityClient::~LiveIdentityClient() = default;

bool LiveIdentityClient::logs(LogLevel level) const
{
    return m_options.leastLogLevel != LogLevel::None && int(level) >= int(m_options.leastLogLevel);
}

IdentityError LiveIdentityClient::clientError(QString message)
{
    IdentityError error;
    error.kind = IdentityError::Kind::Client;
    error.message = std::move(message);
    return error;
}

IdentityError LiveIdentityClient::malformedAnswer(const QString &detail)
{
    return clientError(QStringLiteral("The identity service sent an answer this app cannot read (%1).").arg(detail));
}

// ---- state ----

void LiveIdentityClient::setLoaded(bool loaded)
{
    if (m_loaded == loaded)
        return;
    m_loaded = loaded;
    Q_EMIT isLoadedChanged();
}

void LiveIdentityClient::setUser(std::optional<IdentityUser> user)
{
    if (m_user == user)
        return;
    m_user = std::move(user);
    Q_EMIT currentUserChanged();
}

void LiveIdentityClient::activate(const StoredSession &session, std::optional<CachedToken> token)
{
    const std::optional<IdentitySession> previous = publicSession(m_session);
    m_session = session;
    m_token = std::move(token);
    m_tokenFetch.reset();  // a fetch still running belongs to the previous session
    setUser(session.user);
    m_events.publish(IdentityEvent{previous, publicSession(m_session)});
}

std::optional<LiveIdentityClient::StoredSession> LiveIdentityClient::forgetSession()
{
    if (!m_session)
        return std::nullopt;
    std::optional<StoredSession> forgotten = std::move(m_session);
    m_session.reset();
    m_token.reset();
    m_tokenFetch.reset();
    setUser(std::nullopt);
    m_events.publish(IdentityEvent{publicSession(forgotten), std::nullopt});
    return forgotten;
}

std::shared_ptr<support::EventSubscription<IdentityEvent>> LiveIdentityClient::identityEvents()
{
    return m_events.subscribe();
}

// ---- loading ----

QCoro::Task<> LiveIdentityClient::load()
{
    QPointer<LiveIdentityClient> self(this);
    try {
        if (m_store) {
            const auto stored = co_await m_store->read();
            if (!self)
                co_return;
            if (!stored) {
                m_storeReadable = false;
                if (logs(LogLevel::Error))
                    qCWarning(lcIdentityClient).noquote()
                        << "no secure store (" + stored.error() + "); sessions are kept in memory only";
            } else if (stored.value() && !m_session) {
                const auto session = identity_protocol::parseStoredSession(*stored.value());
                if (!session) {
                    if (logs(LogLevel::Error))
                        qCWarning(lcIdentityClient).noquote() << "stored session unreadable: " + session.error();
                } else if (session->serviceUrl != m_serviceUrl) {
                    if (logs(LogLevel::Debug))
                        qCDebug(lcIdentityClient) << "stored session belongs to another identity service; not used";
                } else {
                    if (logs(LogLevel::Debug))
                        qCDebug(lcIdentityClient).noquote() << "restored session of user" << session->user.id;
                    activate(*session, std::nullopt);
                }
            }
        }
    } catch (const std::exception &e) {
        qCCritical(lcIdentityClient) << "loading the stored session failed:" << e.what();
    } catch (...) {
        qCCritical(lcIdentityClient) << "loading the stored session failed";
    }
    if (self)
        setLoaded(true);
}

// ---- requests ----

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
        IdentityError failure;
        failure.kind = IdentityError::Kind::Network;
        failure.networkCode = int(error);
        failure.message = error == QNetworkReply::OperationCanceledError
            ? QStringLiteral("The identity service did not answer in time.")
            : reply->errorString();
        co_return support::unexpected(failure);
    }
    co_return HttpAnswer{status.toInt(), reply->readAll()};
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

// ---- sign-in ----

template <typename T>
IdentityResult<T> LiveIdentityClient::decodeAnswer(const IdentityResult<HttpAnswer> &answer,
                                                   identity_protocol::Parsed<T> (*parse)(const QByteArray &))
{
    const auto body = successBody(answer);
    if (!body)
        return support::unexpected(body.error());
    auto parsed = parse(*body);
    if (!parsed)
        return support::unexpected(malformedAnswer(parsed.error()));
    return std::move(parsed).value();
}

QCoro::Task<IdentityResult<AuthAttempt>> LiveIdentityClient::beginAuthAttempt(QString emailAddress)
{
    QPointer<LiveIdentityClient> self(this);
    const QByteArray post("POST");
    const auto answer = co_await send(post, signInsPath(), emailBody(emailAddress), std::nullopt);
    if (!self)
        co_return support::unexpected(cancelledError());
    const auto signIn = decodeAnswer(answer, &identity_protocol::parseSignIn);
    if (!signIn)
        co_return support::unexpected(signIn.error());
    co_return AuthAttempt{signIn->id, emailAddress};
}

QCoro::Task<IdentityResult<AuthAttempt>> LiveIdentityClient::requestEmailCode(AuthAttempt attempt)
{
    if (!identity_protocol::isSafeIdentifier(attempt.id))
        co_return support::unexpected(clientError(QStringLiteral("This sign-in has not begun. Start again.")));
    QPointer<LiveIdentityClient> self(this);
    const QByteArray post("POST");
    const QString action("prepare");
    const auto answer = co_await send(post, signInPath(attempt.id, action), strategyBody(), std::nullopt);
    if (!self)
        co_return support::unexpected(cancelledError());
    const auto signIn = decodeAnswer(answer, &identity_protocol::parseSignIn);
    if (!signIn)
        co_return support::unexpected(signIn.error());
    if (signIn->id != attempt.id)
        co_return support::unexpected(malformedAnswer(QStringLiteral("the answer is about another sign-in")));
    co_return attempt;
}

QCoro::Task<IdentityResult<AuthAttempt>> LiveIdentityClient::submitCode(AuthAttempt attempt, QString code)
{
    if (!identity_protocol::isSafeIdentifier(attempt.id))
        co_return support::unexpected(clientError(QStringLiteral("This sign-in has not begun. Start again.")));
    QPointer<LiveIdentityClient> self(this);
    const QByteArray post("POST");
    const QString action("attempt");
    const auto answer = co_await send(post, signInPath(attempt.id, action), codeBody(code), std::nullopt);
    if (!self)
        co_return support::unexpected(cancelledError());
    const auto session = decodeAnswer(answer, &identity_protocol::parseCompletedSignIn);
    if (!session)
        co_return support::unexpected(session.error());

    const StoredSession stored{m_serviceUrl, session->id, session->refreshSecret, session->user};
    const CachedToken token{session->token.jwt, support::BootClock::now() + session->token.expiresIn};
    if (persistsSessions()) {
        const auto written = co_await m_store->write(identity_protocol::encodeStoredSession(stored));
        if (!self)
            co_return support::unexpected(cancelledError());
        if (!written) {
            m_storeWritable = false;
            if (logs(LogLevel::Error))
                qCWarning(lcIdentityClient).noquote()
                    << "secure store unusable (" + written.error() + "); the session is kept in memory only";
        }
    }
    const std::optional<StoredSession> replaced = m_session;
    if (logs(LogLevel::Debug))
        qCDebug(lcIdentityClient).noquote() << "signed in as user" << stored.user.id;
    activate(stored, token);
    if (replaced && replaced->sessionId != stored.sessionId)
        endAtService(*replaced);
    co_return attempt;
}

QCoro::Task<IdentityResult<support::Done>> LiveIdentityClient::signOut()
{
    QPointer<LiveIdentityClient> self(this);
    const std::optional<StoredSession> forgotten = forgetSession();
    if (!forgotten)
        co_return support::Done{};
    if (logs(LogLevel::Debug))
        qCDebug(lcIdentityClient).noquote() << "signed out user" << forgotten->user.id;
    co_await removeStoredSession();
    if (!self)
        co_return support::Done{};
    // The credential is gone from this machine already; ending the session at the service is a courtesy.
    co_await endAtService(*forgotten);
    co_return support::Done{};
}

QCoro::Task<> LiveIdentityClient::removeStoredSession()
{
    if (!m_store || !m_storeReadable)
        co_return;
    QPointer<LiveIdentityClient> self(this);
    try {
        const auto removed = co_await m_store->remove();
        if (self && !removed && logs(LogLevel::Error))
            qCWarning(lcIdentityClient).noquote() << "could not remove the stored session: " + removed.error();
    } catch (const std::exception &e) {
        qCCritical(lcIdentityClient) << "removing the stored session failed:" << e.what();
    }
}

QCoro::Task<> LiveIdentityClient::endAtService(StoredSession session)
{
    QPointer<LiveIdentityClient> self(this);
    try {
        const QByteArray method("DELETE");
        const auto answer = co_await send(method, sessionPath(session.sessionId), std::nullopt, session.refreshSecret);
        if (!self)
            co_return;
        const auto body = successBody(answer);
        // A session the service no longer knows is ended as well as it can be.
        if (!body && !body.error().meansUnauthorized() && logs(LogLevel::Error))
            qCWarning(lcIdentityClient).noquote()
                << "could not end the session at the identity service: " + body.error().localizedDescription();
    } catch (const std::exception &e) {
        qCCritical(lcIdentityClient) << "ending the session failed:" << e.what();
    }
}

// ---- tokens ----

QCoro::Task<IdentityResult<std::optional<QString>>> LiveIdentityClient::sessionToken(
    std::chrono::milliseconds expiryBuffer, bool forceRefresh)
{
    QPointer<LiveIdentityClient> self(this);
    if (!m_loaded) {
        const auto deadline = support::BootClock::now() + kLoadWaitLimit;
        while (self && !self->m_loaded && support::BootClock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - support::BootClock::now());
            co_await qCoro(static_cast<IdentityClient *>(this), &IdentityClient::isLoadedChanged,
                           std::max(left, std::chrono::milliseconds(1)));
        }
        if (!self)
            co_return support::unexpected(cancelledError());
    }

    // A second round covers a session that changed while the first fetch ran.
    for (int round = 0; round < 2; ++round) {
        if (!m_session)
            co_return std::optional<QString>();
        if (!forceRefresh && m_token && m_token->expiresAt - support::BootClock::now() > expiryBuffer)
            co_return std::optional<QString>(m_token->jwt);

        std::shared_ptr<TokenFetch> fetch = m_tokenFetch;
        if (!fetch) {
            fetch = std::shared_ptr<TokenFetch>(new TokenFetch, DeleteLater());
            fetch->sessionId = m_session->sessionId;
            m_tokenFetch = fetch;
            runTokenFetch(fetch, *m_session);
        }
        if (!fetch->result) {
            co_await qCoro(fetch.get(), &TokenFetch::finished, m_requestTimeout + 5s);
            if (!self)
                co_return support::unexpected(cancelledError());
        }
        if (!fetch->result)
            co_return support::unexpected(clientError(QStringLiteral("The identity service did not answer in time.")));
        // Const: QCoro moves out of a non-const lvalue given to co_return, and the result is shared.
        const IdentityResult<std::optional<QString>> &result = *fetch->result;
        if (!m_session) {
            // Signed out meanwhile: a failure still says why; a token of the old session is not handed out.
            if (!result.hasValue())
                co_return result;
            co_return std::optional<QString>();
        }
        if (m_session->sessionId == fetch->sessionId)
            co_return result;
    }
    co_return std::optional<QString>(m_token ? std::optional<QString>(m_token->jwt) : std::nullopt);
}

QCoro::Task<> LiveIdentityClient::runTokenFetch(std::shared_ptr<TokenFetch> fetch, StoredSession session)
{
    QPointer<LiveIdentityClient> self(this);
    IdentityResult<std::optional<QString>> result =
        support::unexpected(clientError(QStringLiteral("The session token could not be fetched.")));
    try {
        const QByteArray post("POST");
        const QString action("tokens");
        const auto answer = co_await send(post, sessionPath(session.sessionId, action), QByteArray(),
                                          session.refreshSecret);
        if (!self) {
            result = support::unexpected(cancelledError());
        } else if (const auto body = successBody(answer); !body) {
            result = support::unexpected(body.error());
            const bool stillActive = m_session && m_session->sessionId == session.sessionId;
            if (body.error().meansUnauthorized() && stillActive) {
                if (logs(LogLevel::Debug))
                    qCDebug(lcIdentityClient).noquote()
                        << "the identity service ended the session (" + body.error().code + "); signed out";
                forgetSession();
                removeStoredSession();
            }
        } else if (const auto token = identity_protocol::parseToken(*body); !token) {
            result = support::unexpected(malformedAnswer(token.error()));
        } else {
            if (m_session && m_session->sessionId == session.sessionId)
                m_token = CachedToken{token->jwt, support::BootClock::now() + token->expiresIn};
            result = std::optional<QString>(token->jwt);
        }
    } catch (const std::exception &e) {
        qCCritical(lcIdentityClient) << "token fetch failed:" << e.what();
    } catch (...) {
        qCCritical(lcIdentityClient) << "token fetch failed";
    }
    fetch->result = std::move(result);
    if (self && m_tokenFetch == fetch)
        m_tokenFetch.reset();
    Q_EMIT fetch->finished();
}

}  // namespace tessaloom::platform
