#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace tessaloom::testing {

// Runs the calling thread's event loop until `task` finishes or `timeout` passes. Answers the
// task's value, or none on timeout (for Task<void>: true when it finished).
template <typename T>
auto awaitTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State {
        std::optional<Value> value;
        QEventLoop loop;
    };
    auto state = std::make_shared<State>();
    [](QCoro::Task<T> task, std::shared_ptr<State> state) -> QCoro::Task<> {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->value = true;
        } else {
            state->value.emplace(co_await task);
        }
        state->loop.quit();
    }(std::move(task), state);
    if (!state->value) {
        QTimer::singleShot(timeout, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    if constexpr (std::is_void_v<T>)
        return state->value.value_or(false);
    else
        return state->value;
}

}  // namespace tessaloom::testing
