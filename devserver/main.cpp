// Local stand-in for the Tessaloom server and the identity service. Test and local runs only.
#include "DevServer.h"
#include "Log.h"
#include "Options.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

int main(int argc, char *argv[])
{
    const devserver::ParsedOptions parsed = devserver::parseOptions(argc, argv);
    if (parsed.error) {
        std::fprintf(stderr, "tessaloom-devserver: %s (see --help)\n", parsed.error->c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(devserver::helpText(), stdout);
        return 0;
    }

    // SIGINT/SIGTERM are taken by a thread of their own, which stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devserver::DevServer server(parsed.options);
    if (const auto error = server.loadState()) {
        std::fprintf(stderr, "tessaloom-devserver: cannot read the state file: %s (start with --fresh to discard it)\n",
                     error->c_str());
        return 1;
    }
    const int port = server.bind();
    if (port < 0) {
        std::fprintf(stderr, "tessaloom-devserver: cannot listen on 127.0.0.1:%d\n", parsed.options.port);
        return 1;
    }

    // Every change is saved as it happens, so there is nothing left to save: leave at once instead of
    // waiting for keep-alive connections to time out.
    std::thread signalWaiter([stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        devserver::logLine("tessaloom-devserver stopped");
        std::_Exit(0);
    });
    signalWaiter.detach();

    devserver::logLine("tessaloom-devserver listening on http://127.0.0.1:" + std::to_string(port) + "/");
    devserver::logLine("publishable key: " + parsed.options.publishableKey);
    return server.serve() ? 0 : 1;
}
