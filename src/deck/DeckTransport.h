#pragma once

#include "deck/Deck.h"
#include "deck/DeckJson.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace tessaloom::deck {

// What one deck fetch came to. Every failure is a case with a short English message; nothing throws.
class DeckFetchOutcome final {
public:
    struct Loaded {
        Deck deck;
        friend bool operator==(const Loaded &, const Loaded &) = default;
    };
    struct RateLimited {
        std::optional<double> retryAfter;  // seconds, 0...300, from "Retry-After"
        friend bool operator==(const RateLimited &, const RateLimited &) = default;
    };
    struct Transient {
        QString message;
        friend bool operator==(const Transient &, const Transient &) = default;
    };
    struct Unauthorized {
        friend bool operator==(const Unauthorized &, const Unauthorized &) = default;
    };

    static DeckFetchOutcome loaded(Deck deck) { return DeckFetchOutcome(Loaded{std::move(deck)}); }
    static DeckFetchOutcome rateLimited(std::optional<double> retryAfter) { return DeckFetchOutcome(RateLimited{retryAfter}); }
    static DeckFetchOutcome transient(QString message) { return DeckFetchOutcome(Transient{std::move(message)}); }
    static DeckFetchOutcome unauthorized() { return DeckFetchOutcome(Unauthorized{}); }

    template <typename Case>
    const Case *as() const { return std::get_if<Case>(&m_value); }
    const auto &value() const { return m_value; }

    friend bool operator==(const DeckFetchOutcome &, const DeckFetchOutcome &) = default;

private:
    using Value = std::variant<Loaded, RateLimited, Transient, Unauthorized>;
    explicit DeckFetchOutcome(Value value) : m_value(std::move(value)) {}
    Value m_value;
};

// Fetches today's deck. `fetchDeck` never fails: every problem is an outcome.
class DeckTransport {
public:
    virtual ~DeckTransport() = default;
    virtual QCoro::Task<DeckFetchOutcome> fetchDeck() = 0;
};

// Decodes a deck body on a worker thread of the global pool, so that a large or hostile body
// never stalls the caller's event loop; the awaiting coroutine continues on its own thread.
QCoro::Task<DeckDecodeResult> decodeDeckInBackground(QByteArray body);

}  // namespace tessaloom::deck
