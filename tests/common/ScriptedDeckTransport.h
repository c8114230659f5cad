#pragma once

#include "deck/DeckTransport.h"

#include "support/Completion.h"

#include <deque>
#include <functional>
#include <utility>
#include <vector>

// A deck transport that answers scripted outcomes in order. While `hold` is set, each fetch waits
// for release() so that a test can act while a fetch is in flight; a test's cleanup releases
// whatever a failed test left held.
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
            tessaloom::support::Completion<bool> release;
            m_held.push_back(release);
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

    // Lets the fetches in flight answer (in a later turn of the event loop).
    void release()
    {
        for (auto &held : std::exchange(m_held, {}))
            held.complete(true);
    }

private:
    std::vector<tessaloom::support::Completion<bool>> m_held;
};
