/*
 * Turns the command line into Options and supplies the usage text. parseOptions walks argv from
 * index 1 and splits each argument into a name and an optional inline value. It tries the
 * value-less switches first, then looks the name up in kValueOptions, whose entry parses the value
 * and writes it into the options. The first problem stops parsing and returns an error text
 * prefixed with the option name. The options filled so far stay in place, and later arguments are
 * not read.
 */
#include "Options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace devserver {
namespace {

// Accepts only a whole decimal number inside [min, max]. from_chars must consume every character,
// so "12x", "" or " 12" fail, as do values beyond int range. For example parseInt("70000", 0,
// 65535) parses but fails the max check.
std::optional<int> parseInt(std::string_view text, int min, int max)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace

// The usage text printed for --help; the ranges it gives for --token-lifetime and --fail-status
// are the ones kValueOptions checks.
const char *helpText()
{
    return R"(Usage: tessaloom-devserver [options]

Local stand-in for the Tessaloom server and the identity service, for tests and local runs.
Listens on 127.0.0.1 only. Keeps everything in memory, or with --state in a file that a restart reads
back (users, sessions, tasks; sign-ins in progress are not kept). When ready it prints
  tessaloom-devserver listening on http://127.0.0.1:<port>/
One-time sign-in codes are printed on standard output ("identity: one-time code for <address>: <code>"),
never e-mailed.

Options:
  --port N                 port to listen on (default 47311; 0: any free port)
  --state FILE             keep users, sessions and tasks in FILE, read at start and written on every change
  --fresh                  start empty even when the state file holds something (it is overwritten)
  --publishable-key KEY    publishable key the identity endpoints accept (default pk_test_devserver)
  --token-lifetime S       lifetime of access tokens in seconds, 1..86400 (default 60)
  --fault-scope SCOPE      which endpoints the fault switches below apply to:
                           api (/api/..., /tasks/...; default), identity (/v1/...) or all
  --latency MS             wait MS milliseconds before answering each request
  --fail-5xx COUNT         answer the next COUNT requests with a server error
  --fail-status CODE       the status of those server errors, 500..599 (default 503)
  --rate-limit COUNT       answer the next COUNT requests with 429 Too Many Requests
  --retry-after VALUE      the Retry-After header sent with a 429 (seconds or an HTTP date; default none)
  --unauthorized COUNT     answer the next COUNT requests with 401
  --drop COUNT             drop the connection of the next COUNT requests after the headers
  --help                   show this text
  COUNT is a number or "always". Faults are checked in the order drop, 5xx, 429, 401.

Tessaloom endpoints (bearer access token from the identity protocol):
  POST /api/tasks          {"title","client_request_id","status","capture_source"}; 201 with the task;
                           a repeated "Idempotency-Key" answers the first task again
  GET  /api/deck           today's deck built from the user's open tasks (at most 5 items, the rest counted
                           in overflowCount). "#word" in a title names the project; a title with "waiting"
                           is waiting; "urgent", "today", "tomorrow" or "due" make it due soon; "block"
                           makes it blocks; a title of 24 characters or fewer is a quick win.
                           Quick wins count 0.25 h, other tasks 0.5 h; due-soon and blocks are flagged.
  POST /api/user/timezone  {"timezone": "<IANA name>"}
  GET  /tasks/<id>         a small HTML page for the task

Identity protocol (docs/identity-service.md), header "Identity-Publishable-Key" on each request:
  POST   /v1/sign_ins                  {"email_address"}
  POST   /v1/sign_ins/<id>/prepare     {"strategy":"email_code"}: prints the one-time code
  POST   /v1/sign_ins/<id>/attempt     {"strategy":"email_code","code"}: starts a session
  POST   /v1/sessions/<id>/tokens      Authorization: Bearer <refresh secret>: a new access token
  DELETE /v1/sessions/<id>             Authorization: Bearer <refresh secret>: ends the session

Test controls (never faulted):
  GET    /_dev/tasks                   every task received, with its owner and idempotency key
  GET    /_dev/timezones               the time zone reported per user
  GET    /_dev/sessions                sessions (id, user, status; no secrets)
  POST   /_dev/sessions/revoke         {"email": "<address>"} or {} for all: revoke active sessions
  GET    /_dev/faults                  the fault switches of both scopes
  POST   /_dev/faults                  {"scope": "api"|"identity"|"all", "latency_ms": n, "fail_5xx": COUNT,
                                       "fail_status": 5xx, "rate_limit": COUNT, "retry_after": "7"|null,
                                       "unauthorized": COUNT, "drop": COUNT}; omitted switches keep their value
  DELETE /_dev/faults                  clear every fault
  POST   /_dev/settings                {"token_lifetime": S, "advance_clock": S}: token lifetime for new tokens;
                                       move the server's clock forward (expires tokens and codes)
)";
}

