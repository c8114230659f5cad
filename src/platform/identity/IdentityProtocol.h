#pragma once

#include "platform/identity/IdentityClient.h"
#include "support/Expected.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

// The wire format of docs/identity-service.md: reading the service's answers and the stored session.
// Readers never put the values they reject into their error texts, since those values may be secrets.
namespace tessaloom::platform::identity_protocol {

template <typename T>
using Parsed = support::Expected<T, QString>;  // the error says what was wrong with the answer

struct SignInAnswer {
    QString id;
    QString emailAddress;  // empty when the answer has none
    QString status;
};

struct TokenAnswer {
    QString jwt;
    std::chrono::seconds expiresIn{0};
};

struct SessionAnswer {
    QString id;
    IdentityUser user;
    QString refreshSecret;
    TokenAnswer token;
};

// What the client keeps in the secure store between runs.
struct StoredSession {
    QString serviceUrl;
    QString sessionId;
    QString refreshSecret;
    IdentityUser user;
    friend bool operator==(const StoredSession &, const StoredSession &) = default;
};

// An identifier the service handed out; only these may be put into a request path.
bool isSafeIdentifier(const QString &id);

Parsed<SignInAnswer> parseSignIn(const QByteArray &body);
// A completed sign-in with its session; any other status is an error.
Parsed<SessionAnswer> parseCompletedSignIn(const QByteArray &body);
Parsed<TokenAnswer> parseToken(const QByteArray &body);
// A service error body ({"error": {"code", "message", "long_message"}}); none when the body is not one.
std::optional<IdentityError> parseErrorBody(const QByteArray &body);

QByteArray encodeStoredSession(const StoredSession &session);
Parsed<StoredSession> parseStoredSession(const QByteArray &data);

// Access tokens live at most this long in the cache, whatever the service says.
inline constexpr std::chrono::seconds kMaxTokenLifetime{24 * 60 * 60};

}  // namespace tessaloom::platform::identity_protocol
