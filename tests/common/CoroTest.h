#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Helpers for tests that drive coroutines from a plain (non-coroutine) test function.
namespace tessaloom::testing {

namespace detail {
template <typename T>
QCoro::Task<> storeResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out, QPointer<QEventLoop> loop)
{
    out->emplace(co_await std::move(task));
    if (loop)
        loop->quit();
}
}  // namespace detail

// Runs the event loop until `task` finishes; none when it has not finished within `timeout`.
// Unlike QCoro::waitFor it needs no default-constructible result.
template <typename T>
std::optional<T> waitForTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto out = std::make_shared<std::optional<T>>();
    QEventLoop loop;
    detail::storeResult(std::move(task), out, QPointer<QEventLoop>(&loop));
    if (!out->has_value()) {
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return *out;
}

// What a coroutine run on another thread gave, and where it ran.
template <typename T>
struct ThreadRun {
    std::optional<T> result;
    QThread *startedOn = nullptr;
    QThread *resumedOn = nullptr; // the thread the coroutine was on after its await
};

namespace detail {
template <typename T>
struct ThreadRunState {
    ThreadRun<T> run;
    std::atomic<bool> done = false;
};
template <typename T>
QCoro::Task<> runAndRecord(std::function<QCoro::Task<T>()> make, std::shared_ptr<ThreadRunState<T>> state)
{
    state->run.startedOn = QThread::currentThread();
    T value = co_await make();
    state->run.resumedOn = QThread::currentThread();
    state->run.result.emplace(std::move(value));
    state->done = true;
}
}  // namespace detail

// Starts the coroutine that `make` returns on `thread` (which must be running its event loop) and
// runs this thread's event loop until it finishes or `timeout` passes.
template <typename T>
ThreadRun<T> runOnThread(QThread &thread, std::function<QCoro::Task<T>()> make,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto state = std::make_shared<detail::ThreadRunState<T>>();
    auto *context = new QObject;
    context->moveToThread(&thread);
    QMetaObject::invokeMethod(context, [make, state, context] {
        detail::runAndRecord<T>(make, state);
        context->deleteLater();
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (state->done)
            loop.quit();
    });
    poll.start(std::chrono::milliseconds(2));
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    if (!state->done)
        loop.exec();
    return state->done ? state->run : ThreadRun<T>{};
}

}  // namespace tessaloom::testing
