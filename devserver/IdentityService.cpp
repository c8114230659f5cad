/*
 * Runs a sign-in by e-mailed code, in memory. createSignIn opens a sign-in in
 * "needs_first_factor"; prepareSignIn makes a six-digit code, logs it and moves to "needs_code";
 * attemptSignIn checks the code, marks the sign-in complete, finds or creates the user and opens a
 * session. That session's refresh secret is returned only in that answer and kept only as a hash;
 * it lets createToken mint later access tokens, and endSession ends the session. verifyAccessToken
 * accepts a token only while its session is active. All maps sit behind m_mutex, and the signing
 * key is random per instance, so tokens from an earlier run never verify, even after sessions are
 * restored from state.
 */
#include "IdentityService.h"

#include "Crypto.h"
#include "Http.h"
#include "Jwt.h"
#include "Log.h"

#include <algorithm>
#include <cctype>

namespace devserver {
namespace {

constexpr const char *kPublishableKeyHeader = "Identity-Publishable-Key";
constexpr const char *kIssuer = "tessaloom-devserver";

// Only this digest is stored and saved to the state file; authorizedSession hashes the presented
// secret the same way and compares the two digests.
std::string hashSecret(const std::string &secret)
{
    const Sha256Digest digest = sha256(secret);
    return base64UrlEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string lowerCase(std::string text)
{
    // Cast to unsigned char so bytes above 0x7f are valid input to tolower.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// One "@", something on both sides, no blanks or control characters, at most 254 bytes.
bool plausibleEmail(const std::string &text)
{
    // "@b" fails on at == 0, "a@" on at + 1 >= size, "a@b@c" on the second "@", "a b@c" on the
    // blank. Bytes above 0x7f are allowed.
    if (text.empty() || text.size() > 254)
        return false;
    const std::size_t at = text.find('@');
    if (at == 0 || at == std::string::npos || at + 1 >= text.size() || text.find('@', at + 1) != std::string::npos)
        return false;
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// A missing, non-string or absent-body member comes back as a static empty string, so callers
// treat it exactly like "". A found value is a reference into `body`, valid only while the
// caller's body lives.
const std::string &stringMember(const nlohmann::json &body, const char *key)
{
    static const std::string empty;
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return empty;
    return body[key].get_ref<const std::string &>();
}

void sendError(httplib::Response &res, int status, const std::string &code, const std::string &message,
               const std::string &longMessage)
{
    sendJson(res, status, identityError(code, message, longMessage));
}

// Used both for a refresh secret that does not match and for a session that is no longer active,
// so the two cases answer alike.
void sessionGone(httplib::Response &res)
{
    sendError(res, 401, "authentication_invalid", "Session is no longer valid",
              "You have been signed out. Sign in again to continue.");
}

void unsupportedStrategy(httplib::Response &res)
{
    sendError(res, 422, "strategy_unsupported", "Unsupported strategy",
              "Only sign-in with an e-mailed code is available.");
}

void signInNotFound(httplib::Response &res)
{
    sendError(res, 404, "resource_not_found", "Sign-in not found",
              "This sign-in has expired or does not exist. Start again.");
}

}  // namespace

std::string userIdForEmail(const std::string &email)
{
    const Sha256Digest digest = sha256("tessaloom-devserver user " + lowerCase(email));
    return "user_" + base64UrlEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), 12));
}

nlohmann::json identityError(const std::string &code, const std::string &message, const std::string &longMessage)
{
    nlohmann::json error = {{"code", code}, {"message", message}};
    // long_message is left out when empty, as for form_param_missing.
    if (!longMessage.empty())
        error["long_message"] = longMessage;
    return {{"error", error}};
}

IdentityService::IdentityService(ServerClock &clock, std::string publishableKey, int tokenLifetimeSeconds)
    : m_clock(clock)
    , m_publishableKey(std::move(publishableKey))
    , m_signingKey(randomToken(32))
    , m_tokenLifetimeSeconds(tokenLifetimeSeconds)
{}

bool IdentityService::checkPublishableKey(const httplib::Request &req, httplib::Response &res) const
{
    // A missing header is refused exactly like a wrong one. On false the 401 is already written
    // and the caller only returns.
    if (req.has_header(kPublishableKeyHeader)
        && constantTimeEqual(req.get_header_value(kPublishableKeyHeader), m_publishableKey))
        return true;
    sendError(res, 401, "publishable_key_invalid", "Invalid publishable key",
              "This application is not set up for the identity service: its publishable key was refused.");
    return false;
}

nlohmann::json IdentityService::signInJson(const SignIn &signIn) const
{
    return {{"object", "sign_in"}, {"id", signIn.id}, {"email_address", signIn.email}, {"status", signIn.status}};
}

nlohmann::json IdentityService::mintToken(const Session &session, const User &user) const
{
    // The lifetime is read from the atomic once, so exp, expires_in and expires_at agree even if
    // setTokenLifetime runs meanwhile: now 1000 and lifetime 60 give exp and expires_at 1060.
    const int lifetime = m_tokenLifetimeSeconds;
    const long long now = m_clock.unixSeconds();
    const nlohmann::json claims = {
        {"iss", kIssuer}, {"sub", user.id},        {"sid", session.id},     {"email", user.email},
        {"iat", now},     {"exp", now + lifetime}, {"jti", randomToken(9)},
    };
    return {{"object", "token"},
            {"jwt", signJwt(claims, m_signingKey)},
            {"expires_in", lifetime},
            {"expires_at", now + lifetime}};
}

// The caller holds m_mutex. The lookup is by lower-cased address, but a new user keeps the address
// as first given. The returned reference stays valid, since std::map never moves its elements on
// insertion.
const IdentityService::User &IdentityService::userForEmail(const std::string &email)
{
    const std::string key = lowerCase(email);
    if (auto found = m_userIdsByEmail.find(key); found != m_userIdsByEmail.end())
        return m_users.at(found->second);
    User user{userIdForEmail(email), email};
    m_userIdsByEmail[key] = user.id;
    logLine("identity: new user " + user.id + " <" + email + ">");
    return m_users.emplace(user.id, user).first->second;
}

void IdentityService::createSignIn(const httplib::Request &req, httplib::Response &res)
{
    if (!checkPublishableKey(req, res))
        return;
    // The body is checked before taking the lock, in this order: not an object (400), missing or
    // empty address (422), implausible address (422).
    const nlohmann::json body = parseBody(req);
    if (!body.is_object())
        return sendError(res, 400, "request_invalid", "Malformed request", "The request body must be a JSON object.");
    const std::string &email = stringMember(body, "email_address");
    if (email.empty())
        return sendError(res, 422, "form_param_missing", "Email address is required.", "");
    if (!plausibleEmail(email))
        return sendError(res, 422, "form_identifier_invalid", "Invalid email address",
                         "Enter a valid email address, such as name@example.com.");

    std::lock_guard lock(m_mutex);
    // No user is made here; it is looked up or created only when the code is accepted.
    SignIn signIn{"sia_" + randomToken(12), email, "needs_first_factor", m_clock.unixSeconds()};
    m_signIns.emplace(signIn.id, signIn);
    sendJson(res, 201, signInJson(signIn));
}

IdentityService::SignIn *IdentityService::openSignIn(httplib::Response &res, const std::string &id)
{
    auto found = m_signIns.find(id);
    // Expired sign-ins stay in the map but answer as not found: one created at 1000 is accepted
    // until 2800 and refused from 2801.
    if (found == m_signIns.end() || m_clock.unixSeconds() > found->second.createdAt + kSignInLifetimeSeconds) {
        signInNotFound(res);
        return nullptr;
    }
    if (found->second.status == "complete") {
        sendError(res, 422, "sign_in_complete", "Sign-in already complete",
                  "This sign-in is already complete. Start again to sign in once more.");
        return nullptr;
    }
    return &found->second;
}

void IdentityService::prepareSignIn(const httplib::Request &req, httplib::Response &res, const std::string &id)
{
    if (!checkPublishableKey(req, res))
        return;
    const nlohmann::json body = parseBody(req);
    // The strategy is checked before the sign-in is looked up, so a wrong strategy gets 422 even
    // for an unknown id.
    if (stringMember(body, "strategy") != "email_code")
        return unsupportedStrategy(res);

    std::lock_guard lock(m_mutex);
    SignIn *const open = openSignIn(res, id);
    if (!open)
        return;
    SignIn &signIn = *open;
    // Each prepare replaces any earlier code, restarts the 600-second expiry and clears the
    // failure count, so asking for a new code lifts the "too many attempts" block.
    signIn.code = randomDigits(6);
    signIn.codeExpiresAt = m_clock.unixSeconds() + kCodeLifetimeSeconds;
    signIn.failedAttempts = 0;
    signIn.status = "needs_code";
    logLine("identity: one-time code for " + signIn.email + ": " + *signIn.code + " (sign-in " + signIn.id + ")");
    sendJson(res, 200, signInJson(signIn));
}

void IdentityService::attemptSignIn(const httplib::Request &req, httplib::Response &res, const std::string &id)
{
    if (!checkPublishableKey(req, res))
        return;
    const nlohmann::json body = parseBody(req);
    if (stringMember(body, "strategy") != "email_code")
        return unsupportedStrategy(res);
    const std::string &code = stringMember(body, "code");

    std::lock_guard lock(m_mutex);
    SignIn *const open = openSignIn(res, id);
    if (!open)
        return;
    SignIn &signIn = *open;
    if (!signIn.code)
        return sendError(res, 422, "verification_missing", "No code was sent",
                         "Ask for a code first, then enter it here.");
    // Compared with >, so a code is still accepted at exactly its expiry second.
    if (m_clock.unixSeconds() > signIn.codeExpiresAt)
        return sendError(res, 422, "verification_expired", "Code expired", "This code has expired. Ask for a new one.");
    // Checked before the code itself: after five wrong tries (0 to 4 counted up to 5) even the
    // right code is refused until a new one is prepared.
    if (signIn.failedAttempts >= kMaxCodeAttempts)
        return sendError(res, 422, "verification_failed", "Too many attempts",
                         "Too many incorrect codes. Ask for a new one.");
    if (code.empty() || !constantTimeEqual(code, *signIn.code)) {
        ++signIn.failedAttempts;
        return sendError(res, 422, "form_code_incorrect", "Incorrect code",
                         "The code you entered is incorrect. Check the e-mail and try again.");
    }

    // Clearing the code and marking the sign-in complete makes openSignIn refuse any later attempt
    // on it.
    signIn.status = "complete";
    signIn.code.reset();
    const User &user = userForEmail(signIn.email);
    // The plain secret appears only in this answer; only its hash stays in memory.
    const std::string refreshSecret = randomToken(32);
    Session session{"sess_" + randomToken(12), user.id, hashSecret(refreshSecret), "active"};
    m_sessions.emplace(session.id, session);
    logLine("identity: session " + session.id + " started for user " + user.id);

    nlohmann::json answer = signInJson(signIn);
    answer["session"] = {
        {"object", "session"},
        {"id", session.id},
        {"user", {{"id", user.id}, {"primary_email", user.email}}},
        {"refresh_secret", refreshSecret},
        {"token", mintToken(session, user)},
    };
    sendJson(res, 200, answer);
}

IdentityService::Session *IdentityService::authorizedSession(const httplib::Request &req, httplib::Response &res,
                                                             const std::string &id)
{
    // An unknown session answers 404, a known one with a wrong or missing secret answers 401.
    // Ended and revoked sessions still pass here, so each caller checks the status itself.
    auto found = m_sessions.find(id);
    if (found == m_sessions.end()) {
        sendError(res, 404, "resource_not_found", "Session not found",
                  "You have been signed out. Sign in again to continue.");
        return nullptr;
    }
    const auto secret = bearerCredential(req);
    if (!secret || !constantTimeEqual(hashSecret(*secret), found->second.refreshSecretHash)) {
        sessionGone(res);
        return nullptr;
    }
    return &found->second;
}

void IdentityService::createToken(const httplib::Request &req, httplib::Response &res, const std::string &id)
{
    if (!checkPublishableKey(req, res))
        return;
    std::lock_guard lock(m_mutex);
    Session *session = authorizedSession(req, res, id);
    if (!session)
        return;
    // An ended or revoked session can no longer mint tokens, even with the right secret.
    if (session->status != "active")
        return sessionGone(res);
    sendJson(res, 200, mintToken(*session, m_users.at(session->userId)));
}

void IdentityService::endSession(const httplib::Request &req, httplib::Response &res, const std::string &id)
{
    if (!checkPublishableKey(req, res))
        return;
    std::lock_guard lock(m_mutex);
    Session *session = authorizedSession(req, res, id);
    if (!session)
        return;
    // Repeating the call is harmless: an ended or revoked session answers 200 with its current
    // status, unchanged.
    if (session->status == "active") {
        session->status = "ended";
        logLine("identity: session " + session->id + " ended");
    }
    sendJson(res, 200, {{"object", "session"}, {"id", session->id}, {"status", session->status}});
}

std::optional<Principal> IdentityService::verifyAccessToken(const std::string &token) const
{
    const auto claims = verifyJwt(token, m_signingKey);
    if (!claims || !(*claims)["exp"].is_number_integer() || !(*claims)["sid"].is_string()
        || !(*claims)["sub"].is_string())
        return std::nullopt;
    // Compared with <=, so a token is already refused at its exp second.
    if ((*claims)["exp"].get<long long>() <= m_clock.unixSeconds())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto session = m_sessions.find((*claims)["sid"].get<std::string>());
    // The session is looked up on every check, so ending or revoking it rejects its tokens at once
    // even before they expire; the token's subject must also be the session's user.
    if (session == m_sessions.end() || session->second.status != "active"
        || session->second.userId != (*claims)["sub"].get<std::string>())
        return std::nullopt;
    const User &user = m_users.at(session->second.userId);
    return Principal{user.id, session->second.id, user.email};
}

nlohmann::json IdentityService::sessionsJson() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[id, session] : m_sessions) {
        const User &user = m_users.at(session.userId);
        list.push_back({{"id", id}, {"user_id", user.id}, {"email", user.email}, {"status", session.status}});
    }
    return list;
}

