#pragma once

#include "support/Completion.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tessaloom::support {

// The receiving end of an EventStream for one subscriber. It lives on the subscriber's thread;
// events are buffered in order, and `next()` takes the next one only when the listener asks
// for it, so a listener that awaits work for one event never misses or reorders the next.
// A QObject so that deliveries can be posted to its thread and dropped once it is gone.
template <typename T>
class EventSubscription final : public QObject {
public:
    ~EventSubscription() override
    {
        if (m_waiter)
            m_waiter->complete(false);
    }

    // The next event in arrival order; none once the stream has ended. One caller at a time.
    QCoro::Task<std::optional<T>> next()
    {
        QPointer<QObject> guard(this);
        while (m_buffer.empty() && !m_finished) {
            // A one-shot wake-up per wait: a burst of arrivals can never reach a wait that is over.
            Completion<bool> wakeUp;
            m_waiter = wakeUp;
            co_await wakeUp;
            if (!guard)
                co_return std::nullopt;
        }
        if (m_buffer.empty())
            co_return std::nullopt;
        T event = std::move(m_buffer.front());
        m_buffer.pop_front();
        co_return event;
    }

    // Called on the subscriber's thread only (EventStream posts here).
    void deliver(T event)
    {
        m_buffer.push_back(std::move(event));
        wake();
    }
    void finish()
    {
        m_finished = true;
        wake();
    }

private:
    void wake()
    {
        if (auto waiter = std::exchange(m_waiter, std::nullopt))
            waiter->complete(true);
    }

    std::deque<T> m_buffer;
    bool m_finished = false;
    std::optional<Completion<bool>> m_waiter;
};

// A multicast stream: every subscriber gets every event published after it subscribed.
// `publish` may be called from any thread; each subscriber receives on its own thread, by posting.
template <typename T>
class EventStream final {
public:
    EventStream() = default;
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;
    ~EventStream()
    {
        QMutexLocker lock(&m_mutex);
        for (auto &weak : m_subscribers)
            if (auto sub = weak.lock())
                QMetaObject::invokeMethod(
                    sub.get(), [sub] { sub->finish(); }, Qt::QueuedConnection);
    }

    // A new subscription, owned by the caller; it must be used on the calling thread.
    std::shared_ptr<EventSubscription<T>> subscribe()
    {
        auto sub = std::shared_ptr<EventSubscription<T>>(new EventSubscription<T>(),
                                                         [](EventSubscription<T> *s) { s->deleteLater(); });
        QMutexLocker lock(&m_mutex);
        m_subscribers.push_back(sub);
        return sub;
    }

    void publish(const T &event)
    {
        QMutexLocker lock(&m_mutex);
        std::erase_if(m_subscribers, [](const auto &weak) { return weak.expired(); });
        for (auto &weak : m_subscribers) {
            QPointer<EventSubscription<T>> target(weak.lock().get());
            if (target)
                QMetaObject::invokeMethod(
                    target,
                    [target, event] {
                        if (target)
                            target->deliver(event);
                    },
                    Qt::QueuedConnection);
        }
    }

private:
    QMutex m_mutex;
    std::vector<std::weak_ptr<EventSubscription<T>>> m_subscribers;
};

}  // namespace tessaloom::support
