#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace devserver {

// Which endpoints a fault applies to: the Tessaloom API (/api/..., /tasks/...) or the identity protocol (/v1/...).
enum class FaultScope { Api, Identity };

// Counts say how many of the next requests get the fault; kAlways makes it permanent.
struct FaultSettings {
    static constexpr int kAlways = -1;
    int latencyMs = 0;
    int serverErrors = 0;
    int serverErrorStatus = 503;
    int rateLimits = 0;
    std::optional<std::string> retryAfter;  // value of the Retry-After header sent with a 429
    int unauthorized = 0;
    int drops = 0;
};

enum class FaultKind { None, Drop, ServerError, RateLimited, Unauthorized };

struct FaultDecision {
    int latencyMs = 0;
    FaultKind kind = FaultKind::None;
    int status = 0;
    std::optional<std::string> retryAfter;
};

// The switches that make requests slow or fail. Thread-safe: handlers run on the server's pool.
class Faults {
public:
    void set(FaultScope scope, const FaultSettings &settings);
    void reset();

    // Merges a control request: {"scope": "api"|"identity"|"all", "latency_ms": n, "fail_5xx": n|"always",
    // "fail_status": 5xx, "rate_limit": n|"always", "retry_after": "7"|7|null, "unauthorized": n|"always",
    // "drop": n|"always"}. Answers an error text when the request is malformed (nothing is changed then).
    std::optional<std::string> apply(const nlohmann::json &request);
    nlohmann::json toJson() const;

    // What to do with the next request of `scope`; consumes one count of the fault it picks.
    FaultDecision next(FaultScope scope);

private:
    FaultSettings &settingsFor(FaultScope scope) { return scope == FaultScope::Api ? m_api : m_identity; }

    mutable std::mutex m_mutex;
    FaultSettings m_api;
    FaultSettings m_identity;
};

// Parses "always" or a non-negative count; none when the text is neither.
std::optional<int> parseFaultCount(const std::string &text);

}  // namespace devserver
