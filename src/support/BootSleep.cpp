/*
 * Implements cancellable sleeps on the boot-time clock. CancelToken keeps a mutex-guarded flag and
 * a map of callbacks keyed by increasing ids. sleepUntil registers one callback that completes a
 * shared Completion with Cancelled. A timerfd armed at the deadline and watched by a
 * QSocketNotifier completes it with Elapsed. Whichever completes first decides the result. When no
 * timerfd can be made or armed, a single-shot QTimer takes its place.
 */
#include "support/BootSleep.h"

#include "support/Completion.h"
#include "support/Posix.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>

Q_LOGGING_CATEGORY(lcBootSleep, TESSALOOM_BUNDLE_ID ".BootSleep")

namespace tessaloom::support {

struct CancelToken::State {
    QMutex mutex;
    bool cancelled = false;
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
};

CancelToken::CancelToken()
    : d(std::make_shared<State>())
{}

void CancelToken::cancel()
{
    // Callbacks are moved out under the lock and run after it is released, so a callback that
    // calls back into the token does not deadlock on the mutex. A repeated cancel() returns early,
    // so each callback runs once.
    std::map<quint64, std::function<void()>> callbacks;
    {
        QMutexLocker lock(&d->mutex);
        if (d->cancelled)
            return;
        d->cancelled = true;
        callbacks.swap(d->callbacks);
    }
    for (auto &[id, callback] : callbacks)
        callback();
}

bool CancelToken::isCancelled() const
{
    QMutexLocker lock(&d->mutex);
    return d->cancelled;
}

quint64 CancelToken::onCancel(std::function<void()> callback)
{
    QMutexLocker lock(&d->mutex);
    // The id is consumed even when already cancelled, so every call answers a distinct id;
    // removing such an id later erases nothing.
    const quint64 id = d->nextId++;
    if (d->cancelled) {
        lock.unlock();
        callback();
        return id;
    }
    d->callbacks.emplace(id, std::move(callback));
    return id;
}

void CancelToken::removeCallback(quint64 id)
{
    QMutexLocker lock(&d->mutex);
    d->callbacks.erase(id);
}

namespace {

// Owns the timerfd for the life of one sleep.
class TimerFd final {
public:
    TimerFd()
        : m_fd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC))
    {}

    int fd() const { return m_fd.get(); }

    bool armAt(BootClock::time_point deadline) const
    {
        // Nanoseconds since the boot-clock epoch become an absolute itimerspec; 5'300'000'000 ns
        // gives 5 s and 300'000'000 ns. The zero it_interval keeps the timer one-shot.
        const auto ns = deadline.time_since_epoch().count();
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        return ::timerfd_settime(m_fd.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
    }

    void drain() const
    {
        quint64 expirations = 0;
        // Reading the 8-byte expiration count clears the descriptor's readable state; the count
        // itself is not needed.
        [[maybe_unused]] const auto n = ::read(m_fd.get(), &expirations, sizeof expirations);
    }

private:
    UniqueFd m_fd;
};

}  // namespace

QCoro::Task<SleepResult> sleepUntil(BootClock::time_point deadline, CancelToken token)
{
    if (token.isCancelled())
        co_return SleepResult::Cancelled;
    if (deadline <= BootClock::now())
        co_return SleepResult::Elapsed;

    Completion<SleepResult> done;
    TimerFd timer;
    // Declared after timer, so the notifier is destroyed before the timerfd it watches is closed.
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> fallback;
    if (timer.fd() >= 0 && timer.armAt(deadline)) {
        notifier = std::make_unique<QSocketNotifier>(timer.fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [done, &timer](QSocketDescriptor, QSocketNotifier::Type) mutable {
                             timer.drain();
                             done.complete(SleepResult::Elapsed);
                         });
    } else {
        // Without a boot-time timer, a monotonic one is the best there is: it only runs late
        // across a suspend.
        qCWarning(lcBootSleep, "boot-time timer unavailable (%s); sleeping on the monotonic clock",
                  qUtf8Printable(errnoText(errno)));
        fallback = std::make_unique<QTimer>();
        fallback->setSingleShot(true);
        fallback->setTimerType(Qt::PreciseTimer);
        QObject::connect(fallback.get(), &QTimer::timeout, fallback.get(),
                         [done]() mutable { done.complete(SleepResult::Elapsed); });
        // Rounded up so the fallback never fires before the deadline: 1.2 ms left gives 2 ms. A
        // deadline passed meanwhile is clamped to 0.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - BootClock::now());
        fallback->start(std::max<std::chrono::milliseconds>(remaining, std::chrono::milliseconds(0)));
    }

    // Registered after the timer is set up. If the token was cancelled in between, the callback
    // runs at once. Either way only the first complete() on done counts.
    const quint64 callbackId = token.onCancel([done]() mutable { done.complete(SleepResult::Cancelled); });
    const SleepResult result = co_await done;
    // Removed so the token's map does not keep a callback for a sleep that is over. A later
    // cancel() would otherwise still call it, though its complete() would then do nothing.
    token.removeCallback(callbackId);
    co_return result;
}

QCoro::Task<SleepResult> sleepFor(BootClock::duration duration, CancelToken token)
{
    // The deadline is fixed when sleepFor is called, not when the returned task is awaited.
    co_return co_await sleepUntil(BootClock::now() + duration, std::move(token));
}

}  // namespace tessaloom::support
