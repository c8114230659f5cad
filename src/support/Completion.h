#pragma once

#include "support/ThreadHop.h"

#include <QMutex>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace tessaloom::support {

// A one-shot completion with a single waiter. Copies share one state, so the side that completes
// can hold a copy while the waiter awaits another.
//
// `complete()` may be called from any thread. It never resumes the waiter inline: the resumption
// is posted to the thread the waiter suspended on, so the completing operation finishes its turn
// first. Only the first `complete()` counts; later ones do nothing and answer false.
template <typename T>
class Completion final {
    struct State {
        QMutex mutex;
        std::optional<T> value;
        std::coroutine_handle<> waiter;
        ThreadRef waiterThread;
    };

public:
    Completion()
        : d(std::make_shared<State>())
    {}

    bool complete(T value)
    {
        std::coroutine_handle<> waiter;
        ThreadRef thread;
        {
            QMutexLocker lock(&d->mutex);
            if (d->value)
                return false;
            d->value.emplace(std::move(value));
            waiter = std::exchange(d->waiter, {});
            thread = d->waiterThread;
        }
        if (waiter)
            thread.post([waiter] { waiter.resume(); });  // dropped when that thread is gone
        return true;
    }

    bool isCompleted() const
    {
        QMutexLocker lock(&d->mutex);
        return d->value.has_value();
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state)
            : d(std::move(state))
        {}
        bool await_ready() const
        {
            QMutexLocker lock(&d->mutex);
            return d->value.has_value();
        }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            QMutexLocker lock(&d->mutex);
            if (d->value)
                return false;      // completed between await_ready and now: go on without suspending
            Q_ASSERT(!d->waiter);  // a single waiter
            d->waiter = handle;
            d->waiterThread = ThreadRef::current();
            return true;
        }
        T await_resume()
        {
            QMutexLocker lock(&d->mutex);
            return *d->value;
        }

    private:
        std::shared_ptr<State> d;
    };

    Awaiter operator co_await() const { return Awaiter(d); }

private:
    std::shared_ptr<State> d;
};

}  // namespace tessaloom::support
