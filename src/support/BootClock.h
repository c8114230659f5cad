#pragma once

#include <chrono>

namespace tessaloom::support {

// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
// Backoff, pauses and deadlines are measured on it so that a suspend does not stretch them.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

}  // namespace tessaloom::support
