/*
 * Reads the identity service's JSON answers and the stored session into plain structs, and writes
 * the stored session back out. Each parser tolerates malformed JSON by parsing without exceptions.
 * It then checks each member's type before use and returns a fixed error text that names the
 * member, never its value. Identifiers must pass isSafeIdentifier and credentials must pass
 * isCredentialText before anything accepts them, and token lifetimes are capped at
 * kMaxTokenLifetime.
 */
#include "platform/identity/IdentityProtocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tessaloom::platform::identity_protocol {
namespace {

using nlohmann::json;

// Credentials travel in a header: printable ASCII without blanks only.
bool isCredentialText(const QString &value)
{
    // An empty credential is refused, as is one with any control, blank, DEL or non-ASCII
    // character; "ab c" fails on the space (0x20).
    if (value.isEmpty())
        return false;
    for (QChar c : value)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    return true;
}

json parse(const QByteArray &body)
{
    // The trailing false turns off exceptions, so unparseable input yields a discarded value,
    // which is not an object and so fails every caller's object check.
    return json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

// The member at `key` when it is a string; none otherwise.
std::optional<QString> text(const json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

const json *member(const json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    // Unlike text, this returns the member whatever its type, null included; callers check the
    // type themselves.
    return found == object.end() ? nullptr : &*found;
}

QString missing(const char *what)
{
    return QStringLiteral("%1 is missing or not valid").arg(QLatin1String(what));
}

Parsed<TokenAnswer> readToken(const json &object)
{
    if (!object.is_object())
        return support::unexpected(QStringLiteral("the token is not an object"));
    const auto jwt = text(object, "jwt");
    if (!jwt || !isCredentialText(*jwt))
        return support::unexpected(missing("the token's jwt"));
    const json *expiresIn = member(object, "expires_in");
    if (!expiresIn || !expiresIn->is_number())
        return support::unexpected(missing("the token's expires_in"));
    const double seconds = expiresIn->get<double>();
    if (!std::isfinite(seconds) || seconds <= 0)
        return support::unexpected(QStringLiteral("the token's expires_in is not a positive number"));
    // NaN, infinities, zero and negatives were refused above; the rest is capped at one day and
    // truncated to whole seconds, so 90000.0 becomes 86400 s and 59.9 becomes 59 s.
    const auto lifetime =
        std::chrono::seconds(static_cast<long long>(std::min(seconds, double(kMaxTokenLifetime.count()))));
    return TokenAnswer{*jwt, lifetime};
}

Parsed<IdentityUser> readUser(const json &object)
{
    if (!object.is_object())
        return support::unexpected(missing("the session's user"));
    const auto id = text(object, "id");
    if (!id || id->isEmpty())
        return support::unexpected(missing("the user's id"));
    const json *email = member(object, "primary_email");
    // A missing or null primary_email yields an empty email; only another type, such as a number,
    // is an error.
    if (email && !email->is_null() && !email->is_string())
        return support::unexpected(QStringLiteral("the user's primary_email is not a text"));
    return IdentityUser{*id,
                        email && email->is_string() ? QString::fromStdString(email->get<std::string>()) : QString()};
}

}  // namespace

bool isSafeIdentifier(const QString &id)
{
    // A loop, not a pattern: a regular expression here brought the whole regex engine into every
    // start-up of a signed-in user.
    if (id.isEmpty() || id.size() > 128)
        return false;
    // Accepts only ASCII letters, digits, '_' and '-', so "sess_2b-X" passes and "a/b" or "a b"
    // fails; empty and over-128-character ids were refused above.
    return std::all_of(id.cbegin(), id.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_'
               || u == u'-';
    });
}

Parsed<SignInAnswer> parseSignIn(const QByteArray &body)
{
    const json answer = parse(body);
    if (!answer.is_object())
        return support::unexpected(QStringLiteral("the answer is not a JSON object"));
    const auto id = text(answer, "id");
    // The id is checked with isSafeIdentifier so it can go into a request path.
    if (!id || !isSafeIdentifier(*id))
        return support::unexpected(missing("the sign-in's id"));
    const auto status = text(answer, "status");
    if (!status)
        return support::unexpected(missing("the sign-in's status"));
    // A missing or non-text email_address becomes empty rather than an error; status may be any
    // text here and is checked only by parseCompletedSignIn.
    return SignInAnswer{*id, text(answer, "email_address").value_or(QString()), *status};
}

Parsed<SessionAnswer> parseCompletedSignIn(const QByteArray &body)
{
    const auto signIn = parseSignIn(body);
    if (!signIn)
        return support::unexpected(signIn.error());
    // Only the exact status "complete" carries a session; any other status fails before the
    // session is looked at.
    if (signIn->status != QLatin1String("complete"))
        return support::unexpected(QStringLiteral("the sign-in is not complete"));
    // The body is parsed a second time because parseSignIn returns only its fields, not the JSON
    // tree.
    const json answer = parse(body);
    const json *session = member(answer, "session");
    if (!session || !session->is_object())
        return support::unexpected(missing("the session"));
    const auto id = text(*session, "id");
    if (!id || !isSafeIdentifier(*id))
        return support::unexpected(missing("the session's id"));
    const auto secret = text(*session, "refresh_secret");
    if (!secret || !isCredentialText(*secret))
        return support::unexpected(missing("the session's refresh_secret"));
    const json *user = member(*session, "user");
    // An absent user is passed as a null json, which readUser rejects as not an object, so a
    // missing member and a wrongly typed one give the same error.
    auto parsedUser = readUser(user ? *user : json());
    if (!parsedUser)
        return support::unexpected(parsedUser.error());
    const json *token = member(*session, "token");
    // Likewise, an absent token fails readToken's object check.
    auto parsedToken = readToken(token ? *token : json());
    if (!parsedToken)
        return support::unexpected(parsedToken.error());
    return SessionAnswer{*id, *parsedUser, *secret, *parsedToken};
}

Parsed<TokenAnswer> parseToken(const QByteArray &body)
{
    const json answer = parse(body);
    if (!answer.is_object())
        return support::unexpected(QStringLiteral("the answer is not a JSON object"));
    return readToken(answer);
}

std::optional<IdentityError> parseErrorBody(const QByteArray &body)
{
    const json answer = parse(body);
    const json *error = member(answer, "error");
    if (!error || !error->is_object())
        return std::nullopt;
    const auto code = text(*error, "code");
    // A body without a non-empty error.code is not taken as a service error, and the caller gets
    // none.
    if (!code || code->isEmpty())
        return std::nullopt;
    IdentityError result;
    result.kind = IdentityError::Kind::Service;
    result.code = *code;
    result.message = text(*error, "message").value_or(QString());
    result.longMessage = text(*error, "long_message").value_or(QString());
    // Keeps localizedDescription from returning empty: with both messages absent, the code is
    // placed in a generic sentence.
    if (result.message.isEmpty() && result.longMessage.isEmpty())
        result.message = QStringLiteral("The identity service reported an error (%1).").arg(result.code);
    return result;
}

QByteArray encodeStoredSession(const StoredSession &session)
{
    // Only version 1 is accepted by parseStoredSession; no token is stored, only the session id
    // and refresh secret needed to renew it.
    const json object = {
        {"version", 1},
        {"service_url", session.serviceUrl.toStdString()},
        {"session_id", session.sessionId.toStdString()},
        {"refresh_secret", session.refreshSecret.toStdString()},
        {"user", {{"id", session.user.id.toStdString()}, {"primary_email", session.user.primaryEmail.toStdString()}}},
    };
    return QByteArray::fromStdString(object.dump());
}

Parsed<StoredSession> parseStoredSession(const QByteArray &data)
{
    const json object = parse(data);
    if (!object.is_object())
        return support::unexpected(QStringLiteral("the stored session is not a JSON object"));
    const json *version = member(object, "version");
    // Only an integer 1 passes; 1.0 or "1" counts as an unknown version.
    if (!version || !version->is_number_integer() || version->get<long long>() != 1)
        return support::unexpected(QStringLiteral("the stored session has an unknown version"));
    const auto url = text(object, "service_url");
    const auto id = text(object, "session_id");
    const auto secret = text(object, "refresh_secret");
    // The service URL may be any text here; LiveIdentityClient::restore compares it with its own
    // before using the session.
    if (!url || !id || !isSafeIdentifier(*id) || !secret || !isCredentialText(*secret))
        return support::unexpected(QStringLiteral("the stored session is incomplete"));
    const json *user = member(object, "user");
    auto parsedUser = readUser(user ? *user : json());
    // The user's detailed error is replaced by one generic text.
    if (!parsedUser)
        return support::unexpected(QStringLiteral("the stored session's user is incomplete"));
    return StoredSession{*url, *id, *secret, *parsedUser};
}

}  // namespace tessaloom::platform::identity_protocol
