#pragma once

#include "Clock.h"
#include "Faults.h"
#include "IdentityService.h"
#include "Options.h"
#include "StateFile.h"
#include "TessaloomApi.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace devserver {

// The stand-in server: routes, faults and test controls on one httplib server bound to 127.0.0.1.
class DevServer {
public:
    explicit DevServer(const Options &options);
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Reads the state file (unless --fresh); an error text when it holds something unreadable.
    std::optional<std::string> loadState();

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
    // Writes users, sessions and tasks to the state file, when there is one.
    void saveState();

    Options m_options;
    ServerClock m_clock;
    Faults m_faults;
    IdentityService m_identity;
    TessaloomApi m_api;
    std::optional<StateFile> m_stateFile;
    std::mutex m_saveMutex;
    httplib::Server m_server;
};

}  // namespace devserver
