#pragma once

#include "support/BootClock.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace tessaloom::support {

// Cancels the sleeps it was handed to. Copies share one state; cancel() may be called from any
// thread, and a token once cancelled stays cancelled.
class CancelToken final {
public:
    CancelToken();

    void cancel();
    bool isCancelled() const;

    // Runs `callback` once on cancellation (at once, on this thread, when already cancelled).
    // Answers an id for removeCallback.
    quint64 onCancel(std::function<void()> callback);
    void removeCallback(quint64 id);

private:
    struct State;
    std::shared_ptr<State> d;
};

enum class SleepResult { Elapsed, Cancelled };

// Sleeps on the boot-time clock, which keeps counting while the machine is suspended, so a sleep
// across a suspend ends on time in real elapsed time (QTimer's monotonic clock stops instead).
// Built on a CLOCK_BOOTTIME timerfd watched by the calling thread's event loop; the coroutine
// continues on the calling thread. A cancelled sleep ends early and answers Cancelled.
QCoro::Task<SleepResult> sleepUntil(BootClock::time_point deadline, CancelToken token = CancelToken());
QCoro::Task<SleepResult> sleepFor(BootClock::duration duration, CancelToken token = CancelToken());

}  // namespace tessaloom::support
