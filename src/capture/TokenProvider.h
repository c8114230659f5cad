#pragma once

#include "platform/identity/IdentityClient.h"
#include "support/Expected.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tessaloom::capture {

// What a token provider gives: the session token, none when nobody is signed in, or the identity
// client's error unchanged (it tells cancellation, a network error with its code, a service error
// with its code, and any other error with its description apart).
using TokenAnswer = support::Expected<std::optional<QString>, platform::IdentityError>;

// The source of every live transport's bearer token. Callable from any thread that runs a Qt
// event loop; the caller resumes on its own thread.
using TokenProvider = std::function<QCoro::Task<TokenAnswer>(bool forceRefresh)>;

// The application's token provider. A cached token of the shared identity client that stays valid
// for more than 10 s is answered on the caller's thread. Otherwise (and always when forceRefresh) it
// hops to the main thread, asks the shared identity client for the session token (renewed first when
// it expires within 10 s; past its cache when forceRefresh) and hops back with the answer unchanged.
// Without a shared client it fails with a client error.
QCoro::Task<TokenAnswer> fetchSessionToken(bool forceRefresh);

// Why a token fetch ended a transport operation before any request.
struct TokenFailure {
    enum class Kind { Unauthorized, Transient };
    Kind kind = Kind::Transient;
    QString message;  // Transient only: "Token fetch cancelled" or "Token fetch failed: ..."
    friend bool operator==(const TokenFailure &, const TokenFailure &) = default;
};

// The token-failure rule: a token, or why there is none. Checked in order: a token; none (nobody
// signed in) is unauthorized; cancellation; a network error by its numeric code; a service error
// that means the session is gone is unauthorized, any other by its code; else the description.
support::Expected<QString, TokenFailure> classifyTokenAnswer(const TokenAnswer &answer);

// The rule in a transport's own outcome type: `unauthorized` for an unauthorized failure,
// `transient(message)` for a transient one.
template <typename Outcome, typename MakeTransient>
support::Expected<QString, Outcome> applyTokenFailureRule(const TokenAnswer &answer, const Outcome &unauthorized,
                                                          MakeTransient &&transient)
{
    auto classified = classifyTokenAnswer(answer);
    if (classified)
        return std::move(classified).value();
    if (classified.error().kind == TokenFailure::Kind::Unauthorized)
        return support::unexpected(unauthorized);
    return support::unexpected(Outcome(transient(classified.error().message)));
}

// Asks `provider` for a token. A provider that throws, or none at all, answers a client error with the
// exception's text, so that every transport reads one kind of answer.
QCoro::Task<TokenAnswer> askTokenProvider(TokenProvider provider, bool forceRefresh);

// The one pattern of every transport operation: fetch the token (a failed fetch ends the operation and
// is never retried); send with it; after an unauthorized answer fetch a token once more past the
// identity client's cache and send exactly once more, whose answer is final, unauthorized included.
// Each transport keeps its own reading of the answers: `readToken` turns what the provider gave into
// the token or the transport's outcome, `send` makes one request with a token, `isUnauthorized` tells
// an answer that asks for a fresh token.
template <typename Outcome>
struct AuthorizedSend {
    std::function<support::Expected<QString, Outcome>(const TokenAnswer &)> readToken;
    std::function<QCoro::Task<Outcome>(QString token)> send;
    std::function<bool(const Outcome &)> isUnauthorized;
};

template <typename Outcome>
QCoro::Task<Outcome> sendWithSessionToken(TokenProvider provider, AuthorizedSend<Outcome> steps)
{
    const support::Expected<QString, Outcome> token = steps.readToken(co_await askTokenProvider(provider, false));
    if (!token)
        co_return token.error();
    Outcome first = co_await steps.send(token.value());
    if (!steps.isUnauthorized(first))
        co_return first;

    // The token may have been revoked early: once more with one fetched past the cache.
    const support::Expected<QString, Outcome> fresh = steps.readToken(co_await askTokenProvider(provider, true));
    if (!fresh)
        co_return fresh.error();
    co_return co_await steps.send(fresh.value());
}

}  // namespace tessaloom::capture
