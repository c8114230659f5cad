#pragma once

#include "platform/identity/CredentialStore.h"

#include <QCoroTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace tessaloom::testing {

// A credential store in memory whose state the test keeps after handing the store to a client.
struct MemoryStoreState {
    enum class Mode {
        Works,
        Fails,       // every operation reports an error at once
        WriteFails,  // reads and removals work, writes fail
        Slow,        // every operation answers only after `delay`, and then with an error
        Never,       // no operation ever answers
    };
    Mode mode = Mode::Works;
    std::chrono::milliseconds delay{300};
    // While set, operations wait (a locked keyring waiting to be unlocked); they then answer by `mode`.
    bool held = false;
    std::optional<QByteArray> data;
    int reads = 0;
    int writes = 0;
    int removes = 0;
};

class MemoryCredentialStore final : public platform::CredentialStore {
public:
    explicit MemoryCredentialStore(std::shared_ptr<MemoryStoreState> state)
        : m_state(std::move(state))
    {}

    QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> read() override
    {
        auto state = m_state;
        ++state->reads;
        if (auto failure = co_await failureOf(state, false))
            co_return support::unexpected(*failure);
        const std::optional<QByteArray> data = state->data;  // a copy: co_return moves from what it is given
        co_return data;
    }

    QCoro::Task<support::Expected<support::Done, QString>> write(QByteArray data) override
    {
        auto state = m_state;
        ++state->writes;
        if (auto failure = co_await failureOf(state, true))
            co_return support::unexpected(*failure);
        state->data = data;
        co_return support::Done{};
    }

    QCoro::Task<support::Expected<support::Done, QString>> remove() override
    {
        auto state = m_state;
        ++state->removes;
        if (auto failure = co_await failureOf(state, false))
            co_return support::unexpected(*failure);
        state->data.reset();
        co_return support::Done{};
    }

private:
    static QCoro::Task<std::optional<QString>> failureOf(std::shared_ptr<MemoryStoreState> state, bool writing)
    {
        using namespace std::chrono_literals;
        while (state->held || state->mode == MemoryStoreState::Mode::Never)
            co_await QCoro::sleepFor(5ms);
        switch (state->mode) {
        case MemoryStoreState::Mode::Works:
            co_return std::nullopt;
        case MemoryStoreState::Mode::Fails:
            co_return QString::fromLatin1("test store refuses");
        case MemoryStoreState::Mode::WriteFails:
            if (writing)
                co_return QString::fromLatin1("test store refuses writes");
            co_return std::nullopt;
        case MemoryStoreState::Mode::Slow:
            co_await QCoro::sleepFor(state->delay);
            co_return QString::fromLatin1("test store did not answer");
        case MemoryStoreState::Mode::Never:
            break;
        }
        co_return std::nullopt;
    }

    std::shared_ptr<MemoryStoreState> m_state;
};

}  // namespace tessaloom::testing
