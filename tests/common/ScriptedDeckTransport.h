#pragma once

#include "deck/DeckTransport.h"

#include "support/Completion.h"

#include <deque>
#include <functional>

// A deck transport that answers scripted outcomes in order. While `hold` is set, each fetch waits
// for release() so that a test can act while a fetch is in flight.
class ScriptedDeckTransport final : public tessaloom::deck::DeckTransport {
public:
    using DeckFetchOutcome = tessaloom::deck::DeckFetchOutcome;

    std::deque<DeckFetchOutcome> outcomes;
    bool hold = false;
    int calls = 0;
    std::function<void()> beforeAnswer;  // e.g. moves the test clock to the time the answer arrives

    QCoro::Task<DeckFetchOutcome> fetchDeck() override
    {
        ++calls;
        if (hold) {
            m_release = tessaloom::support::Completion<bool>();
            auto release = *m_release;  // release() resets m_release while this fetch waits
            co_await release;
        }
        if (beforeAnswer)
            beforeAnswer();
        if (outcomes.empty())
            co_return DeckFetchOutcome::transient(QStringLiteral("unscripted"));
        auto outcome = std::move(outcomes.front());
        outcomes.pop_front();
        co_return outcome;
    }

    // Lets the fetch in flight answer (in a later turn of the event loop).
    void release()
    {
        if (auto release = std::exchange(m_release, std::nullopt))
            release->complete(true);
    }

private:
    std::optional<tessaloom::support::Completion<bool>> m_release;
};