// Open sign-ins and the signing key are not written, so after a restore only refresh secrets work
// and access tokens must be minted anew.
nlohmann::json IdentityService::stateJson() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json users = nlohmann::json::array();
    for (const auto &[id, user] : m_users)
        users.push_back({{"id", id}, {"email", user.email}});
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto &[id, session] : m_sessions)
        sessions.push_back({{"id", id},
                            {"user_id", session.userId},
                            {"refresh_secret_hash", session.refreshSecretHash},
                            {"status", session.status}});
    return {{"users", users}, {"sessions", sessions}};
}

std::optional<std::string> IdentityService::restoreState(const nlohmann::json &state)
{
    const auto text = [](const nlohmann::json &object, const char *key) -> std::optional<std::string> {
        if (!object.is_object() || !object.contains(key) || !object[key].is_string())
            return std::nullopt;
        return object[key].get<std::string>();
    };
    // value() with a null default keeps a missing key from throwing: it just fails the array
    // check.
    if (!state.is_object() || !state.value("users", nlohmann::json()).is_array()
        || !state.value("sessions", nlohmann::json()).is_array())
        return "expected \"users\" and \"sessions\" lists";
    // Everything is built in locals and moved in under the lock only after every entry passed, so
    // a bad entry leaves the current state untouched.
    std::map<std::string, User> users;
    std::map<std::string, std::string> idsByEmail;
    for (const auto &entry : state["users"]) {
        const auto id = text(entry, "id");
        const auto email = text(entry, "email");
        if (!id || !email)
            return "a user without \"id\" or \"email\"";
        users[*id] = User{*id, *email};
        // Two users whose addresses differ only in letter case map to whichever comes later in the
        // list.
        idsByEmail[lowerCase(*email)] = *id;
    }
    std::map<std::string, Session> sessions;
    for (const auto &entry : state["sessions"]) {
        const auto id = text(entry, "id");
        const auto userId = text(entry, "user_id");
        const auto hash = text(entry, "refresh_secret_hash");
        const auto status = text(entry, "status");
        if (!id || !userId || !hash || !status)
            return "a session without \"id\", \"user_id\", \"refresh_secret_hash\" or \"status\"";
        // A session must name a user from the "users" list of the same state.
        if (!users.contains(*userId))
            return "session " + *id + " of an unknown user";
        sessions[*id] = Session{*id, *userId, *hash, *status};
    }
    std::lock_guard lock(m_mutex);
    m_users = std::move(users);
    m_userIdsByEmail = std::move(idsByEmail);
    m_sessions = std::move(sessions);
    return std::nullopt;
}

// With no address every active session is revoked; with one, the match ignores letter case.
// Sessions already ended or revoked are skipped and not counted, so the result is the number newly
// revoked.
int IdentityService::revokeSessions(const std::optional<std::string> &email)
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (auto &[id, session] : m_sessions) {
        if (session.status != "active")
            continue;
        if (email && lowerCase(m_users.at(session.userId).email) != lowerCase(*email))
            continue;
        session.status = "revoked";
        ++count;
        logLine("identity: session " + id + " revoked");
    }
    return count;
}

}  // namespace devserver
