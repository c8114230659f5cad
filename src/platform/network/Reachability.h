#pragma once

#include "support/EventStream.h"

#include <memory>

namespace tessaloom::platform {

// Watches whether the network path is usable ("satisfied": the kernel has a default route to send
// by, see RouteTable).
// Each subscriber gets the reports in order on its own thread: the current state right after
// start(), then every change. With no way to learn the state at all, one report of "usable" is
// given, so that nothing waits for a report that never comes.
class Reachability final {
public:
    Reachability();
    ~Reachability();
    Reachability(const Reachability &) = delete;
    Reachability &operator=(const Reachability &) = delete;

    // A new stream of reports for one subscriber, delivered on the subscribing thread. Subscribe
    // before start() to get the first report. The stream ends when this object is destroyed.
    std::shared_ptr<support::EventSubscription<bool>> updates();

    // Starts watching; may be called from any thread (the system's network information is read on
    // the main thread). Only the first call does anything.
    void start();

private:
    struct Watch;
    static void watch(std::weak_ptr<support::EventStream<bool>> weakStream, std::shared_ptr<Watch> state);

    std::shared_ptr<support::EventStream<bool>> m_stream;
    std::shared_ptr<Watch> m_watch;
    bool m_started = false;
};

}  // namespace tessaloom::platform
