#pragma once

#include "Faults.h"

#include <optional>
#include <string>

namespace devserver {

struct Options {
    static constexpr int kDefaultPort = 47311;
    int port = kDefaultPort;  // 0: any free port
    std::string publishableKey = "pk_test_devserver";
    int tokenLifetimeSeconds = 60;
    FaultScope faultScope = FaultScope::Api;
    bool faultsForAllScopes = false;
    FaultSettings faults;
    std::string statePath;  // empty: memory only
    bool fresh = false;     // start empty even when the state file has something
    bool help = false;
};

// Parses the command line; an error text when it cannot.
struct ParsedOptions {
    Options options;
    std::optional<std::string> error;
};
ParsedOptions parseOptions(int argc, const char *const argv[]);

const char *helpText();

}  // namespace devserver
