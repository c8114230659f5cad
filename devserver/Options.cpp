#include "Options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace devserver {
namespace {

std::optional<int> parseInt(std::string_view text, int min, int max)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace

const char *helpText()
{
    return R"(Usage: tessaloom-devserver [options]

Local stand-in for the Tessaloom server and the identity service, for tests and local runs.
Listens on 127.0.0.1 only and keeps everything in memory. When ready it prints
  tessaloom-devserver listening on http://127.0.0.1:<port>/
One-time sign-in codes are printed on standard output ("identity: one-time code for <address>: <code>"),
never e-mailed.

Options:
  --port N                 port to listen on (default 0: any free port)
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

ParsedOptions parseOptions(int argc, const char *const argv[])
{
    ParsedOptions parsed;
    Options &o = parsed.options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasInlineValue = false;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasInlineValue = true;
        }
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        static constexpr std::string_view kValueOptions[] = {
            "--port", "--publishable-key", "--token-lifetime", "--fault-scope", "--latency", "--fail-status",
            "--retry-after", "--fail-5xx", "--rate-limit", "--unauthorized", "--drop"};
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) == std::end(kValueOptions)) {
            parsed.error = "unknown option " + std::string(arg);
            return parsed;
        }
        if (!hasInlineValue) {
            if (i + 1 >= argc) {
                parsed.error = std::string(arg) + " needs a value";
                return parsed;
            }
            value = argv[++i];
        }
        const auto fail = [&](const char *what) {
            parsed.error = std::string(arg) + ": " + what;
            return parsed;
        };
        const auto count = [&](int &target) {
            const auto c = parseFaultCount(std::string(value));
            if (!c)
                return false;
            target = *c;
            return true;
        };
        if (arg == "--port") {
            const auto v = parseInt(value, 0, 65535);
            if (!v)
                return fail("expected a port number 0..65535");
            o.port = *v;
        } else if (arg == "--publishable-key") {
            if (value.empty())
                return fail("expected a key");
            o.publishableKey = std::string(value);
        } else if (arg == "--token-lifetime") {
            const auto v = parseInt(value, 1, 86400);
            if (!v)
                return fail("expected seconds 1..86400");
            o.tokenLifetimeSeconds = *v;
        } else if (arg == "--fault-scope") {
            if (value == "api")
                o.faultScope = FaultScope::Api;
            else if (value == "identity")
                o.faultScope = FaultScope::Identity;
            else if (value == "all")
                o.faultsForAllScopes = true;
            else
                return fail("expected api, identity or all");
        } else if (arg == "--latency") {
            const auto v = parseInt(value, 0, 600000);
            if (!v)
                return fail("expected milliseconds 0..600000");
            o.faults.latencyMs = *v;
        } else if (arg == "--fail-status") {
            const auto v = parseInt(value, 500, 599);
            if (!v)
                return fail("expected a status 500..599");
            o.faults.serverErrorStatus = *v;
        } else if (arg == "--retry-after") {
            o.faults.retryAfter = std::string(value);
        } else if (arg == "--fail-5xx") {
            if (!count(o.faults.serverErrors))
                return fail("expected a count or \"always\"");
        } else if (arg == "--rate-limit") {
            if (!count(o.faults.rateLimits))
                return fail("expected a count or \"always\"");
        } else if (arg == "--unauthorized") {
            if (!count(o.faults.unauthorized))
                return fail("expected a count or \"always\"");
        } else if (arg == "--drop") {
            if (!count(o.faults.drops))
                return fail("expected a count or \"always\"");
        }
    }
    return parsed;
}

}  // namespace devserver
