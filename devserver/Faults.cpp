/*
 * Keeps separate fault switches for API and identity requests and turns them into one decision per
 * request. Control requests go through apply, which writes every switch into copies of both
 * settings and commits only when all of them are valid, so a rejected request changes nothing.
 * Each incoming request calls next, which picks at most one fault in a fixed order (drop, server
 * error, rate limit, unauthorized) and uses up one count of it. Every public method holds the one
 * mutex, so handlers on different threads never see a count half-updated.
 */
#include "Faults.h"

#include <charconv>

namespace devserver {
namespace {

// Uses up one count of a fault. kAlways (-1) fires every time and is never decremented. A positive
// count fires and drops by one, so 2 fires on the next two calls and then stops. Zero never fires.
bool take(int &counter)
{
    if (counter == FaultSettings::kAlways)
        return true;
    if (counter > 0) {
        --counter;
        return true;
    }
    return false;
}

// Reports kAlways as "always", the same text a control request uses to set it.
nlohmann::json countToJson(int count)
{
    return count == FaultSettings::kAlways ? nlohmann::json("always") : nlohmann::json(count);
}

// The keys are the switch names applySwitches reads, so one scope's object has the same shape as a
// control request.
nlohmann::json settingsToJson(const FaultSettings &s)
{
    return {
        {"latency_ms", s.latencyMs},
        {"fail_5xx", countToJson(s.serverErrors)},
        {"fail_status", s.serverErrorStatus},
        {"rate_limit", countToJson(s.rateLimits)},
        {"retry_after", s.retryAfter ? nlohmann::json(*s.retryAfter) : nlohmann::json(nullptr)},
        {"unauthorized", countToJson(s.unauthorized)},
        {"drop", countToJson(s.drops)},
    };
}

// Accepts "always" or a numeric text through parseFaultCount, or a JSON integer from 0 to
// 1,000,000; the upper bound keeps the int conversion in range. Floats, booleans and negative
// numbers give none.
std::optional<int> countFromJson(const nlohmann::json &value)
{
    if (value.is_string())
        return parseFaultCount(value.get<std::string>());
    if (value.is_number_integer() && value.get<long long>() >= 0 && value.get<long long>() <= 1'000'000)
        return int(value.get<long long>());
    return std::nullopt;
}

// Returns on the first bad switch, leaving `update` partly written; apply passes copies, so that
// partial write is thrown away. An unknown key is an error, so a misspelt switch is reported
// instead of being ignored.
std::optional<std::string> applySwitches(FaultSettings &update, const nlohmann::json &request)
{
    for (const auto &[key, value] : request.items()) {
        // apply has already read "scope".
        if (key == "scope")
            continue;
        if (key == "latency_ms") {
            if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 600'000)
                return "latency_ms must be a whole number of milliseconds (0 to 600000)";
            update.latencyMs = int(value.get<long long>());
        } else if (key == "fail_status") {
            if (!value.is_number_integer() || value.get<long long>() < 500 || value.get<long long>() > 599)
                return "fail_status must be a 5xx status";
            update.serverErrorStatus = int(value.get<long long>());
        } else if (key == "retry_after") {
            if (value.is_null())
                update.retryAfter.reset();
            else if (value.is_string())
                update.retryAfter = value.get<std::string>();
            else if (value.is_number())
                update.retryAfter = value.dump();
            else
                return "retry_after must be a text, a number or null";
        } else if (key == "fail_5xx" || key == "rate_limit" || key == "unauthorized" || key == "drop") {
            const auto count = countFromJson(value);
            if (!count)
                return key + " must be a count or \"always\"";
            // Routes the parsed count to one of the four counters named by the key.
            int &target = key == "fail_5xx"       ? update.serverErrors
                          : key == "rate_limit"   ? update.rateLimits
                          : key == "unauthorized" ? update.unauthorized
                                                  : update.drops;
            target = *count;
        } else {
            return "unknown switch \"" + key + "\"";
        }
    }
    return std::nullopt;
}

}  // namespace

// The text "-1" parses but is refused by the value check, so kAlways can only be set through
// "always". from_chars must consume the whole text, so "3x", " 3" and "+3" give none, and a number
// too large for int gives none through the error code.
std::optional<int> parseFaultCount(const std::string &text)
{
    if (text == "always")
        return FaultSettings::kAlways;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

void Faults::set(FaultScope scope, const FaultSettings &settings)
{
    std::lock_guard lock(m_mutex);
    // Replaces every switch of the scope at once, not only the ones that differ.
    settingsFor(scope) = settings;
}

void Faults::reset()
{
    std::lock_guard lock(m_mutex);
    // Back to the defaults: no latency, no faults, status 503 for server errors.
    m_api = {};
    m_identity = {};
}

std::optional<std::string> Faults::apply(const nlohmann::json &request)
{
    if (!request.is_object())
        return "the body must be a JSON object";
    // A missing or non-string "scope" falls back to "api" rather than being an error.
    const std::string scope = request.contains("scope") && request["scope"].is_string()
                                  ? request["scope"].get<std::string>()
                                  : std::string("api");
    if (scope != "api" && scope != "identity" && scope != "all")
        return "scope must be \"api\", \"identity\" or \"all\"";

    std::lock_guard lock(m_mutex);
    // Works on copies so that, for "all", an error found in the identity pass leaves the API
    // settings untouched too.
    FaultSettings api = m_api;
    FaultSettings identity = m_identity;
    if (scope != "identity")
        if (auto error = applySwitches(api, request))
            return error;
    if (scope != "api")
        if (auto error = applySwitches(identity, request))
            return error;
    m_api = api;
    m_identity = identity;
    return std::nullopt;
}

nlohmann::json Faults::toJson() const
{
    std::lock_guard lock(m_mutex);
    return {{"api", settingsToJson(m_api)}, {"identity", settingsToJson(m_identity)}};
}

FaultDecision Faults::next(FaultScope scope)
{
    std::lock_guard lock(m_mutex);
    FaultSettings &s = settingsFor(scope);
    FaultDecision decision;
    // Latency is passed on for every decision, including one with no fault.
    decision.latencyMs = s.latencyMs;
    // Only one counter is used per call: with drop=1 and fail_5xx=1 the first request is dropped
    // and the second gets the server error.
    if (take(s.drops)) {
        decision.kind = FaultKind::Drop;
    } else if (take(s.serverErrors)) {
        decision.kind = FaultKind::ServerError;
        decision.status = s.serverErrorStatus;
    } else if (take(s.rateLimits)) {
        decision.kind = FaultKind::RateLimited;
        decision.status = 429;
        // Empty when no retry_after switch was set, so the 429 then goes out without that header
        // value.
        decision.retryAfter = s.retryAfter;
    } else if (take(s.unauthorized)) {
        decision.kind = FaultKind::Unauthorized;
        decision.status = 401;
    }
    return decision;
}

}  // namespace devserver