namespace {

using Error = std::optional<std::string>;

// "--name=value" or "--name" followed by its value in the next argument.
struct Argument {
    std::string_view name;
    // Present even when empty, as for "--state=". This lets the value parser refuse it instead of
    // consuming the next argument.
    std::optional<std::string_view> inlineValue;
};

// Only a "--"-prefixed argument containing '=' is split, at the first '='. "--port=0" gives name
// "--port" and value "0", and "--retry-after=a=b" keeps "a=b". Anything else, including "-h", is a
// name without an inline value.
Argument splitArgument(std::string_view text)
{
    if (const auto eq = text.find('='); text.starts_with("--") && eq != std::string_view::npos)
        return {text.substr(0, eq), text.substr(eq + 1)};
    return {text, std::nullopt};
}

// On failure target is left untouched and the given expectation text is returned for parseOptions
// to prefix with the option name.
Error number(std::string_view value, int min, int max, const char *expected, int &target)
{
    const auto v = parseInt(value, min, max);
    if (!v)
        return expected;
    target = *v;
    return std::nullopt;
}

// parseFaultCount takes a std::string, hence the copy; on success its parsed value is stored
// unchanged.
Error count(std::string_view value, int &target)
{
    const auto c = parseFaultCount(std::string(value));
    if (!c)
        return "expected a count or \"always\"";
    target = *c;
    return std::nullopt;
}

// An empty value, such as from "--state=", is refused, so an empty statePath keeps meaning memory
// only.
Error nonEmpty(std::string_view value, const char *expected, std::string &target)
{
    if (value.empty())
        return expected;
    target = std::string(value);
    return std::nullopt;
}

// "all" does not touch faultScope; it sets the separate faultsForAllScopes flag. So "--fault-scope
// identity --fault-scope all" leaves faultScope at Identity with the flag set, and a later "api"
// does not clear the flag.
Error faultScope(std::string_view value, Options &o)
{
    if (value == "api")
        o.faultScope = FaultScope::Api;
    else if (value == "identity")
        o.faultScope = FaultScope::Identity;
    else if (value == "all")
        o.faultsForAllScopes = true;
    else
        return "expected api, identity or all";
    return std::nullopt;
}

// The options that take a value, each with the step that reads it into the options.
struct ValueOption {
    std::string_view name;
    // A plain function pointer, so only captureless lambdas fit and the table can stay constexpr.
    Error (*apply)(std::string_view value, Options &o);
};
// Searched linearly by exact name. An option given twice is applied twice, the later value
// winning. --retry-after takes any text, even an empty one.
constexpr ValueOption kValueOptions[] = {
    {"--port",
     [](std::string_view v, Options &o) { return number(v, 0, 65535, "expected a port number 0..65535", o.port); }},
    {"--publishable-key",
     [](std::string_view v, Options &o) { return nonEmpty(v, "expected a key", o.publishableKey); }},
    {"--token-lifetime",
     [](std::string_view v, Options &o) {
         return number(v, 1, 86400, "expected seconds 1..86400", o.tokenLifetimeSeconds);
     }},
    {"--fault-scope", faultScope},
    {"--latency",
     [](std::string_view v, Options &o) {
         return number(v, 0, 600000, "expected milliseconds 0..600000", o.faults.latencyMs);
     }},
    {"--fail-status",
     [](std::string_view v, Options &o) {
         return number(v, 500, 599, "expected a status 500..599", o.faults.serverErrorStatus);
     }},
    {"--retry-after",
     [](std::string_view v, Options &o) -> Error {
         o.faults.retryAfter = std::string(v);
         return std::nullopt;
     }},
    {"--fail-5xx", [](std::string_view v, Options &o) { return count(v, o.faults.serverErrors); }},
    {"--rate-limit", [](std::string_view v, Options &o) { return count(v, o.faults.rateLimits); }},
    {"--unauthorized", [](std::string_view v, Options &o) { return count(v, o.faults.unauthorized); }},
    {"--drop", [](std::string_view v, Options &o) { return count(v, o.faults.drops); }},
    {"--state", [](std::string_view v, Options &o) { return nonEmpty(v, "expected a file", o.statePath); }},
};

// Switches without a value; true when `name` is one.
bool applyFlag(std::string_view name, Options &o)
{
    // "-h" is a short spelling of --help. A switch written with "=", such as "--fresh=1", never
    // reaches here and ends as an unknown option.
    if (name == "--help" || name == "-h")
        o.help = true;
    else if (name == "--fresh")
        o.fresh = true;
    else
        return false;
    return true;
}

}  // namespace

ParsedOptions parseOptions(int argc, const char *const argv[])
{
    ParsedOptions parsed;
    for (int i = 1; i < argc; ++i) {
        const Argument argument = splitArgument(argv[i]);
        if (!argument.inlineValue && applyFlag(argument.name, parsed.options))
            continue;
        const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                         [&](const ValueOption &o) { return o.name == argument.name; });
        if (option == std::end(kValueOptions)) {
            parsed.error = "unknown option " + std::string(argument.name);
            return parsed;
        }
        // A value option given as the last argument has nothing to consume. Otherwise the next
        // argument is taken as the value even if it starts with "--", so "--state --fresh" sets
        // statePath to "--fresh".
        if (!argument.inlineValue && i + 1 >= argc) {
            parsed.error = std::string(argument.name) + " needs a value";
            return parsed;
        }
        // i is advanced here so the consumed value is not read again as an option.
        const std::string_view value = argument.inlineValue ? *argument.inlineValue : std::string_view(argv[++i]);
        if (const Error error = option->apply(value, parsed.options)) {
            parsed.error = std::string(argument.name) + ": " + *error;
            return parsed;
        }
    }
    return parsed;
}

}  // namespace devserver
