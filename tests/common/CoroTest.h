#pragma once

#include "common/AwaitTask.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Runs coroutines on another thread for tests (awaitTask in AwaitTask.h waits on this one).
namespace tessaloom::testing {

// What a coroutine run on another thread gave, and where it ran.
template <typename T>
struct ThreadRun {
    std::optional<T> result;
    QThread *startedOn = nullptr;
    QThread *resumedOn = nullptr;  // the thread the coroutine was on after its await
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
