#pragma once

#include "deck/Deck.h"
#include "deck/DeckTransport.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tessaloom::deck {

// Fetches today's deck and holds it for the views. Confined to the main thread.
// At most one fetch is in flight; unforced fetches wait 45 s after the previous one ended and
// until a server-requested pause has passed; every 300 s it refreshes while someone is signed in;
// a failed fetch keeps showing the last good deck; a change of user forgets everything.
// Every property notifies only when its value changes.
class DeckService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tessaloom::deck::DeckService::State state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(std::optional<tessaloom::deck::Deck> lastGood READ lastGood WRITE setLastGood NOTIFY lastGoodChanged)
    Q_PROPERTY(std::optional<QDateTime> lastFetch READ lastFetch WRITE setLastFetch NOTIFY lastFetchChanged)
    Q_PROPERTY(std::optional<QDateTime> rateLimitedUntil READ rateLimitedUntil WRITE setRateLimitedUntil NOTIFY
                   rateLimitedUntilChanged)
    Q_PROPERTY(bool hasDeckItems READ hasDeckItems NOTIFY deckChanged)
    Q_PROPERTY(qint64 flaggedCount READ flaggedCount NOTIFY deckChanged)

public:
    // What the views show.
    class State final {
    public:
        struct Loaded {  // a deck with at least one task
            Deck deck;
            friend bool operator==(const Loaded &, const Loaded &) = default;
        };
        struct Error {
            QString message;
            friend bool operator==(const Error &, const Error &) = default;
        };
        struct Idle {
            friend bool operator==(const Idle &, const Idle &) = default;
        };
        struct Loading {
            friend bool operator==(const Loading &, const Loading &) = default;
        };
        struct Empty {
            friend bool operator==(const Empty &, const Empty &) = default;
        };

        State() = default;  // idle
        static State loaded(Deck deck) { return State(Loaded{std::move(deck)}); }
        static State error(QString message) { return State(Error{std::move(message)}); }
        static State idle() { return State(Idle{}); }
        static State loading() { return State(Loading{}); }
        static State empty() { return State(Empty{}); }

        template <typename Case>
        const Case *as() const
        {
            return std::get_if<Case>(&m_value);
        }
        template <typename Case>
        bool is() const
        {
            return std::holds_alternative<Case>(m_value);
        }

        friend bool operator==(const State &, const State &) = default;

    private:
        using Value = std::variant<Loaded, Error, Idle, Loading, Empty>;
        explicit State(Value value)
            : m_value(std::move(value))
        {}
        Value m_value = Idle{};
    };

    using Clock = std::function<QDateTime()>;
    // Sleeps for a duration on a clock that keeps counting during system sleep; may end early.
    using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

    // `periodicInterval` none: no periodic refresh. Intervals are seconds.
    DeckService(std::shared_ptr<DeckTransport> transport, std::optional<double> periodicInterval, Clock clock,
                double minInterval, Sleep sleep = {}, QObject *parent = nullptr);
    ~DeckService() override;
    Q_DISABLE_COPY_MOVE(DeckService)

    // The one service of the application (45 s gate, 300 s period, the live transport).
    static DeckService &shared();

    // Starts the session listener, the launch fetch (when signed in) and the periodic loop; once.
    void start();

    // One gated fetch and its outcome. Returns at once when a fetch is in flight (forced or not),
    // or, unforced, within `minInterval` of the previous fetch or before a rate-limit deadline.
    QCoro::Task<> refresh(bool force);

    const State &state() const { return m_state; }
    bool isRefreshing() const { return m_isRefreshing; }
    const std::optional<Deck> &lastGood() const { return m_lastGood; }
    std::optional<QDateTime> lastFetch() const { return m_lastFetch; }
    std::optional<QDateTime> rateLimitedUntil() const { return m_rateLimitedUntil; }
    bool hasDeckItems() const;
    qint64 flaggedCount() const;

    // Forgets the user's deck: no last good deck, no fetch or rate limit to wait for, state idle.
    // The session listener does this on a change of user, and so does the deck glance when it sees
    // the change first.
    void forgetDeck();

    void setState(const State &state);
    void setLastGood(const std::optional<Deck> &deck);
    void setLastFetch(const std::optional<QDateTime> &when);
    void setRateLimitedUntil(const std::optional<QDateTime> &when);

    static const QString &unreachableMessage();  // "Couldn’t reach Tessaloom."

Q_SIGNALS:
    void stateChanged();
    void isRefreshingChanged();
    void lastGoodChanged();
    void lastFetchChanged();
    void rateLimitedUntilChanged();
    void deckChanged();  // state or lastGood changed: hasDeckItems and flaggedCount may have

private:
    void watchSessionChanges();
    QCoro::Task<> userMaybeChanged();
    QCoro::Task<> runPeriodicRefresh(double interval);
    void settleAfterFailure();
    void setRefreshing(bool refreshing);
    static bool someoneSignedIn();

    std::shared_ptr<DeckTransport> m_transport;
    std::optional<double> m_periodicInterval;
    Clock m_clock;
    double m_minInterval = 45.0;
    Sleep m_sleep;

    State m_state;
    bool m_isRefreshing = false;
    std::optional<Deck> m_lastGood;
    std::optional<QDateTime> m_lastFetch;
    std::optional<QDateTime> m_rateLimitedUntil;
    bool m_started = false;
    std::optional<QString> m_lastUserID;
};

}  // namespace tessaloom::deck

Q_DECLARE_METATYPE(tessaloom::deck::DeckService::State)
