#pragma once

#include "platform/identity/IdentityClient.h"
#include "platform/identity/SessionTokenCache.h"

#include <QList>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace tessaloom::testing {

// A scriptable identity client that records what it was asked. Like the real one it is used on
// the main thread. Scripted answers are taken in order; when none is left the default applies.
class FakeIdentityClient final : public platform::IdentityClient {
public:
    using TokenAnswer = platform::IdentityResult<std::optional<QString>>;
    using AttemptAnswer = platform::IdentityResult<platform::AuthAttempt>;
    using SignOutAnswer = platform::IdentityResult<support::Done>;

    struct TokenCall {
        std::chrono::milliseconds expiryBuffer{0};
        bool forceRefresh = false;
        QThread *thread = nullptr;  // where the call was made
    };

    explicit FakeIdentityClient(QObject *parent = nullptr);
    ~FakeIdentityClient() override;

    // Makes this the shared instance (IdentityClient::shared()); the destructor undoes it.
    void installAsShared();

    // ---- observable state
    bool isLoaded() const override { return m_loaded; }
    std::optional<platform::IdentityUser> currentUser() const override { return m_user; }
    void setLoaded(bool loaded);                                      // notifies on change
    void setCurrentUser(std::optional<platform::IdentityUser> user);  // notifies on change, publishes no event

    // ---- session events
    std::shared_ptr<support::EventSubscription<platform::IdentityEvent>> identityEvents() override;
    void publishIdentityEvent(const platform::IdentityEvent &event);
    // Sets the user and publishes the session change from the current session to a new one.
    void signIn(const platform::IdentityUser &user);
    // Clears the user and publishes the change from the current session to none.
    void signOutNow();
    // By user id alone (e-mail "<id>@example.com"); none means signed out.
    void setCurrentUserId(std::optional<QString> id);  // publishes no event
    void switchToUser(std::optional<QString> id);      // signIn() or signOutNow()
    std::optional<platform::IdentitySession> currentSession() const { return m_session; }

    // ---- tokens
    QCoro::Task<TokenAnswer> sessionToken(std::chrono::milliseconds expiryBuffer, bool forceRefresh) override;
    void setDefaultTokenAnswer(TokenAnswer answer);  // initially: no token (nobody signed in)
    void setToken(std::optional<QString> token) { setDefaultTokenAnswer(TokenAnswer(std::move(token))); }
    void enqueueTokenAnswer(TokenAnswer answer);
    void setTokenDelay(std::chrono::milliseconds delay) { m_tokenDelay = delay; }
    // What the client's token cache holds, as the live client keeps it for readers on any thread.
    void setCachedToken(QString jwt, std::chrono::milliseconds validFor);
    std::shared_ptr<const platform::SessionTokenCache> tokenCache() const override { return m_tokenCache; }
    QList<TokenCall> tokenCalls() const { return m_tokenCalls; }
    QList<bool> forceRefreshFlags() const;

    // ---- sign-in steps
    QCoro::Task<AttemptAnswer> beginAuthAttempt(QString emailAddress) override;
    QCoro::Task<AttemptAnswer> requestEmailCode(platform::AuthAttempt attempt) override;
    QCoro::Task<AttemptAnswer> submitCode(platform::AuthAttempt attempt, QString code) override;
    QCoro::Task<SignOutAnswer> signOut() override;

    // Answers taken in order; without one, a step succeeds with the attempt it was given
    // (beginAuthAttempt makes one for the address).
    void enqueueBeginAnswer(AttemptAnswer answer) { m_beginAnswers.push_back(std::move(answer)); }
    void enqueueRequestCodeAnswer(AttemptAnswer answer) { m_requestCodeAnswers.push_back(std::move(answer)); }
    void enqueueSubmitCodeAnswer(AttemptAnswer answer) { m_submitAnswers.push_back(std::move(answer)); }
    void enqueueSignOutAnswer(SignOutAnswer answer) { m_signOutAnswers.push_back(std::move(answer)); }
    // A successful submitCode signs this user in (none: it signs nobody in).
    void setUserOnSubmit(std::optional<platform::IdentityUser> user) { m_userOnSubmit = std::move(user); }
    // How long each sign-in step takes before it answers.
    void setStepDelay(std::chrono::milliseconds delay) { m_stepDelay = delay; }

    QStringList beginEmails() const { return m_beginEmails; }
    QList<platform::AuthAttempt> requestCodeAttempts() const { return m_requestCodeAttempts; }
    QStringList submittedCodes() const { return m_submittedCodes; }
    int signOutCalls() const { return m_signOutCalls; }

    // ---- quitting
    // Calls `onEndSessionNotKept` (when set), then takes the step delay, then counts itself done.
    QCoro::Task<> endSessionNotKept() override;
    void setOnEndSessionNotKept(std::function<void()> hook) { m_onEndSessionNotKept = std::move(hook); }
    int endSessionNotKeptCalls() const { return m_endSessionNotKeptCalls; }
    int endSessionNotKeptDone() const { return m_endSessionNotKeptDone; }

    // A service error as the identity service reports it.
    static platform::IdentityError serviceError(QString code, QString message = {}, QString longMessage = {});
    static platform::IdentityError networkError(int networkCode, QString description = QStringLiteral("network down"));
    static platform::IdentityError cancelledError();
    static platform::IdentityError clientError(QString description);

private:
    QCoro::Task<> stepDelay();

    bool m_loaded = true;
    std::optional<platform::IdentityUser> m_user;
    std::optional<platform::IdentitySession> m_session;
    int m_sessionCounter = 0;
    support::EventStream<platform::IdentityEvent> m_events;

    TokenAnswer m_defaultToken = TokenAnswer(std::optional<QString>());
    std::deque<TokenAnswer> m_tokenAnswers;
    std::chrono::milliseconds m_tokenDelay{0};
    const std::shared_ptr<platform::SessionTokenCache> m_tokenCache = std::make_shared<platform::SessionTokenCache>();
    QList<TokenCall> m_tokenCalls;

    std::deque<AttemptAnswer> m_beginAnswers, m_requestCodeAnswers, m_submitAnswers;
    std::deque<SignOutAnswer> m_signOutAnswers;
    std::optional<platform::IdentityUser> m_userOnSubmit;
    std::chrono::milliseconds m_stepDelay{0};
    QStringList m_beginEmails;
    QList<platform::AuthAttempt> m_requestCodeAttempts;
    QStringList m_submittedCodes;
    int m_signOutCalls = 0;
    std::function<void()> m_onEndSessionNotKept;
    int m_endSessionNotKeptCalls = 0;
    int m_endSessionNotKeptDone = 0;
    int m_attemptCounter = 0;
};

}  // namespace tessaloom::testing
