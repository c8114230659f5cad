#pragma once

#include "Clock.h"
#include "Faults.h"
#include "IdentityService.h"
#include "Options.h"
#include "TessaloomApi.h"

#include <httplib.h>

#include <memory>

namespace devserver {

// The stand-in server: routes, faults and test controls on one httplib server bound to 127.0.0.1.
class DevServer {
public:
    explicit DevServer(const Options &options);
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Binds to 127.0.0.1; the port it got, or -1.
    int bind();
    // Serves until stop() is called (from any thread).
    bool serve();
    void stop();

private:
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;
    // Wraps a handler so that the fault switches of `scope` apply to it first.
    Handler faulted(FaultScope scope, Handler handler);
    void addRoutes();

    Options m_options;
    ServerClock m_clock;
    Faults m_faults;
    IdentityService m_identity;
    TessaloomApi m_api;
    httplib::Server m_server;
};

}  // namespace devserver
