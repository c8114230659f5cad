#include "deck/DeckService.h"

#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityEventListener.h"
#include "support/BootSleep.h"
#include "support/Detached.h"

#include <QLoggingCategory>
#include <QPointer>

#include <cmath>
#include <exception>

Q_LOGGING_CATEGORY(lcDeckService, TESSALOOM_BUNDLE_ID ".DeckService")

namespace tessaloom::deck {

using platform::IdentityClient;

namespace {

// The periodic refresh counts through system sleep, so it is not late after a suspend.
QCoro::Task<> bootSleep(std::chrono::milliseconds duration)
{
    co_await support::sleepFor(duration);
}

std::chrono::milliseconds toMilliseconds(double seconds)
{
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

QDateTime plusSeconds(const QDateTime &date, double seconds)
{
    return date.addMSecs(std::llround(seconds * 1000.0));
}

}  // namespace

DeckService::DeckService(std::shared_ptr<DeckTransport> transport, std::optional<double> periodicInterval, Clock clock,
                         double minInterval, Sleep sleep, QObject *parent)
    : QObject(parent)
    , m_transport(std::move(transport))
    , m_periodicInterval(periodicInterval)
    , m_clock(std::move(clock))
    , m_minInterval(minInterval)
    , m_sleep(sleep ? std::move(sleep) : Sleep(bootSleep))
{}

DeckService::~DeckService() = default;

DeckService &DeckService::shared()
{
    // Made on first use and never destroyed: its tasks may outlive any scope.
    static DeckService *const instance = new DeckService(
        LiveDeckTransport::makeDefault(), 300.0, [] { return QDateTime::currentDateTimeUtc(); }, 45.0);
    return *instance;
}

const QString &DeckService::unreachableMessage()
{
    static const QString message = QStringLiteral("Couldn\u2019t reach Tessaloom.");
    return message;
}

bool DeckService::someoneSignedIn()
{
    const auto *identity = IdentityClient::shared();
    return identity && identity->currentUser().has_value();
}

void DeckService::start()
{
    if (m_started)
        return;
    m_started = true;
    m_lastUserID = IdentityClient::currentUserID();

    // Each task runs until its first suspension now and goes on from the event loop; nothing
    // keeps or cancels them.
    watchSessionChanges();
    if (someoneSignedIn())
        support::runDetached(refresh(false), lcDeckService(), "launch refresh");
    if (m_periodicInterval)
        support::runDetached(runPeriodicRefresh(*m_periodicInterval), lcDeckService(), "periodic refresh");
}

QCoro::Task<> DeckService::refresh(bool force)
{
    // The check and the setting of isRefreshing happen with no suspension between them.
    if (m_isRefreshing)
        co_return;
    const QDateTime now = m_clock();
    if (!force) {
        if (m_rateLimitedUntil && now < *m_rateLimitedUntil)
            co_return;
        if (m_lastFetch) {
            const double elapsed = double(m_lastFetch->msecsTo(now)) / 1000.0;
            if (elapsed < m_minInterval)  // also when the wall clock went back
                co_return;
        }
    }
    if (!m_lastGood)
        setState(State::loading());
    setRefreshing(true);
    // The identity client's user, not m_lastUserID: that one lags until the session listener runs.
    const std::optional<QString> fetchedFor = IdentityClient::currentUserID();

    QPointer<DeckService> self(this);
    const std::shared_ptr<DeckTransport> transport = m_transport;  // outlives a service deleted meanwhile
    std::optional<DeckFetchOutcome> outcome;
    try {
        outcome = co_await transport->fetchDeck();
    } catch (const std::exception &e) {
        outcome = DeckFetchOutcome::transient(QString::fromUtf8(e.what()));
    } catch (...) {
        outcome = DeckFetchOutcome::transient(QStringLiteral("Unknown failure"));
    }
    if (!self)
        co_return;

    const std::optional<QString> answeredFor = IdentityClient::currentUserID();
    if (answeredFor != fetchedFor) {
        // The user changed while the fetch ran: the answer is the previous user's deck and must not
        // be shown to the new one, not even until the session listener catches up.
        setRefreshing(false);
        // A listener that has caught up already had its forced refresh dropped, so it runs now;
        // one that has not will reset and fetch when it takes the event.
        if (answeredFor && m_lastUserID == answeredFor)
            co_await refresh(true);
        co_return;
    }

    setLastFetch(m_clock());
    if (const auto *loaded = outcome->as<DeckFetchOutcome::Loaded>()) {
        setRateLimitedUntil(std::nullopt);
        setLastGood(loaded->deck);
        setState(loaded->deck.hasItems() ? State::loaded(loaded->deck) : State::empty());
    } else if (const auto *limited = outcome->as<DeckFetchOutcome::RateLimited>()) {
        const double pause =
            limited->retryAfter && std::isfinite(*limited->retryAfter) ? *limited->retryAfter : m_minInterval;
        setRateLimitedUntil(plusSeconds(m_clock(), pause));
        settleAfterFailure();
    } else if (const auto *transient = outcome->as<DeckFetchOutcome::Transient>()) {
        qCDebug(lcDeckService).noquote() << QStringLiteral("deck refresh transient: ") + transient->message;
        settleAfterFailure();
    } else {
        setLastGood(std::nullopt);
        setState(State::idle());
    }
    setRefreshing(false);
}

void DeckService::forgetDeck()
{
    setLastGood(std::nullopt);
    setLastFetch(std::nullopt);
    setRateLimitedUntil(std::nullopt);
    setState(State::idle());
}

void DeckService::settleAfterFailure()
{
    if (m_lastGood)
        setState(m_lastGood->hasItems() ? State::loaded(*m_lastGood) : State::empty());
    else
        setState(State::error(unreachableMessage()));
}

void DeckService::watchSessionChanges()
{
    platform::startIdentityListener(
        this, [this](platform::IdentityEvent) { return userMaybeChanged(); }, lcDeckService(), "session listener");
}

QCoro::Task<> DeckService::userMaybeChanged()
{
    // Only the user matters, not the sessions: a new session of the same user changes nothing.
    const std::optional<QString> userID = IdentityClient::currentUserID();
    if (userID == m_lastUserID)
        co_return;
    m_lastUserID = userID;
    forgetDeck();
    if (userID)
        co_await refresh(true);
}

QCoro::Task<> DeckService::runPeriodicRefresh(double interval)
{
    QPointer<DeckService> self(this);
    const Sleep sleep = m_sleep;
    const auto duration = toMilliseconds(interval);
    while (self) {
        try {
            co_await sleep(duration);
        } catch (const std::exception &) {
            // A sleep that ends early counts as finished.
        }
        if (!self)
            break;
        if (someoneSignedIn())
            co_await self->refresh(false);
    }
}

bool DeckService::hasDeckItems() const
{
    if (const auto *loaded = m_state.as<State::Loaded>())
        return loaded->deck.hasItems();
    return m_lastGood && m_lastGood->hasItems();
}

qint64 DeckService::flaggedCount() const
{
    if (const auto *loaded = m_state.as<State::Loaded>())
        return loaded->deck.attentionCount;
    return m_lastGood ? m_lastGood->attentionCount : 0;
}

void DeckService::setState(const State &state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
    Q_EMIT deckChanged();
}

void DeckService::setLastGood(const std::optional<Deck> &deck)
{
    if (m_lastGood == deck)
        return;
    m_lastGood = deck;
    Q_EMIT lastGoodChanged();
    Q_EMIT deckChanged();
}

void DeckService::setLastFetch(const std::optional<QDateTime> &when)
{
    if (m_lastFetch == when)
        return;
    m_lastFetch = when;
    Q_EMIT lastFetchChanged();
}

void DeckService::setRateLimitedUntil(const std::optional<QDateTime> &when)
{
    if (m_rateLimitedUntil == when)
        return;
    m_rateLimitedUntil = when;
    Q_EMIT rateLimitedUntilChanged();
}

void DeckService::setRefreshing(bool refreshing)
{
    if (m_isRefreshing == refreshing)
        return;
    m_isRefreshing = refreshing;
    Q_EMIT isRefreshingChanged();
}

}  // namespace tessaloom::deck
