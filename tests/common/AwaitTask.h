#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

// The one way tests wait for a coroutine from a plain test function.
namespace tessaloom::testing {

// Starts `task`; its value lands in the answered slot when it finishes (for Task<void>: true).
// For tasks that must run side by side; wait on the slots with QTRY_*.
template <typename T>
auto startTask(QCoro::Task<T> task)
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto slot = std::make_shared<std::optional<Value>>();
    [](QCoro::Task<T> task, std::shared_ptr<std::optional<Value>> slot) -> QCoro::Task<> {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            *slot = true;
        } else {
            slot->emplace(co_await task);
        }
    }(std::move(task), slot);
    return slot;
}

// Runs the calling thread's event loop until `task` finishes or `timeout` passes. Answers the
// task's value, or none on timeout (for Task<void>: true when it finished). Unlike QCoro::waitFor
// it needs no default-constructible result and gives up after `timeout`.
template <typename T>
auto awaitTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(15))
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
