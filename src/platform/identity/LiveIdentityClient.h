#pragma once

#include "platform/identity/CredentialStore.h"
#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityProtocol.h"
#include "platform/identity/SessionTokenCache.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcIdentityClient)

namespace tessaloom::platform {

// One access-token request shared by everyone who asks while it runs.
class TokenFetch final : public QObject {
    Q_OBJECT
public:
    std::optional<IdentityResult<std::optional<QString>>> result;
    QString sessionId;  // the session it was made for
Q_SIGNALS:
    void finished();
};

// The identity client speaking the protocol of docs/identity-service.md. Main thread only, apart from
// the token cache it hands out.
//
// Requests go through the process's shared HTTP session, never following a redirect.
//
// Options: `keychainService` names the Secret Service entry; `leastLogLevel` is the lowest level this
// client logs at (None: nothing). Ignored, as this layer has no use for them: `proxyUrl` (the
// application sets none; the shared session has no proxy), `telemetryEnabled` (nothing is collected),
// `keychainAccessGroup` (the Secret Service has no access groups), `redirectUrl` and `callbackUrlScheme`
// (the e-mail-code sign-in never leaves the application), `watchConnectivityEnabled`,
// `sessionSharingEnabled`, `hasLogHandler` (logs go to the system log), `hasRequestHooks` and
// `hasResponseHooks`.
//
// The source is split by concern: LiveIdentityClient.cpp (state, loading, the credential store),
// LiveIdentityClientRequests.cpp (HTTP and error texts), LiveIdentityClientSignIn.cpp (sign-in and
// sign-out) and LiveIdentityClientTokens.cpp (access tokens).
class LiveIdentityClient final : public IdentityClient {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LiveIdentityClient)
public:
    struct Config {
        QString serviceUrl;  // base URL of the identity service
        QString publishableKey;
        IdentityClientOptions options;
        std::unique_ptr<CredentialStore> store;  // none: sessions live in memory only
        std::chrono::milliseconds requestTimeout{15000};
        // How long loading, a sign-in and a sign-out wait for the store; a later answer is still used.
        std::chrono::milliseconds storeWait{4000};
        // How long quitting waits for a store still at work and for the service to end a session
        // the store did not take, together.
        std::chrono::milliseconds quitWait{2000};
    };

    // Starts loading the stored session at the next turn of the event loop.
    explicit LiveIdentityClient(Config config, QObject *parent = nullptr);
    ~LiveIdentityClient() override;

    bool isLoaded() const override { return m_loaded; }
    std::optional<IdentityUser> currentUser() const override { return m_user; }

    QCoro::Task<IdentityResult<std::optional<QString>>> sessionToken(std::chrono::milliseconds expiryBuffer,
                                                                     bool forceRefresh) override;
    std::shared_ptr<const SessionTokenCache> tokenCache() const override { return m_tokenCache; }
    std::shared_ptr<support::EventSubscription<IdentityEvent>> identityEvents() override;

    QCoro::Task<IdentityResult<AuthAttempt>> beginAuthAttempt(QString emailAddress) override;
    QCoro::Task<IdentityResult<AuthAttempt>> requestEmailCode(AuthAttempt attempt) override;
    QCoro::Task<IdentityResult<AuthAttempt>> submitCode(AuthAttempt attempt, QString code) override;
    QCoro::Task<IdentityResult<support::Done>> signOut() override;
    QCoro::Task<> endSessionNotKept() override;

    // Whether the secure store took the last thing asked of it (false while it has not answered).
    bool persistsSessions() const { return m_store && m_storeWorks; }

Q_SIGNALS:
    // The store has answered everything asked of it so far.
    void storeSettled();

private:
    struct HttpAnswer {
        int status = 0;
        QByteArray body;
    };
    using StoredSession = identity_protocol::StoredSession;

    // ---- loading and the credential store (LiveIdentityClient.cpp)
    QCoro::Task<> readStoredSession();
    // Activates a session read from the store, unless someone signed in since launch.
    void restore(const QByteArray &data);
    // Asks the store to hold `data` (none: nothing); operations run one at a time, the latest wish wins.
    void storeSession(std::optional<QByteArray> data);
    QCoro::Task<> runStoreOperations();
    // Waits until the store has answered what was asked of it, at most `storeWait`.
    QCoro::Task<> awaitStoreSettled();

    // ---- requests (LiveIdentityClientRequests.cpp)
    QCoro::Task<IdentityResult<HttpAnswer>> send(QByteArray method, QStringList path, std::optional<QByteArray> body,
                                                 std::optional<QString> bearer);
    // The answer's body when it is a success; the service's error (or a description of the answer) otherwise.
    static IdentityResult<QByteArray> successBody(const IdentityResult<HttpAnswer> &answer);
    // A successful answer read by `parse`; a failed request or a body it cannot read is the error.
    template <typename T>
    static IdentityResult<T> decodeAnswer(const IdentityResult<HttpAnswer> &answer,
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
    static QStringList sessionPath(const QString &id, const QString &action = QString());
    static IdentityError clientError(QString message);
    static IdentityError cancelledError();
    static IdentityError malformedAnswer(const QString &detail);

    // ---- sign-in and sign-out (LiveIdentityClientSignIn.cpp)
    // Background clean-up; catches and logs its own failures.
    QCoro::Task<> endAtService(StoredSession session);

    // ---- tokens (LiveIdentityClientTokens.cpp)
    QCoro::Task<> runTokenFetch(std::shared_ptr<TokenFetch> fetch, StoredSession session);
    void cacheToken(const QString &sessionId, const QString &jwt, std::chrono::seconds expiresIn);

    // ---- state
    void activate(const StoredSession &session);
    // Forgets the active session here and in the store and publishes the change; returns what was forgotten.
    std::optional<StoredSession> forgetSession();
    void setLoaded(bool loaded);
    void setUser(std::optional<IdentityUser> user);
    bool logs(IdentityClientOptions::LogLevel level) const;

    const support::Expected<QUrl, QString> m_baseUrl;
    const QString m_serviceUrl;  // normalised, kept with a stored session
    const QString m_publishableKey;
    const IdentityClientOptions m_options;
    const std::unique_ptr<CredentialStore> m_store;
    const std::chrono::milliseconds m_requestTimeout;
    const std::chrono::milliseconds m_storeWait;
    const std::chrono::milliseconds m_quitWait;
    const std::shared_ptr<SessionTokenCache> m_tokenCache = std::make_shared<SessionTokenCache>();

    bool m_loaded = false;
    bool m_signedInSinceLaunch = false;                    // a late store read then restores nothing
    bool m_storeWorks = false;                             // the store's last answer was a success
    bool m_storeBusy = false;                              // a store operation runs
    bool m_storeStalled = false;                           // the store left a request unanswered past `storeWait`
    std::optional<std::optional<QByteArray>> m_storeWish;  // what the store is to hold next, when set
    std::optional<IdentityUser> m_user;
    std::optional<StoredSession> m_session;
    std::shared_ptr<TokenFetch> m_tokenFetch;
    support::EventStream<IdentityEvent> m_events;
};

}  // namespace tessaloom::platform
