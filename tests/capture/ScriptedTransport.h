#pragma once

#include "capture/CaptureTransport.h"
#include "support/BootClock.h"
#include "support/BootSleep.h"
#include "support/Completion.h"

#include <QList>
#include <QMutex>
#include <QThread>

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tessaloom::testing {

// A capture transport that answers from a script and records every attempt. Each answer may take
// a while, or wait until the test releases it (a gate). A test that fails before it releases a gate
// has openGates() called at its end, so that nothing stays waiting into the next test.
// Thread-safe; like the live transport it answers on the thread it was called on.
class ScriptedTransport final : public capture::CaptureTransport {
public:
    struct Answer {
        capture::CaptureDelivery outcome = capture::CaptureDelivery::delivered();
        std::chrono::milliseconds delay{0};
        std::optional<support::Completion<bool>> gate;  // answers only once completed
        bool throws = false;                            // ends by an exception instead of an outcome
    };
    struct Attempt {
        capture::PendingCapture capture;
        bool interactive = false;
        QThread *thread = nullptr;
        support::BootClock::time_point startedAt;
        std::optional<support::BootClock::time_point> answeredAt;
    };

    void enqueue(capture::CaptureDelivery outcome, std::chrono::milliseconds delay = {})
    {
        QMutexLocker lock(&m_mutex);
        m_script.push_back(Answer{std::move(outcome), delay, std::nullopt});
    }
    // The next attempt answers `outcome` only after the returned gate is completed.
    support::Completion<bool> enqueueGated(capture::CaptureDelivery outcome)
    {
        support::Completion<bool> gate;
        QMutexLocker lock(&m_mutex);
        m_script.push_back(Answer{std::move(outcome), {}, gate});
        m_gates.push_back(gate);
        return gate;
    }
    // Opens every gate still shut, whether its attempt has come or not; answers how many were.
    int openGates()
    {
        std::vector<support::Completion<bool>> gates;
        {
            QMutexLocker lock(&m_mutex);
            gates.swap(m_gates);
        }
        int opened = 0;
        for (auto &gate : gates)
            opened += gate.complete(true) ? 1 : 0;
        return opened;
    }
    // The next attempt breaks the transport's promise never to fail: it throws.
    void enqueueThrow()
    {
        QMutexLocker lock(&m_mutex);
        m_script.push_back(Answer{capture::CaptureDelivery::delivered(), {}, std::nullopt, true});
    }
    // What every attempt answers once the script is used up.
    void setDefault(capture::CaptureDelivery outcome, std::chrono::milliseconds delay = {})
    {
        QMutexLocker lock(&m_mutex);
        m_default = Answer{std::move(outcome), delay, std::nullopt};
    }

    QList<Attempt> attempts() const
    {
        QMutexLocker lock(&m_mutex);
        return m_attempts;
    }
    qsizetype attemptCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_attempts.size();
    }
    qsizetype answeredCount() const
    {
        QMutexLocker lock(&m_mutex);
        return std::count_if(m_attempts.begin(), m_attempts.end(),
                             [](const Attempt &a) { return a.answeredAt.has_value(); });
    }

    QCoro::Task<capture::CaptureDelivery> attemptDelivery(capture::PendingCapture capture, bool interactive) override
    {
        Answer answer;
        qsizetype index = 0;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_script.empty()) {
                answer = std::move(m_script.front());
                m_script.pop_front();
            } else {
                answer = m_default;
            }
            index = m_attempts.size();
            m_attempts.append(
                Attempt{capture, interactive, QThread::currentThread(), support::BootClock::now(), std::nullopt});
        }
        if (answer.gate)
            co_await *answer.gate;
        if (answer.delay.count() > 0)
            co_await support::sleepFor(answer.delay);
        {
            QMutexLocker lock(&m_mutex);
            m_attempts[index].answeredAt = support::BootClock::now();
        }
        if (answer.throws)
            throw std::runtime_error("scripted failure");
        co_return answer.outcome;
    }

private:
    mutable QMutex m_mutex;
    std::deque<Answer> m_script;
    Answer m_default;
    QList<Attempt> m_attempts;
    std::vector<support::Completion<bool>> m_gates;  // every gate handed out
};

}  // namespace tessaloom::testing
