/*
 * Implements the live identity client's configuration, session state, loading of the stored
 * session, and queued writes to the credential store. The constructor resolves the service URL and
 * queues readStoredSession, whose read is guarded by a storeWait timer that may mark the client
 * loaded early; the read restores a stored session unless a sign-in came first. activate and
 * forgetSession change the session, clear the token cache, update the user and publish an
 * IdentityEvent. Store writes go through storeSession, which keeps only the latest wish, and
 * runStoreOperations, which runs one operation at a time and emits storeSettled once nothing is
 * pending.
 */
#include "platform/identity/LiveIdentityClient.h"

#include "platform/identity/IdentityServiceUrl.h"
#include "platform/identity/SecretServiceCredentialStore.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QLoggingCategory>
#include <QTimer>

#include <exception>

Q_LOGGING_CATEGORY(lcIdentityClient, TESSALOOM_BUNDLE_ID ".IdentityClient")

namespace tessaloom::platform {
namespace {

using LogLevel = IdentityClientOptions::LogLevel;

QString normalisedServiceUrl(const support::Expected<QUrl, QString> &url)
{
    // Stripping the trailing slash and normalising the path let a base URL written with or without
    // a final slash compare equal to a stored serviceUrl; an invalid base URL gives an empty text.
    return url ? url->adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString(QUrl::FullyEncoded)
               : QString();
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
    // The static QPointer makes later calls return the first client while it lives; once that
    // client is destroyed, a new one is built.
    static QPointer<LiveIdentityClient> configured;
    if (configured)
        return configured;
    LiveIdentityClient::Config config;
    config.serviceUrl = serviceUrl.value_or(configuredIdentityServiceUrl());
    config.publishableKey = std::move(publishableKey);
    config.store = std::make_unique<SecretServiceCredentialStore>(options.keychainService);
    config.options = std::move(options);
    // Parented to the application object, so its lifetime follows the application's.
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
    , m_storeWait(config.storeWait)
    , m_quitWait(config.quitWait)
{
    if (m_options.proxyUrl && logs(LogLevel::Error))
        qCWarning(lcIdentityClient) << "a proxy for the identity client is not supported; requests go direct";
    if (!m_baseUrl && logs(LogLevel::Error))
        qCWarning(lcIdentityClient).noquote() << m_baseUrl.error();
    // Loading starts once the event loop runs, so whoever configured the client can connect first.
    QMetaObject::invokeMethod(
        this, [this] { readStoredSession(); }, Qt::QueuedConnection);
}

LiveIdentityClient::~LiveIdentityClient()
{
    // Readers on other threads may still hold the cache.
    m_tokenCache->clear();
}

bool LiveIdentityClient::logs(LogLevel level) const
{
    // Enum order is severity: with leastLogLevel Warning, Warning and Error are logged while Debug
    // and Info are not; None turns off every level.
    return m_options.leastLogLevel != LogLevel::None && int(level) >= int(m_options.leastLogLevel);
}

// ---- state ----

void LiveIdentityClient::setLoaded(bool loaded)
{
    // Signals fire only on a real change, so repeated calls with the same value emit nothing.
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

void LiveIdentityClient::activate(const StoredSession &session)
{
    // previous is taken before the assignment so the event names both the old and the new session.
    const std::optional<IdentitySession> previous = publicSession(m_session);
    m_session = session;
    m_tokenCache->clear();
    m_tokenFetch.reset();  // a fetch still running belongs to the previous session
    setUser(session.user);
    m_events.publish(IdentityEvent{previous, publicSession(m_session)});
}

std::optional<LiveIdentityClient::StoredSession> LiveIdentityClient::forgetSession()
{
    if (!m_session)
        return std::nullopt;
    std::optional<StoredSession> forgotten = std::move(m_session);
    // Moving out of an optional leaves it engaged, so the reset is still needed.
    m_session.reset();
    m_tokenCache->clear();
    m_tokenFetch.reset();
    // The stored credential is queued for removal and is removed in the background; this call does
    // not wait for the store.
    storeSession(std::nullopt);
    setUser(std::nullopt);
    m_events.publish(IdentityEvent{publicSession(forgotten), std::nullopt});
    return forgotten;
}

std::shared_ptr<support::EventSubscription<IdentityEvent>> LiveIdentityClient::identityEvents()
{
    return m_events.subscribe();
}

// ---- loading ----

QCoro::Task<> LiveIdentityClient::readStoredSession()
{
    if (!m_store) {
        setLoaded(true);
        co_return;
    }
    QPointer<LiveIdentityClient> self(this);
    // Marking the store busy makes writes requested during the read wait, and runStoreOperations
    // at the end carries them out.
    m_storeBusy = true;
    // A locked keyring may wait for the user to unlock it: the client does not wait that long, and uses
    // the answer whenever it comes.
    QTimer::singleShot(m_storeWait, this, [this] {
        // If the read already answered, m_loaded is true and the timer does nothing.
        if (m_loaded)
            return;
        m_storeStalled = true;
        if (logs(LogLevel::Error))
            qCWarning(lcIdentityClient) << "The Secret Service has not answered yet: until it does, your sign-in will "
                                           "not be remembered after you quit.";
        setLoaded(true);
    });

    support::Expected<std::optional<QByteArray>, QString> stored =
        support::unexpected(QStringLiteral("reading failed"));
    try {
        stored = co_await m_store->read();
    } catch (const std::exception &e) {
        stored = support::unexpected(QString::fromUtf8(e.what()));
    }
    // The client may have been destroyed while the store was being read; nothing of it may be
    // touched then.
    if (!self)
        co_return;
    // late is true when the timer already marked the client loaded, and it chooses between the
    // warnings below.
    const bool late = m_loaded;
    m_storeStalled = false;
    m_storeWorks = stored.hasValue();
    if (!stored) {
        if (!late && logs(LogLevel::Error))
            qCWarning(lcIdentityClient) << "No Secret Service is available, so your sign-in will not be remembered "
                                           "after you quit.";
        if (logs(LogLevel::Debug))
            qCDebug(lcIdentityClient).noquote() << "secure store: " + stored.error();
    } else {
        if (late && logs(LogLevel::Info))
            qCInfo(lcIdentityClient) << "The Secret Service has answered: your sign-in is remembered again.";
        if (stored.value())
            restore(*stored.value());
    }
    // setLoaded does nothing if the timer already ran; runStoreOperations then carries out any
    // write or removal asked for during the read.
    setLoaded(true);
    m_storeBusy = false;
    runStoreOperations();
}

void LiveIdentityClient::restore(const QByteArray &data)
{
    // Whoever signed in (or out) while the store was slow decided what the store is to hold.
    if (m_signedInSinceLaunch || m_session) {
        if (logs(LogLevel::Debug))
            qCDebug(lcIdentityClient) << "a sign-in happened before the store answered; the stored session is not used";
        return;
    }
    const auto session = identity_protocol::parseStoredSession(data);
    if (!session) {
        if (logs(LogLevel::Error))
            qCWarning(lcIdentityClient).noquote() << "stored session unreadable: " + session.error();
    } else if (session->serviceUrl != m_serviceUrl) {
        if (logs(LogLevel::Debug))
            qCDebug(lcIdentityClient) << "stored session belongs to another identity service; not used";
    } else {
        if (logs(LogLevel::Debug))
            qCDebug(lcIdentityClient).noquote() << "restored session of user" << session->user.id;
        activate(*session);
    }
}

// ---- the credential store ----

void LiveIdentityClient::storeSession(std::optional<QByteArray> data)
{
    if (!m_store)
        return;
    // m_storeWish nests one optional in another: empty outside means nothing pending, empty inside
    // means remove; only the latest wish is kept, so a write followed by a removal leaves only the
    // removal.
    m_storeWish = std::move(data);
    runStoreOperations();
}

QCoro::Task<> LiveIdentityClient::runStoreOperations()
{
    // A loop already running picks up the new wish itself, so a second loop is not started.
    if (!m_store || m_storeBusy)
        co_return;
    QPointer<LiveIdentityClient> self(this);
    m_storeBusy = true;
    while (m_storeWish) {
        const std::optional<QByteArray> data = *m_storeWish;
        m_storeWish.reset();
        // The store counts as not working while an operation is outstanding.
        m_storeWorks = false;
        support::Expected<support::Done, QString> answer = support::unexpected(QStringLiteral("the store failed"));
        try {
            if (data)
                answer = co_await m_store->write(*data);
            else
                answer = co_await m_store->remove();
        } catch (const std::exception &e) {
            answer = support::unexpected(QString::fromUtf8(e.what()));
        }
        if (!self)
            co_return;
        m_storeStalled = false;
        m_storeWorks = answer.hasValue();
        if (!answer && logs(LogLevel::Error))
            qCWarning(lcIdentityClient).noquote()
                << (data ? "could not store the session: " : "could not remove the stored session: ") + answer.error();
    }
    m_storeBusy = false;
    Q_EMIT storeSettled();
}

QCoro::Task<> LiveIdentityClient::awaitStoreSettled()
{
    // A store that left an earlier request unanswered is not waited for again until it answers.
    if (!m_store || m_storeStalled || (!m_storeBusy && !m_storeWish))
        co_return;
    QPointer<LiveIdentityClient> self(this);
    // Waits for storeSettled at most storeWait; on a timeout the store is marked stalled, so later
    // calls return at once until an answer clears m_storeStalled.
    const auto settled = co_await qCoro(this, &LiveIdentityClient::storeSettled, m_storeWait);
    if (self && !settled)
        m_storeStalled = true;
}

}  // namespace tessaloom::platform
