#include "DevServer.h"

#include "Http.h"
#include "Log.h"

#include <thread>

namespace devserver {

// Identity and API receive the same clock, so a move made through /_dev/settings is seen by both.
DevServer::DevServer(const Options &options)
    : m_options(options)
    , m_identity(m_clock, options.publishableKey, options.tokenLifetimeSeconds)
    , m_api(m_clock, m_identity)
{
    // With faultsForAllScopes both scopes get the same settings; otherwise only faultScope does.
    if (options.faultsForAllScopes) {
        m_faults.set(FaultScope::Api, options.faults);
        m_faults.set(FaultScope::Identity, options.faults);
    } else {
        m_faults.set(options.faultScope, options.faults);
    }
    // An empty path means no state file, and loadState and saveState then do nothing.
    if (!options.statePath.empty())
        m_stateFile.emplace(options.statePath);
    m_server.set_tcp_nodelay(true);
    // The HTTP library refuses bodies over 65536 bytes before any handler runs.
    m_server.set_payload_max_length(64 * 1024);
    m_server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        // Method, path and status only: headers and bodies carry tokens and codes.
        std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
    // Whatever a request changed is on disk before the next restart can need it.
    m_server.set_post_routing_handler([this](const httplib::Request &req, httplib::Response &) {
        // This runs after /_dev routes as well, so a session revoke made through /_dev is saved
        // too.
        if (req.method != "GET" && req.method != "HEAD")
            saveState();
    });
    addRoutes();
}

// Gives an error text only when a state file exists but cannot be read or restored; no state file,
// a missing file or fresh give none.
std::optional<std::string> DevServer::loadState()
{
    if (!m_stateFile)
        return std::nullopt;
    if (m_options.fresh) {
        logLine("state: starting empty, " + m_stateFile->path() + " is overwritten");
        // fresh writes the current state over the file at once, so a later start without fresh
        // cannot bring the old file back.
        saveState();
        return std::nullopt;
    }
    const auto loaded = m_stateFile->load();
    if (std::holds_alternative<std::string>(loaded))
        return std::get<std::string>(loaded);
    if (std::holds_alternative<StateFile::Missing>(loaded)) {
        logLine("state: " + m_stateFile->path() + " does not exist yet, starting empty");
        return std::nullopt;
    }
    const nlohmann::json &state = std::get<nlohmann::json>(loaded);
    // Each service is restored from its own key, given null when the key is absent. Identity goes
    // first, and its error stops loading before api is restored.
    if (const auto error = m_identity.restoreState(state.value("identity", nlohmann::json())))
        return m_stateFile->path() + ": " + *error;
    if (const auto error = m_api.restoreState(state.value("api", nlohmann::json())))
        return m_stateFile->path() + ": " + *error;
    logLine("state: read from " + m_stateFile->path());
    return std::nullopt;
}

void DevServer::saveState()
{
    if (!m_stateFile)
        return;
    // One save at a time, each taking the state as it is when it writes, so the last write is the newest.
    std::lock_guard lock(m_saveMutex);
    // Both services are read under the lock into the identity and api keys that loadState reads
    // back; a failure is only logged.
    if (const auto error = m_stateFile->save({{"identity", m_identity.stateJson()}, {"api", m_api.stateJson()}}))
        logLine("state: could not save: " + *error);
}

int DevServer::bind()
{
    // Binds to loopback only; port 0 lets the system pick, and the picked port is returned.
    if (m_options.port == 0)
        return m_server.bind_to_any_port("127.0.0.1");
    // A fixed port is returned as given when binding succeeds, else -1.
    return m_server.bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1;
}

bool DevServer::serve()
{
    return m_server.listen_after_bind();
}

void DevServer::stop()
{
    m_server.stop();
}

DevServer::Handler DevServer::faulted(FaultScope scope, Handler handler)
{
    return [this, scope, handler = std::move(handler)](const httplib::Request &req, httplib::Response &res) {
        // The latency is slept before any outcome, so even a dropped or failed request is delayed
        // by it.
        const FaultDecision d = m_faults.next(scope);
        if (d.latencyMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(d.latencyMs));
        const bool identity = scope == FaultScope::Identity;
        // Every outcome but None answers in place of the handler. Identity routes get errors
        // shaped by identityError and API routes a plain error object, and ServerError uses the
        // decided status.
        switch (d.kind) {
        case FaultKind::None:
            return handler(req, res);
        case FaultKind::Drop:
            return dropConnection(res);
        case FaultKind::ServerError:
            return sendJson(res, d.status,
                            identity ? identityError("service_unavailable", "Service unavailable",
                                                     "The identity service is unavailable. Try again later.")
                                     : nlohmann::json{{"error", "Service unavailable"}});
        case FaultKind::RateLimited:
            // Retry-After is set only when the decision carries one.
            if (d.retryAfter)
                res.set_header("Retry-After", *d.retryAfter);
            return sendJson(res, 429,
                            identity ? identityError("too_many_requests", "Too many requests",
                                                     "Too many requests. Wait a moment and try again.")
                                     : nlohmann::json{{"error", "Too many requests"}});
        case FaultKind::Unauthorized:
            return sendJson(res, 401,
                            identity ? identityError("authentication_invalid", "Session is no longer valid",
                                                     "You have been signed out. Sign in again to continue.")
                                     : nlohmann::json{{"error", "Unauthorized"}});
        }
    };
}

void DevServer::addRoutes()
{
    using httplib::Request;
    using httplib::Response;
    const auto api = FaultScope::Api;
    const auto identity = FaultScope::Identity;

    m_server.Post("/api/tasks", faulted(api, [this](const Request &q, Response &r) { m_api.createTask(q, r); }));
    m_server.Get("/api/deck", faulted(api, [this](const Request &q, Response &r) { m_api.deck(q, r); }));
    m_server.Post("/api/user/timezone",
                  faulted(api, [this](const Request &q, Response &r) { m_api.setTimezone(q, r); }));
    // Path captures such as the task id reach handlers as q.matches[1]; the character class admits
    // letters, digits, '-' and '_', the characters randomToken produces.
    m_server.Get(R"(/tasks/([A-Za-z0-9_-]+))",
                 faulted(api, [this](const Request &q, Response &r) { m_api.taskPage(q, r, q.matches[1]); }));

    m_server.Post("/v1/sign_ins",
                  faulted(identity, [this](const Request &q, Response &r) { m_identity.createSignIn(q, r); }));
    m_server.Post(R"(/v1/sign_ins/([A-Za-z0-9_-]+)/prepare)", faulted(identity, [this](const Request &q, Response &r) {
                      m_identity.prepareSignIn(q, r, q.matches[1]);
                  }));
    m_server.Post(R"(/v1/sign_ins/([A-Za-z0-9_-]+)/attempt)", faulted(identity, [this](const Request &q, Response &r) {
                      m_identity.attemptSignIn(q, r, q.matches[1]);
                  }));
    m_server.Post(R"(/v1/sessions/([A-Za-z0-9_-]+)/tokens)", faulted(identity, [this](const Request &q, Response &r) {
                      m_identity.createToken(q, r, q.matches[1]);
                  }));
    m_server.Delete(R"(/v1/sessions/([A-Za-z0-9_-]+))", faulted(identity, [this](const Request &q, Response &r) {
                        m_identity.endSession(q, r, q.matches[1]);
                    }));

    m_server.Get("/_dev/tasks", [this](const Request &, Response &r) { sendJson(r, 200, m_api.tasksJson()); });
    m_server.Get("/_dev/timezones", [this](const Request &, Response &r) { sendJson(r, 200, m_api.timezonesJson()); });
    m_server.Get("/_dev/sessions",
                 [this](const Request &, Response &r) { sendJson(r, 200, m_identity.sessionsJson()); });
    m_server.Post("/_dev/sessions/revoke", [this](const Request &q, Response &r) {
        // An empty body revokes without a filter, and an email limits revocation to that address.
        // The reply carries what revokeSessions returns.
        const nlohmann::json body = q.body.empty() ? nlohmann::json::object() : parseBody(q);
        if (!body.is_object() || (body.contains("email") && !body["email"].is_string()))
            return sendJson(r, 400, {{"error", "expected {} or {\"email\": \"<address>\"}"}});
        const auto email = body.contains("email") ? std::optional(body["email"].get<std::string>()) : std::nullopt;
        sendJson(r, 200, {{"revoked", m_identity.revokeSessions(email)}});
    });
    m_server.Get("/_dev/faults", [this](const Request &, Response &r) { sendJson(r, 200, m_faults.toJson()); });
    m_server.Post("/_dev/faults", [this](const Request &q, Response &r) {
        if (const auto error = m_faults.apply(parseBody(q)))
            return sendJson(r, 400, {{"error", *error}});
        sendJson(r, 200, m_faults.toJson());
    });
    m_server.Delete("/_dev/faults", [this](const Request &, Response &r) {
        m_faults.reset();
        sendJson(r, 200, m_faults.toJson());
    });
    m_server.Post("/_dev/settings", [this](const Request &q, Response &r) {
        const nlohmann::json body = parseBody(q);
        if (!body.is_object())
            return sendJson(r, 400, {{"error", "the body must be a JSON object"}});
        // Gives none when the key is absent. A non-integer or an integer outside [min, max] throws
        // invalid_argument with the key name, so the catch below answers, for example,
        // "token_lifetime out of range".
        const auto seconds = [&](const char *key, long long min, long long max) -> std::optional<long long> {
            if (!body.contains(key))
                return std::nullopt;
            if (!body[key].is_number_integer() || body[key].get<long long>() < min || body[key].get<long long>() > max)
                throw std::invalid_argument(key);
            return body[key].get<long long>();
        };
        try {
            // Both fields are checked before either is applied, so a bad advance_clock also leaves
            // the lifetime unchanged. Lifetime runs from 1 to 86400 seconds, and the advance from
            // 0 to ten 365-day years.
            const auto lifetime = seconds("token_lifetime", 1, 86400);
            const auto advance = seconds("advance_clock", 0, 10LL * 365 * 86400);
            if (lifetime)
                m_identity.setTokenLifetime(int(*lifetime));
            if (advance)
                m_clock.advance(std::chrono::seconds(*advance));
        } catch (const std::invalid_argument &e) {
            return sendJson(r, 400, {{"error", std::string(e.what()) + " out of range"}});
        }
        // The reply shows the lifetime and the clock after any change.
        sendJson(r, 200, {{"token_lifetime", m_identity.tokenLifetime()}, {"clock", iso8601(m_clock.now())}});
    });
}

}  // namespace devserver
