/*
 * Implements a scriptable identity client for tests. Each asynchronous call records what it was
 * given and takes the next queued answer for that call, or a default when the queue is empty. It
 * then waits the configured delay and answers. Sign-in and sign-out change the user and session
 * and publish an IdentityEvent from the previous session to the new one. sessionToken never reads
 * the token cache, which tests set directly. Steps that act after their delay hold a QPointer so a
 * client destroyed meanwhile is not touched.
 */
#include "common/FakeIdentityClient.h"

#include <QCoroTimer>
#include <QPointer>

namespace tessaloom::testing {

using platform::AuthAttempt;
using platform::IdentityError;
using platform::IdentityEvent;
using platform::IdentitySession;
using platform::IdentityUser;

FakeIdentityClient::FakeIdentityClient(QObject *parent)
    : IdentityClient(parent)
{}

FakeIdentityClient::~FakeIdentityClient()
{
    // Clears the shared slot only while it points here, so a client installed later stays shared.
    if (IdentityClient::shared() == this)
        IdentityClient::setShared(nullptr);
}

void FakeIdentityClient::installAsShared()
{
    IdentityClient::setShared(this);
}

void FakeIdentityClient::setCachedToken(QString jwt, std::chrono::milliseconds validFor)
{
    // Expiry is now plus validFor on support::BootClock, under the fixed session id "session".
    m_tokenCache->set({QStringLiteral("session"), std::move(jwt), support::BootClock::now() + validFor});
}

void FakeIdentityClient::setLoaded(bool loaded)
{
    // Returns early so the signal fires only on a real change; setCurrentUser does the same.
    if (m_loaded == loaded)
        return;
    m_loaded = loaded;
    Q_EMIT isLoadedChanged();
}

void FakeIdentityClient::setCurrentUser(std::optional<IdentityUser> user)
{
    if (m_user == user)
        return;
    m_user = std::move(user);
    Q_EMIT currentUserChanged();
}

std::shared_ptr<support::EventSubscription<IdentityEvent>> FakeIdentityClient::identityEvents()
{
    return m_events.subscribe();
}

void FakeIdentityClient::publishIdentityEvent(const IdentityEvent &event)
{
    m_events.publish(event);
}

void FakeIdentityClient::signIn(const IdentityUser &user)
{
    // The previous session is taken before it is replaced so the event carries both; each sign-in
    // gets a new id, "session-1" then "session-2", even for the same user.
    const auto previous = m_session;
    m_session = IdentitySession{QStringLiteral("session-%1").arg(++m_sessionCounter), user.id};
    setCurrentUser(user);
    publishIdentityEvent(IdentityEvent{previous, m_session});
}

void FakeIdentityClient::signOutNow()
{
    const auto previous = m_session;
    m_session.reset();
    setCurrentUser(std::nullopt);
    // The event is published even when nobody was signed in, as a change from none to none.
    publishIdentityEvent(IdentityEvent{previous, std::nullopt});
}

namespace {
IdentityUser userWithId(const QString &id)
{
    return IdentityUser{id, id + QStringLiteral("@example.com")};
}
}  // namespace

void FakeIdentityClient::setCurrentUserId(std::optional<QString> id)
{
    // Changes only the user, with no session and no event, unlike switchToUser.
    setCurrentUser(id ? std::optional(userWithId(*id)) : std::nullopt);
}

void FakeIdentityClient::switchToUser(std::optional<QString> id)
{
    if (id)
        signIn(userWithId(*id));
    else
        signOutNow();
}

QCoro::Task<FakeIdentityClient::TokenAnswer> FakeIdentityClient::sessionToken(std::chrono::milliseconds expiryBuffer,
                                                                              bool forceRefresh)
{
    // The call is recorded before the answer is picked or the delay taken, so tests can see it
    // while the answer is still pending.
    m_tokenCalls.append(TokenCall{expiryBuffer, forceRefresh, QThread::currentThread()});
    TokenAnswer answer = m_defaultToken;
    if (!m_tokenAnswers.empty()) {
        answer = std::move(m_tokenAnswers.front());
        m_tokenAnswers.pop_front();
    }
    // The answer was fixed when the call was made, so answers set during the delay do not change
    // it.
    if (m_tokenDelay.count() > 0)
        co_await QCoro::sleepFor(m_tokenDelay);
    co_return answer;
}

void FakeIdentityClient::setDefaultTokenAnswer(TokenAnswer answer)
{
    m_defaultToken = std::move(answer);
}

void FakeIdentityClient::enqueueTokenAnswer(TokenAnswer answer)
{
    m_tokenAnswers.push_back(std::move(answer));
}

QList<bool> FakeIdentityClient::forceRefreshFlags() const
{
    QList<bool> flags;
    for (const TokenCall &call : m_tokenCalls)
        flags.append(call.forceRefresh);
    return flags;
}

QCoro::Task<> FakeIdentityClient::stepDelay()
{
    if (m_stepDelay.count() > 0)
        co_await QCoro::sleepFor(m_stepDelay);
}

QCoro::Task<> FakeIdentityClient::endSessionNotKept()
{
    // The call count and hook run before the delay; the done count rises only if the client still
    // exists after it.
    ++m_endSessionNotKeptCalls;
    if (m_onEndSessionNotKept)
        m_onEndSessionNotKept();
    QPointer<FakeIdentityClient> self(this);
    co_await stepDelay();
    if (self)
        ++m_endSessionNotKeptDone;
}

QCoro::Task<FakeIdentityClient::AttemptAnswer> FakeIdentityClient::beginAuthAttempt(QString emailAddress)
{
    m_beginEmails.append(emailAddress);
    // The counter advances on every call, even when a queued answer replaces the default, so a
    // third call would make "attempt-3".
    AttemptAnswer answer = AuthAttempt{QStringLiteral("attempt-%1").arg(++m_attemptCounter), emailAddress};
    if (!m_beginAnswers.empty()) {
        answer = std::move(m_beginAnswers.front());
        m_beginAnswers.pop_front();
    }
    co_await stepDelay();
    co_return answer;
}

QCoro::Task<FakeIdentityClient::AttemptAnswer> FakeIdentityClient::requestEmailCode(AuthAttempt attempt)
{
    m_requestCodeAttempts.append(attempt);
    AttemptAnswer answer = attempt;
    if (!m_requestCodeAnswers.empty()) {
        answer = std::move(m_requestCodeAnswers.front());
        m_requestCodeAnswers.pop_front();
    }
    co_await stepDelay();
    co_return answer;
}

QCoro::Task<FakeIdentityClient::AttemptAnswer> FakeIdentityClient::submitCode(AuthAttempt attempt, QString code)
{
    m_submittedCodes.append(code);
    AttemptAnswer answer = attempt;
    if (!m_submitAnswers.empty()) {
        answer = std::move(m_submitAnswers.front());
        m_submitAnswers.pop_front();
    }
    QPointer<FakeIdentityClient> self(this);
    co_await stepDelay();
    // The user is read after the delay and used only for a successful answer.
    if (self && answer.hasValue() && self->m_userOnSubmit)
        self->signIn(*self->m_userOnSubmit);
    co_return answer;
}

QCoro::Task<FakeIdentityClient::SignOutAnswer> FakeIdentityClient::signOut()
{
    ++m_signOutCalls;
    SignOutAnswer answer = support::Done{};
    if (!m_signOutAnswers.empty()) {
        answer = std::move(m_signOutAnswers.front());
        m_signOutAnswers.pop_front();
    }
    QPointer<FakeIdentityClient> self(this);
    co_await stepDelay();
    // Only a successful sign-out clears the session, and only after the delay.
    if (self && answer.hasValue())
        self->signOutNow();
    co_return answer;
}

IdentityError FakeIdentityClient::serviceError(QString code, QString message, QString longMessage)
{
    IdentityError error;
    error.kind = IdentityError::Kind::Service;
    error.code = std::move(code);
    // An empty message falls back to the code: serviceError("resource_not_found") has message
    // "resource_not_found".
    error.message = message.isEmpty() ? error.code : std::move(message);
    error.longMessage = std::move(longMessage);
    return error;
}

IdentityError FakeIdentityClient::networkError(int networkCode, QString description)
{
    IdentityError error;
    error.kind = IdentityError::Kind::Network;
    error.networkCode = networkCode;
    error.message = std::move(description);
    return error;
}

IdentityError FakeIdentityClient::cancelledError()
{
    IdentityError error;
    error.kind = IdentityError::Kind::Cancelled;
    error.message = QStringLiteral("cancelled");
    return error;
}

IdentityError FakeIdentityClient::clientError(QString description)
{
    IdentityError error;
    error.kind = IdentityError::Kind::Client;
    error.message = std::move(description);
    return error;
}

}  // namespace tessaloom::testing
