#pragma once

#include "capture/HttpSession.h"
#include "capture/TokenProvider.h"
#include "deck/Deck.h"
#include "deck/DeckJson.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>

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
    static DeckFetchOutcome rateLimited(std::optional<double> retryAfter)
    {
        return DeckFetchOutcome(RateLimited{retryAfter});
    }
    static DeckFetchOutcome transient(QString message) { return DeckFetchOutcome(Transient{std::move(message)}); }
    static DeckFetchOutcome unauthorized() { return DeckFetchOutcome(Unauthorized{}); }

    template <typename Case>
    const Case *as() const
    {
        return std::get_if<Case>(&m_value);
    }
    const auto &value() const { return m_value; }

    friend bool operator==(const DeckFetchOutcome &, const DeckFetchOutcome &) = default;

private:
    using Value = std::variant<Loaded, RateLimited, Transient, Unauthorized>;
    explicit DeckFetchOutcome(Value value)
        : m_value(std::move(value))
    {}
    Value m_value;
};

// Fetches today's deck. `fetchDeck` never fails: every problem is an outcome.
class DeckTransport {
public:
    virtual ~DeckTransport() = default;
    virtual QCoro::Task<DeckFetchOutcome> fetchDeck() = 0;
};

// GET "api/deck" on the server with the session token; one forced token refresh and repeat after a
// 401. Every response, error and token failure becomes an outcome. The body is decoded off the
// caller's thread; the caller resumes on its own thread. Holds no mutable state.
class LiveDeckTransport final : public DeckTransport {
public:
    // Generous for a day's deck; a larger answer is aborted as it arrives and fails as transient.
    static constexpr qint64 kMaxDeckBytes = 4 * 1024 * 1024;

    struct Settings {
        std::optional<QUrl> baseURL;  // none: every fetch answers a transient failure, no request
        capture::TokenProvider tokenProvider;
        std::chrono::milliseconds timeout = std::chrono::seconds(8);
        const capture::HttpSession *session = nullptr;  // none: the shared session
    };

    explicit LiveDeckTransport(Settings settings);
    // The application's transport: apiBaseURL, fetchSessionToken, 8 s, the shared session.
    static std::shared_ptr<LiveDeckTransport> makeDefault();

    QCoro::Task<DeckFetchOutcome> fetchDeck() override;

private:
    Settings m_settings;
};

// Decodes a deck body on a worker thread of the global pool, so that a large or hostile body
// never stalls the caller's event loop; the awaiting coroutine continues on its own thread.
QCoro::Task<DeckDecodeResult> decodeDeckInBackground(QByteArray body);

}  // namespace tessaloom::deck
