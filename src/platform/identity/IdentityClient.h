#pragma once

#include "support/EventStream.h"
#include "support/Expected.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace tessaloom::platform {

struct IdentityUser {
    QString id;
    QString primaryEmail;
    friend bool operator==(const IdentityUser &, const IdentityUser &) = default;
};

// Callers look only at a session's presence; the fields are for the client's own use and for logs.
struct IdentitySession {
    QString id;
    QString userId;
    friend bool operator==(const IdentitySession &, const IdentitySession &) = default;
};

// The one event the application acts on: the active session changed.
struct IdentityEvent {
    std::optional<IdentitySession> previous;
    std::optional<IdentitySession> current;

    // A session began where there was none.
    bool isSignIn() const { return !previous && current; }
};

// Why an identity operation failed.
struct IdentityError {
    enum class Kind {
        Service,    // the identity service answered with an error body (code, message, long message)
        Network,    // the request never got an answer (networkCode is the transport's error number)
        Cancelled,  // the waiting task was cancelled
        Client,     // the client refused on its own (message says why)
    };
    Kind kind = Kind::Client;
    QString code;         // Service: the service's error code, e.g. "authentication_invalid"
    QString message;      // Service: short message; Client/Network: the description
    QString longMessage;  // Service: the long message, may be empty
    int networkCode = 0;  // Network only

    // What a person reads: the service's long message, else its message; else the description.
    QString localizedDescription() const { return longMessage.isEmpty() ? message : longMessage; }
    // The session is gone: the caller should treat this as signed out.
    bool meansUnauthorized() const
    {
        return kind == Kind::Service
               && (code == QLatin1String("authentication_invalid") || code == QLatin1String("resource_not_found"));
    }
};

template <typename T>
using IdentityResult = support::Expected<T, IdentityError>;

class IdentityClient;
class SessionTokenCache;

// An e-mail-code sign-in in progress. Views hold it by value and read none of its fields.
struct AuthAttempt {
    QString id;
    QString emailAddress;
};

// Options handed to the identity client once at launch.
struct IdentityClientOptions {
    enum class LogLevel { Debug, Info, Warning, Error, None };
    LogLevel leastLogLevel = LogLevel::Error;
    bool telemetryEnabled = true;
    QString keychainService;  // where the session credential is stored
    std::optional<QString> keychainAccessGroup;
    std::optional<QString> proxyUrl;
    QString redirectUrl;        // "<bundle identifier>://callback"
    QString callbackUrlScheme;  // the bundle identifier
    bool watchConnectivityEnabled = false;
    bool sessionSharingEnabled = false;
    bool hasLogHandler = false;
    bool hasRequestHooks = false;
    bool hasResponseHooks = false;
};

// The process-wide client of the hosted identity service. Confined to the main thread;
// `isLoaded` and `currentUser` notify on every change.
class IdentityClient : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~IdentityClient() override = default;

    virtual bool isLoaded() const = 0;
    virtual std::optional<IdentityUser> currentUser() const = 0;

    // The active session's bearer token; none when nobody is signed in. Renewed first when it
    // expires within `expiryBuffer`; fetched past the cache when `forceRefresh`.
    virtual QCoro::Task<IdentityResult<std::optional<QString>>> sessionToken(std::chrono::milliseconds expiryBuffer,
                                                                             bool forceRefresh) = 0;

    // Where the client keeps its access token for readers on any thread; none when it keeps none there.
    virtual std::shared_ptr<const SessionTokenCache> tokenCache() const { return nullptr; }

    // A new stream of events for one subscriber, delivered on the subscribing thread.
    virtual std::shared_ptr<support::EventSubscription<IdentityEvent>> identityEvents() = 0;

    virtual QCoro::Task<IdentityResult<AuthAttempt>> beginAuthAttempt(QString emailAddress) = 0;
    virtual QCoro::Task<IdentityResult<AuthAttempt>> requestEmailCode(AuthAttempt attempt) = 0;
    virtual QCoro::Task<IdentityResult<AuthAttempt>> submitCode(AuthAttempt attempt, QString code) = 0;
    virtual QCoro::Task<IdentityResult<support::Done>> signOut() = 0;

    // For the application's quit: a session this machine could not keep (no secure store took it)
    // is ended at the service, so that no run leaves a live session behind. Finishes within a short,
    // fixed wait whatever the service does; the client's state is left as it is.
    virtual QCoro::Task<> endSessionNotKept() { co_return; }

    // Creates the live client once (later calls answer the same instance), installs it as the shared
    // instance and starts loading the stored session in the background. The service URL defaults to
    // IDENTITY_SERVICE_URL, else the built-in "IdentityServiceURL".
    static IdentityClient *configure(QString publishableKey, IdentityClientOptions options,
                                     std::optional<QString> serviceUrl = std::nullopt);

    // The shared instance: the one configured at launch, or one a test installed.
    static IdentityClient *shared();
    static void setShared(IdentityClient *client);
    // The shared instance's token cache; unlike shared(), safe to call from any thread.
    static std::shared_ptr<const SessionTokenCache> sharedTokenCache();
    // The shared instance's signed-in user id as it last announced it; safe to call from any thread.
    static std::optional<QString> sharedUserID();

    // The signed-in user's id on `client`; none when nobody is signed in or there is no client.
    static std::optional<QString> currentUserID(const IdentityClient *client = shared());

Q_SIGNALS:
    void isLoadedChanged();
    void currentUserChanged();
};

}  // namespace tessaloom::platform
