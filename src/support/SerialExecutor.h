#pragma once

#include "support/ThreadHop.h"

#include <QCoroTask>
#include <QString>
#include <QThread>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaloom::support {

namespace detail {
template <typename T>
struct Unwrap {
    using type = T;
};
template <typename T>
struct Unwrap<QCoro::Task<T>> {
    using type = T;
};
}  // namespace detail

// A serial executor: one thread with its own event loop on which operations run one at a time.
// An operation runs to completion, or to its next suspension point, before another one starts; a
// suspended operation that is resumed continues on this thread again (everything that resumes it
// must post here, see Completion and ResumeOn).
//
// `run()` is the one way in from outside: it moves the caller onto the executor's thread in a new
// turn, runs the operation there, and moves back to the caller's thread before it returns, so the
// caller always continues where it was. The executor must outlive every operation it runs.
//
// Inside a coroutine, bind the operation to a local before awaiting run(): GCC 12 destroys a
// lambda temporary written inside a co_await expression twice.
//     auto operation = [self = shared_from_this()] { ... };
//     co_await executor.run(std::move(operation));
class SerialExecutor final {
public:
    explicit SerialExecutor(const QString &name);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor &) = delete;
    SerialExecutor &operator=(const SerialExecutor &) = delete;

    // True when the calling code runs on the executor's thread.
    bool isCurrent() const;
    QThread *thread() const { return m_thread; }

    // `co_await executor.enter()`: continue on the executor's thread, in a new turn.
    ResumeOn enter() const { return resumeOn(m_threadRef); }

    // Runs `operation` (a callable returning a value, nothing, or a QCoro::Task) on the executor
    // and answers its result on the caller's thread. An exception thrown by the operation is
    // carried back and rethrown on the caller's thread.
    template <typename Operation>
    auto run(Operation operation) -> QCoro::Task<typename detail::Unwrap<std::invoke_result_t<Operation>>::type>
    {
        using Returned = std::invoke_result_t<Operation>;
        using Result = typename detail::Unwrap<Returned>::type;
        constexpr bool isTask = !std::is_same_v<Returned, Result>;

        const ThreadRef caller = ThreadRef::current();
        co_await enter();
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            try {
                if constexpr (isTask)
                    co_await operation();
                else
                    operation();
            } catch (...) {
                failure = std::current_exception();
            }
            co_await resumeOn(caller);
            if (failure)
                std::rethrow_exception(failure);
        } else {
            std::optional<Result> result;
            try {
                if constexpr (isTask)
                    result.emplace(co_await operation());
                else
                    result.emplace(operation());
            } catch (...) {
                failure = std::current_exception();
            }
            co_await resumeOn(caller);
            if (failure)
                std::rethrow_exception(failure);
            co_return std::move(*result);
        }
    }

private:
    QThread *m_thread = nullptr;
    ThreadRef m_threadRef;
};

}  // namespace tessaloom::support
