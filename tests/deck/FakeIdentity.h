/*
 * Fakes the identity client: the signed-in user lives in m_user and tests drive every change by
 * hand. switchTo changes the user, emits currentUserChanged and publishes an identity event whose
 * sessions are built from the user ids, while setUserQuietly changes the user without either.
 * sessionToken answers from tokenAnswers first and logs each forceRefresh flag; the three
 * auth-attempt calls fail with a client error. Constructing it makes it the shared client;
 * destroying it clears that only if it is still the shared one.
 */
#pragma once

#include "platform/identity/IdentityClient.h"
#include "support/EventStream.h"

#include <QList>

#include <deque>

// An identity client for tests: the signed-in user is set directly and session changes are
// published by hand. Installs itself as the shared client for its lifetime.
class FakeIdentity final : public tessaloom::platform::IdentityClient {
public:
    using IdentityUser = tessaloom::platform::IdentityUser;
    using IdentitySession = tessaloom::platform::IdentitySession;
    using IdentityError = tessaloom::platform::IdentityError;
    template <typename T>
    using Result = tessaloom::platform::IdentityResult<T>;

    FakeIdentity() { setShared(this); }
    ~FakeIdentity() override
    {
        // A newer FakeIdentity may have made itself shared since; clearing unconditionally would
        // unset that one.
        if (shared() == this)
            setShared(nullptr);
    }

    bool isLoaded() const override { return true; }
    std::optional<IdentityUser> currentUser() const override { return m_user; }

    // Signs `userID` in (none: out) and publishes the session change.
    void switchTo(std::optional<QString> userID)
    {
        std::optional<IdentitySession> previous;
        // Switching from "a" to "b" publishes a previous session built from "s-a" and "a" and a
        // current one from "s2-b" and "b"; signing in or out leaves the missing side empty.
        if (m_user)
            previous = IdentitySession{QStringLiteral("s-") + m_user->id, m_user->id};
        // The new user's email is "<id>@example.com".
        m_user = userID ? std::optional(IdentityUser{*userID, *userID + QStringLiteral("@example.com")}) : std::nullopt;
        Q_EMIT currentUserChanged();
        std::optional<IdentitySession> current;
        if (m_user)
            current = IdentitySession{QStringLiteral("s2-") + m_user->id, m_user->id};
        m_events.publish({previous, current});
    }
    void setUserQuietly(std::optional<QString> userID)
    {
        // The email stays empty, and no signal or event is sent.
        m_user = userID ? std::optional(IdentityUser{*userID, {}}) : std::nullopt;
    }
    void publish(std::optional<IdentitySession> previous, std::optional<IdentitySession> current)
    {
        m_events.publish({std::move(previous), std::move(current)});
    }

    // Token answers in order; once used up, the signed-in user's "token-<id>" (or none).
    std::deque<Result<std::optional<QString>>> tokenAnswers;
    // One entry per sessionToken call, in call order.
    QList<bool> tokenRequests;  // forceRefresh of each call
    int subscriptions = 0;

    // The timeout argument is ignored.
    QCoro::Task<Result<std::optional<QString>>> sessionToken(std::chrono::milliseconds, bool forceRefresh) override
    {
        tokenRequests.append(forceRefresh);
        if (!tokenAnswers.empty()) {
            auto answer = std::move(tokenAnswers.front());
            tokenAnswers.pop_front();
            co_return answer;
        }
        // User "u1" gives "token-u1"; signed out gives an empty optional as a success, not an
        // error.
        co_return m_user ? std::optional(QStringLiteral("token-") + m_user->id) : std::nullopt;
    }

    std::shared_ptr<tessaloom::support::EventSubscription<tessaloom::platform::IdentityEvent>> identityEvents() override
    {
        // Counted so that tests can check how many times code subscribed.
        ++subscriptions;
        return m_events.subscribe();
    }

    QCoro::Task<Result<tessaloom::platform::AuthAttempt>> beginAuthAttempt(QString) override { co_return refuse(); }
    QCoro::Task<Result<tessaloom::platform::AuthAttempt>> requestEmailCode(tessaloom::platform::AuthAttempt) override
    {
        co_return refuse();
    }
    QCoro::Task<Result<tessaloom::platform::AuthAttempt>> submitCode(tessaloom::platform::AuthAttempt, QString) override
    {
        co_return refuse();
    }
    QCoro::Task<Result<tessaloom::support::Done>> signOut() override
    {
        // Goes through switchTo, so signing out emits the signal and publishes the event like a
        // test-driven sign-out.
        switchTo(std::nullopt);
        co_return tessaloom::support::Done{};
    }

private:
    static tessaloom::support::Unexpected<IdentityError> refuse()
    {
        // Every refused auth call gets a Client error with the message "not in tests".
        return tessaloom::support::unexpected(IdentityError{IdentityError::Kind::Client, {}, QStringLiteral("not in tests"), {}, 0});
    }

    std::optional<IdentityUser> m_user;
    tessaloom::support::EventStream<tessaloom::platform::IdentityEvent> m_events;
};
