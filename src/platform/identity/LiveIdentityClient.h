#pragma once

#include "platform/identity/CredentialStore.h"
#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityProtocol.h"
#include "support/BootClock.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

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

// The identity client speaking the protocol of docs/identity-service.md. Main thread only.
//
// Options: `keychainService` names the Secret Service entry; `proxyUrl` (http:// or socks5://) routes
// the client's requests; `leastLogLevel` is the lowest level this client logs at (None: nothing).
// Ignored, as this layer has no use for them: `telemetryEnabled` (nothing is collected),
// `keychainAccessGroup` (the Secret Service has no access groups), `redirectUrl` and `callbackUrlScheme`
// (the e-mail-code sign-in never leaves the application), `watchConnectivityEnabled`,
// `sessionSharingEnabled`, `hasLogHandler` (logs go to the system log), `hasRequestHooks` and
// `hasResponseHooks`.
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
    };

    // Starts loading the stored session at the next turn of the event loop.
    explicit LiveIdentityClient(Config config, QObject *parent = nullptr);
    ~LiveIdentityClient() override;

    bool isLoaded() const override { return m_loaded; }
    std::optional<IdentityUser> currentUser() const override { return m_user; }

    QCoro::Task<IdentityResult<std::optional<QString>>> sessionToken(std::chrono::milliseconds expiryBuffer,
                                                                      bool forceRefresh) override;
    std::shared_ptr<support::EventSubscription<IdentityEvent>> identityEvents() override;

    QCoro::Task<IdentityResult<AuthAttempt>> beginAuthAttempt(QString emailAddress) override;
    QCoro::Task<IdentityResult<AuthAttempt>> requestEmailCode(AuthAttempt attempt) override;
    QCoro::Task<IdentityResult<AuthAttempt>> submitCode(AuthAttempt attempt, QString code) override;
    QCoro::Task<IdentityResult<support::Done>> signOut() override;

    // Whether sessions are kept in the secure store (false once a store operation failed).
    bool persistsSessions() const { return m_store && m_storeReadable && m_storeWritable; }

private:
    struct HttpAnswer {
        int status = 0;
        QByteArray body;
    };
    struct CachedToken {
        QString jwt;
        support::BootClock::time_point expiresAt;
    };
    using StoredSession = identity_protocol::StoredSession;

    QCoro::Task<> load();
    QCoro::Task<IdentityResult<HttpAnswer>> send(QByteArray method, QStringList path, std::optional<QByteArray> body,
                                                 std::optional<QString> bearer);
    // The answer's body when it is a success; the service's error (or a description of the answer) otherwise.
    static IdentityResult<QByteArray> successBody(const IdentityResult<HttpAnswer> &answer);
    // A successful answer read by `parse`; a failed request or a body it cannot read is the error.
    template <typename T>
    static IdentityResult<T> decodeAnswer(const IdentityResult<HttpAnswer> &answer,
                                          identity_protocol::Parsed<T> (*parse)(const QByteArray &));
    QCoro::Task<> runTokenFetch(std::shared_ptr<TokenFetch> fetch, StoredSession session);
    // Background clean-ups; each catches and logs its own failures.
    QCoro::Task<> removeStoredSession();
    QCoro::Task<> endAtService(StoredSession session);

    void activate(const StoredSession &session, std::optional<CachedToken> token);
    // Forgets the active session here and publishes the change; returns what was forgotten.
    std::optional<StoredSession> forgetSession();
    void setLoaded(bool loaded);
    void setUser(std::optional<IdentityUser> user);
    bool logs(IdentityClientOptions::LogLevel level) const;

    static IdentityError clientError(QString message);
    static IdentityError malformedAnswer(const QString &detail);

    const support::Expected<QUrl, QString> m_baseUrl;
    const QString m_serviceUrl;  // normalised, kept with a stored session
    const QString m_publishableKey;
    const IdentityClientOptions m_options;
    const std::unique_ptr<CredentialStore> m_store;
    const std::chrono::milliseconds m_requestTimeout;
    QNetworkAccessManager *m_network = nullptr;

    bool m_loaded = false;
    bool m_storeReadable = true;  // false: the store failed at loading, nothing is written or removed
    bool m_storeWritable = true;  // false: a write failed, later sessions stay in memory
    std::optional<IdentityUser> m_user;
    std::optional<StoredSession> m_session;
    std::optional<CachedToken> m_token;
    std::shared_ptr<TokenFetch> m_tokenFetch;
    support::EventStream<IdentityEvent> m_events;
};

}  // namespace tessaloom::platform
