#pragma once

#include "ScriptedTransport.h"
#include "capture/CaptureQueue.h"
#include "capture/QueueFile.h"
#include "common/AwaitTask.h"
#include "support/BootSleep.h"
#include "support/Completion.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

namespace tessaloom::testing {

inline const QString kQueueCategory = QStringLiteral(TESSALOOM_BUNDLE_ID ".CaptureQueue");

// Debug lines are off in test runs (QT_LOGGING_RULES); the queue's own ones are what some tests
// read, so turn them on whatever the rules say.
inline void enableQueueDebugLines()
{
    static QLoggingCategory::CategoryFilter previous = nullptr;
    previous = QLoggingCategory::installFilter([](QLoggingCategory *category) {
        if (previous)
            previous(category);
        if (QLatin1String(category->categoryName()).startsWith(QLatin1String(TESSALOOM_BUNDLE_ID ".Capture")))
            category->setEnabled(QtDebugMsg, true);
    });
}

// The signed-in user the queue's owner function reports, and the counts it reported; shared with
// the queue's thread.
struct QueueObserver {
    mutable QMutex mutex;
    std::optional<QString> owner;
    QList<capture::CaptureQueue::State> states;

    void setOwner(std::optional<QString> id)
    {
        QMutexLocker lock(&mutex);
        owner = std::move(id);
    }
    QList<capture::CaptureQueue::State> reported() const
    {
        QMutexLocker lock(&mutex);
        return states;
    }
};

inline QCoro::Task<std::optional<QString>> observedOwner(std::shared_ptr<QueueObserver> observer)
{
    // A copy: QCoro 0.8 moves from an lvalue handed to co_return.
    std::optional<QString> owner;
    {
        QMutexLocker lock(&observer->mutex);
        owner = observer->owner;
    }
    co_return owner;
}

inline capture::CaptureQueue::OwnerFunction ownerFunction(std::shared_ptr<QueueObserver> observer)
{
    return [observer] { return observedOwner(observer); };
}

inline capture::CaptureQueue::StateHandler stateRecorder(std::shared_ptr<QueueObserver> observer)
{
    return [observer](capture::CaptureQueue::State state) {
        QMutexLocker lock(&observer->mutex);
        observer->states.append(state);
    };
}

inline capture::PendingCapture makeCapture(QString title, std::optional<QString> owner = std::nullopt)
{
    return capture::PendingCapture::create(std::move(title), std::move(owner));
}

// The value of an awaited operation of the queue. One that did not finish in time fails the test
// (which also ends a QTRY around it at once) and gives an empty value: never an exception that
// ends the test executable and hides every later case.
template <typename T>
T answered(std::optional<T> value, std::source_location where = std::source_location::current())
{
    if (value)
        return std::move(*value);
    QTest::qFail("the queue did not answer in time", where.file_name(), int(where.line()));
    return T{};
}

// The end of a test's queue, passed or failed: opens the transport's gates that the test left shut
// and, if there were any (or the caller opened gates of its own), waits a few seconds at most until
// the queue has nothing under way, so that nothing of this test goes on into the next one or writes
// into its removed folder.
inline void openGatesAndSettle(ScriptedTransport &transport, const std::shared_ptr<capture::CaptureQueue> &queue,
                               bool otherGatesOpened = false)
{
    if ((transport.openGates() == 0 && !otherGatesOpened) || !queue)
        return;
    using namespace std::chrono_literals;
    const bool settled = QTest::qWaitFor(
        [&queue] {
            const auto s = awaitTask(queue->snapshot(), 1s);
            return s && !s->isFlushing && s->inFlight == 0;
        },
        5000);
    if (!settled)
        qWarning("the queue still had work under way after its gates were opened");
}

// The file's lists, or none when it is missing or unreadable.
inline std::optional<capture::QueueFileContents> readQueueFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto decoded = capture::decodeQueueFile(file.readAll());
    if (!decoded)
        return std::nullopt;
    return decoded.value();
}

// A clock for the queue that moves only when the test says so: backoffs, pauses and the
// interactive deadline pass without real waiting. Sleepers wake on the thread they slept on.
class ManualClock final : public std::enable_shared_from_this<ManualClock> {
public:
    using time_point = support::BootClock::time_point;
    using duration = support::BootClock::duration;

    static std::shared_ptr<ManualClock> create() { return std::shared_ptr<ManualClock>(new ManualClock); }

    capture::CaptureQueueClock queueClock()
    {
        return capture::CaptureQueueClock{
            [self = shared_from_this()] { return self->now(); },
            [self = shared_from_this()](time_point deadline, support::CancelToken token) {
                return sleepUntil(self, deadline, std::move(token));
            },
        };
    }

    time_point now() const
    {
        QMutexLocker lock(&m_mutex);
        return m_now;
    }
    // Moves time on and wakes every sleeper whose deadline has come.
    void advance(duration by)
    {
        std::vector<support::Completion<support::SleepResult>> due;
        {
            QMutexLocker lock(&m_mutex);
            m_now += by;
            for (auto it = m_sleepers.begin(); it != m_sleepers.end();) {
                if (it->deadline <= m_now) {
                    due.push_back(it->done);
                    it = m_sleepers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &done : due)
            done.complete(support::SleepResult::Elapsed);
    }
    // How far ahead the earliest sleeper's deadline lies; none when nobody sleeps.
    std::optional<duration> nextWakeIn() const
    {
        QMutexLocker lock(&m_mutex);
        if (m_sleepers.empty())
            return std::nullopt;
        const auto earliest =
            std::min_element(m_sleepers.begin(), m_sleepers.end(),
                             [](const Sleeper &a, const Sleeper &b) { return a.deadline < b.deadline; });
        return earliest->deadline - m_now;
    }
    qsizetype sleeperCount() const
    {
        QMutexLocker lock(&m_mutex);
        return qsizetype(m_sleepers.size());
    }

private:
    struct Sleeper {
        quint64 id = 0;
        time_point deadline;
        support::Completion<support::SleepResult> done;
    };

    ManualClock() = default;

    static QCoro::Task<support::SleepResult> sleepUntil(std::shared_ptr<ManualClock> self, time_point deadline,
                                                        support::CancelToken token)
    {
        support::Completion<support::SleepResult> done;
        quint64 id = 0;
        {
            QMutexLocker lock(&self->m_mutex);
            if (deadline <= self->m_now)
                done.complete(support::SleepResult::Elapsed);
            else
                self->m_sleepers.push_back(Sleeper{id = ++self->m_lastId, deadline, done});
        }
        const quint64 callback = token.onCancel([weak = std::weak_ptr<ManualClock>(self), id, done]() mutable {
            if (auto clock = weak.lock()) {
                QMutexLocker lock(&clock->m_mutex);
                std::erase_if(clock->m_sleepers, [id](const Sleeper &s) { return s.id == id; });
            }
            done.complete(support::SleepResult::Cancelled);
        });
        const support::SleepResult result = co_await done;
        token.removeCallback(callback);
        co_return result;
    }

    mutable QMutex m_mutex;
    time_point m_now = time_point(std::chrono::hours(1));
    std::vector<Sleeper> m_sleepers;
    quint64 m_lastId = 0;
};

}  // namespace tessaloom::testing
