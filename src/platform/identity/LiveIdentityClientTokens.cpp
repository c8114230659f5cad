// Access tokens: the cache, one shared renewal, and a session the service has ended.
#include "platform/identity/LiveIdentityClient.h"
#include "support/DeleteLater.h"

#include <QCoroSignal>

#include <exception>

namespace tessaloom::platform {
namespace {

using LogLevel = IdentityClientOptions::LogLevel;
using namespace std::chrono_literals;

// How long a caller of sessionToken waits for the stored session to load.
constexpr auto kLoadWaitLimit = 10s;

}  // namespace

// Only the active session's token is cached, so a token for a session replaced during the fetch is
// dropped; the expiry is reckoned on BootClock, e.g. expiresIn 60 s gives now + 60 s.
void LiveIdentityClient::cacheToken(const QString &sessionId, const QString &jwt, std::chrono::seconds expiresIn)
{
    if (m_session && m_session->sessionId == sessionId)
        m_tokenCache->set({sessionId, jwt, support::BootClock::now() + expiresIn});
}

QCoro::Task<IdentityResult<std::optional<QString>>>
LiveIdentityClient::sessionToken(std::chrono::milliseconds expiryBuffer, bool forceRefresh)
{
    QPointer<LiveIdentityClient> self(this);
    // Waits for loading up to kLoadWaitLimit: each pass waits for isLoadedChanged with whatever
    // time remains, at least 1 ms so the wait is never zero or negative; after the limit, it goes
    // on with whatever session there is.
    if (!m_loaded) {
        const auto deadline = support::BootClock::now() + kLoadWaitLimit;
        while (self && !self->m_loaded && support::BootClock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - support::BootClock::now());
            co_await qCoro(static_cast<IdentityClient *>(this), &IdentityClient::isLoadedChanged,
                           std::max(left, std::chrono::milliseconds(1)));
        }
        if (!self)
            co_return support::unexpected(cancelledError());
    }

    // A second round covers a session that changed while the first fetch ran.
    for (int round = 0; round < 2; ++round) {
        // Being signed out is not an error: the answer is "no token".
        if (!m_session)
            co_return std::optional<QString>();
        if (!forceRefresh) {
            // A cached token is handed out only when the cache finds it valid for expiryBuffer;
            // forceRefresh always goes to the service.
            if (std::optional<QString> cached = m_tokenCache->validToken(expiryBuffer))
                co_return cached;
        }

        // Callers who ask while a fetch runs join it instead of sending their own request, even
        // with forceRefresh.
        std::shared_ptr<TokenFetch> fetch = m_tokenFetch;
        if (!fetch) {
            // Shared by every waiter and by runTokenFetch, and released through the
            // support::DeleteLater deleter once the last one lets go.
            fetch = std::shared_ptr<TokenFetch>(new TokenFetch, support::DeleteLater());
            fetch->sessionId = m_session->sessionId;
            m_tokenFetch = fetch;
            // Started without being awaited: runTokenFetch fills in result and emits finished,
            // which the waits below depend on.
            runTokenFetch(fetch, *m_session);
        }
        // The fetch may already be done, for example when send failed at once for want of a key,
        // before the wait could start.
        if (!fetch->result) {
            // The wait allows 5 s beyond the request's own timeout, e.g. 20 s for the default 15
            // s.
            co_await qCoro(fetch.get(), &TokenFetch::finished, m_requestTimeout + 5s);
            if (!self)
                co_return support::unexpected(cancelledError());
        }
        // Still unanswered after that: this caller gives up, while the fetch itself runs on.
        if (!fetch->result)
            co_return support::unexpected(clientError(
                QStringLiteral("The sign-in service did not answer in time. Check your connection and try again.")));
        // Const: QCoro moves out of a non-const lvalue given to co_return, and the result is shared.
        const IdentityResult<std::optional<QString>> &result = *fetch->result;
        if (!m_session) {
            // Signed out meanwhile: a failure still says why; a token of the old session is not handed out.
            if (!result.hasValue())
                co_return result;
            co_return std::optional<QString>();
        }
        // The answer belongs to the active session; otherwise the session changed while the fetch
        // ran, and the next round fetches for the new one.
        if (m_session->sessionId == fetch->sessionId)
            co_return result;
    }
    // Reached only when the session changed during both rounds: the last cached token, if any, is
    // handed out unchecked.
    const auto entry = m_tokenCache->entry();
    co_return entry ? std::optional<QString>(entry->jwt) : std::optional<QString>();
}

QCoro::Task<> LiveIdentityClient::runTokenFetch(std::shared_ptr<TokenFetch> fetch, StoredSession session)
{
    QPointer<LiveIdentityClient> self(this);
    // The default stands when an exception ends the fetch, so waiters still receive a failure.
    IdentityResult<std::optional<QString>> result =
        support::unexpected(clientError(QStringLiteral("The session token could not be fetched.")));
    try {
        const QByteArray post("POST");
        const QString action("tokens");
        // POST v1/sessions/<id>/tokens with an empty body, authorised by the refresh secret.
        const auto answer =
            co_await send(post, sessionPath(session.sessionId, action), QByteArray(), session.refreshSecret);
        if (!self) {
            result = support::unexpected(cancelledError());
        } else if (const auto body = successBody(answer); !body) {
            result = support::unexpected(body.error());
            const bool stillActive = m_session && m_session->sessionId == session.sessionId;
            // Signs out only when the rejected session is still the active one; a rejection of a
            // session already replaced leaves the new one alone.
            if (body.error().meansUnauthorized() && stillActive) {
                if (logs(LogLevel::Debug))
                    qCDebug(lcIdentityClient).noquote()
                        << "the identity service ended the session (" + body.error().code + "); signed out";
                forgetSession();
            }
        } else if (const auto token = identity_protocol::parseToken(*body); !token) {
            result = support::unexpected(malformedAnswer(token.error()));
        } else {
            cacheToken(session.sessionId, token->jwt, token->expiresIn);
            result = std::optional<QString>(token->jwt);
        }
    } catch (const std::exception &e) {
        qCCritical(lcIdentityClient) << "token fetch failed:" << e.what();
    } catch (...) {
        qCCritical(lcIdentityClient) << "token fetch failed";
    }
    // The result is set before finished is emitted so that woken waiters find it; m_tokenFetch is
    // cleared only while it is still this fetch, so a newer fetch is not dropped, and finished is
    // emitted even when the client is gone.
    fetch->result = std::move(result);
    if (self && m_tokenFetch == fetch)
        m_tokenFetch.reset();
    Q_EMIT fetch->finished();
}

}  // namespace tessaloom::platform
