#pragma once

#include "Clock.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devserver {

// Who a verified access token speaks for.
struct Principal {
    std::string userId;
    std::string sessionId;
    std::string email;
};

// The identity protocol of docs/identity-service.md, in memory: e-mail-code sign-ins, sessions with a
// refresh secret, and short-lived HS256 access tokens. The one-time code goes to the log, not to a mailbox.
class IdentityService {
public:
    IdentityService(ServerClock &clock, std::string publishableKey, int tokenLifetimeSeconds);

    // Route handlers. `id` is the path's sign-in or session identifier.
    void createSignIn(const httplib::Request &req, httplib::Response &res);
    void prepareSignIn(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void attemptSignIn(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void createToken(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void endSession(const httplib::Request &req, httplib::Response &res, const std::string &id);

    // For the Tessaloom endpoints: a token that is well signed, unexpired and of an active session.
    std::optional<Principal> verifyAccessToken(const std::string &token) const;

    // Test controls.
    nlohmann::json sessionsJson() const;
    int revokeSessions(const std::optional<std::string> &email);
    void setTokenLifetime(int seconds) { m_tokenLifetimeSeconds = seconds; }

    // Users and sessions as the state file keeps them (refresh secrets only as hashes), and back. Open
    // sign-ins are not kept. restoreState answers an error text for a value it cannot read.
    nlohmann::json stateJson() const;
    std::optional<std::string> restoreState(const nlohmann::json &state);
    int tokenLifetime() const { return m_tokenLifetimeSeconds; }

    static constexpr int kCodeLifetimeSeconds = 600;
    static constexpr int kSignInLifetimeSeconds = 1800;
    static constexpr int kMaxCodeAttempts = 5;

private:
    struct User {
        std::string id;
        std::string email;
    };
    struct SignIn {
        std::string id;
        std::string email;
        std::string status;  // "needs_first_factor", "needs_code", "complete"
        long long createdAt = 0;
        std::optional<std::string> code;
        long long codeExpiresAt = 0;
        int failedAttempts = 0;
    };
    struct Session {
        std::string id;
        std::string userId;
        std::string refreshSecretHash;
        std::string status;  // "active", "ended", "revoked"
    };

    bool checkPublishableKey(const httplib::Request &req, httplib::Response &res) const;
    // The session addressed by `id` whose refresh secret the request carries; answers the error itself otherwise.
    Session *authorizedSession(const httplib::Request &req, httplib::Response &res, const std::string &id);
    // The unexpired, unfinished sign-in `id`; answers the error itself otherwise. The caller holds m_mutex.
    SignIn *openSignIn(httplib::Response &res, const std::string &id);
    nlohmann::json signInJson(const SignIn &signIn) const;
    nlohmann::json mintToken(const Session &session, const User &user) const;
    const User &userForEmail(const std::string &email);

    ServerClock &m_clock;
    const std::string m_publishableKey;
    const std::string m_signingKey;
    std::atomic<int> m_tokenLifetimeSeconds;

    mutable std::mutex m_mutex;
    std::map<std::string, User> m_users;                  // by id
    std::map<std::string, std::string> m_userIdsByEmail;  // lower-case address -> id
    std::map<std::string, SignIn> m_signIns;
    std::map<std::string, Session> m_sessions;
};

// The user id the stand-in gives an address: the same for every run and letter case.
std::string userIdForEmail(const std::string &email);

// The error body of the identity protocol.
nlohmann::json identityError(const std::string &code, const std::string &message, const std::string &longMessage);

}  // namespace devserver
