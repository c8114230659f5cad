// Signing in with an e-mailed code, signing out, and ending a session not kept when the application quits.
#include "platform/identity/LiveIdentityClient.h"
#include "support/Completion.h"
#include "support/Detached.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <exception>

namespace tessaloom::platform {
namespace {

using LogLevel = IdentityClientOptions::LogLevel;

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Request parts are built outside the coroutines: GCC 12 cannot keep literal temporaries of a co_await
// expression in a coroutine frame.
QStringList signInsPath()
{
    return {QStringLiteral("v1"), QStringLiteral("sign_ins")};
}

// For example (id, "prepare") gives v1/sign_ins/<id>/prepare.
QStringList signInPath(const QString &id, const QString &action)
{
    return {QStringLiteral("v1"), QStringLiteral("sign_ins"), id, action};
}

QByteArray emailBody(const QString &emailAddress)
{
    return compactJson({{QStringLiteral("email_address"), emailAddress}});
}

QByteArray strategyBody()
{
    return compactJson({{QStringLiteral("strategy"), QStringLiteral("email_code")}});
}

// The code is sent as given, under the same email_code strategy that requestEmailCode asked for.
QByteArray codeBody(const QString &code)
{
    return compactJson({{QStringLiteral("strategy"), QStringLiteral("email_code")}, {QStringLiteral("code"), code}});
}

// Rounding up means a fraction of a millisecond left counts as 1 ms rather than 0, so a wait is
// not skipped while time remains.
std::chrono::milliseconds timeLeft(const QDeadlineTimer &deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
}

// Completes with true once the task has finished, whatever its outcome; endAtService catches and
// logs its own failures, so true means "the request is over", not "the service confirmed".
QCoro::Task<> completeWhenDone(QCoro::Task<> task, support::Completion<bool> done)
{
    co_await task;
    done.complete(true);
}

}  // namespace

// Needs no earlier state: the service's sign-in id and the address as typed form the attempt that
// the two later steps take.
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
    // Checked before the id is put into a request path; an attempt that never got an id from
    // beginAuthAttempt fails here without a request.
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
    // An answer naming a different sign-in is treated as unreadable rather than accepted.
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

    // Records which service the session came from, next to the id, the refresh secret and the
    // user, so the stored form can be matched with this service later.
    const StoredSession stored{m_serviceUrl, session->id, session->refreshSecret, session->user};
    // Copied before activate replaces m_session, so the previous session can still be ended at the
    // service.
    const std::optional<StoredSession> replaced = m_session;
    if (logs(LogLevel::Debug))
        qCDebug(lcIdentityClient).noquote() << "signed in as user" << stored.user.id;
    // Set before activate so that a store read still under way when the sign-in completes does not
    // replace this session.
    m_signedInSinceLaunch = true;
    activate(stored);
    // Runs after activate, because cacheToken keeps a token only for the session that is active.
    cacheToken(stored.sessionId, session->token.jwt, session->token.expiresIn);
    storeSession(identity_protocol::encodeStoredSession(stored));
    // Signing in again to the same session leaves it open; a different previous session is ended
    // in the background without being awaited, and endAtService logs its own failures.
    if (replaced && replaced->sessionId != stored.sessionId)
        endAtService(*replaced);
    // Reported once the store holds the session, unless the store is slow: then it is kept in memory
    // and stored whenever the store answers.
    co_await awaitStoreSettled();
    // The sign-in has already taken effect here; only the caller learns nothing of it once the
    // client is gone.
    if (!self)
        co_return support::unexpected(cancelledError());
    co_return attempt;
}

// forgetSession clears the session, the token state and the stored copy before anything is sent,
// so the machine is signed out even if the service is never reached.
QCoro::Task<IdentityResult<support::Done>> LiveIdentityClient::signOut()
{
    QPointer<LiveIdentityClient> self(this);
    const std::optional<StoredSession> forgotten = forgetSession();
    // With nothing signed in, signing out succeeds at once and sends no request.
    if (!forgotten)
        co_return support::Done{};
    if (logs(LogLevel::Debug))
        qCDebug(lcIdentityClient).noquote() << "signed out user" << forgotten->user.id;
    co_await awaitStoreSettled();
    if (!self)
        co_return support::Done{};
    // The credential is gone from this machine already; ending the session at the service is a courtesy.
    co_await endAtService(*forgotten);
    co_return support::Done{};
}

QCoro::Task<> LiveIdentityClient::endSessionNotKept()
{
    // Only a session that is still active can need ending at quit.
    if (!m_session)
        co_return;
    QPointer<LiveIdentityClient> self(this);
    // One deadline covers both waits: with quitWait at 2000 ms and a store that answers after 1500
    // ms, the service gets the remaining 500 ms.
    const QDeadlineTimer deadline(m_quitWait);
    // A store still at work may keep it yet; one that left a request unanswered is not waited for.
    if (const auto storeWait = timeLeft(deadline);
        m_store && !m_storeStalled && (m_storeBusy || m_storeWish) && storeWait.count() > 0)
        co_await qCoro(this, &LiveIdentityClient::storeSettled, storeWait);
    // A session the store has taken stays open so the next launch can restore it; only one held in
    // memory alone is ended.
    if (!self || !m_session || persistsSessions())
        co_return;
    if (logs(LogLevel::Debug))
        qCDebug(lcIdentityClient).noquote()
            << "the session of user" << m_session->user.id << "was not stored; ending it at the identity service";
    // The request goes on past the wait, for as long as the process lives.
    support::Completion<bool> ended;
    // Detached so the DELETE keeps running after this coroutine returns; `ended` learns when it
    // finishes.
    support::runDetached(completeWhenDone(endAtService(*m_session), ended), lcIdentityClient(),
                         "ending the session at the identity service");
    // Whichever comes first decides: the request finishing gives true, the timer at the deadline
    // (0 ms if already past) gives false.
    QTimer::singleShot(std::max(timeLeft(deadline), std::chrono::milliseconds(0)),
                       [ended]() mutable { ended.complete(false); });
    const bool confirmed = co_await ended;
    // self is checked before logs(), which reads the client's options.
    if (!confirmed && self && logs(LogLevel::Error))
        qCWarning(lcIdentityClient) << "the identity service did not confirm the end of the session in time; it "
                                       "stays open there until it expires";
}

// Authorises the DELETE with the session's refresh secret, so it works from a copy even after the
// client has forgotten the session.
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

}  // namespace tessaloom::platform
