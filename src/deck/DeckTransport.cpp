/*
 * Answers one deck fetch as a DeckFetchOutcome and never throws. LiveDeckTransport::fetchDeck
 * hands a copy of its settings to fetchDeckWith, which passes three steps to sendWithSessionToken:
 * reading the token, sending the request and telling which outcomes count as unauthorized.
 * requestDeck builds the GET and turns every transport error and HTTP status into an outcome. A
 * 2xx body is decoded on a pool thread by decodeDeckInBackground, and the awaiting coroutine
 * resumes on its own thread.
 */
#include "deck/DeckTransport.h"

#include "capture/RetryAfter.h"
#include "config/Config.h"
#include "support/Completion.h"

#include <QThreadPool>

#include <exception>

namespace tessaloom::deck {

namespace {

using TokenResult = support::Expected<QString, DeckFetchOutcome>;

// applyTokenFailureRule either yields the token or one of the two failure outcomes supplied here:
// Unauthorized, or Transient carrying the token failure's message.
TokenResult readToken(const capture::TokenAnswer &answer)
{
    return capture::applyTokenFailureRule(answer, DeckFetchOutcome::unauthorized(),
                                          [](const QString &message) { return DeckFetchOutcome::transient(message); });
}

QCoro::Task<DeckFetchOutcome> requestDeck(LiveDeckTransport::Settings settings, QString token)
{
    capture::HttpRequest request;
    request.method = "GET";
    // Dereferences baseURL without a check, so callers must reject a missing base URL first, as
    // fetchDeckWith does.
    request.url = capture::appendingPathComponent(*settings.baseURL, QStringLiteral("api/deck"));
    request.headers = {
        {"Authorization", "Bearer " + token.toUtf8()},
        {"Accept", "application/json"},
    };
    request.timeout = settings.timeout;
    request.maxResponseBytes = LiveDeckTransport::kMaxDeckBytes;

    // A null session in the settings falls back to the shared session.
    const capture::HttpSession &session = settings.session ? *settings.session : capture::sharedSession();
    const capture::HttpResult result = co_await session.send(std::move(request));
    // Cancelled and NotHttp errors get fixed messages; every other error passes its own
    // description into the Transient outcome.
    if (!result) {
        if (result.error().kind == capture::HttpError::Kind::Cancelled)
            co_return DeckFetchOutcome::transient(QStringLiteral("Cancelled"));
        if (result.error().kind == capture::HttpError::Kind::NotHttp)
            co_return DeckFetchOutcome::transient(QStringLiteral("No HTTP response"));
        co_return DeckFetchOutcome::transient(result.error().description);
    }

    const capture::HttpResponse &response = result.value();
    const int status = response.statusCode;
    // Only a 2xx status is decoded; a body that fails to decode becomes Transient with the
    // decoder's description after "Decode failed: ".
    if (status >= 200 && status <= 299) {
        const DeckDecodeResult decoded = co_await decodeDeckInBackground(response.body);
        if (!decoded)
            co_return DeckFetchOutcome::transient(QStringLiteral("Decode failed: ") + decoded.error().description);
        co_return DeckFetchOutcome::loaded(decoded.value());
    }
    // Any Retry-After value is passed on as it is; the outcome may carry none.
    if (status == 429)
        co_return DeckFetchOutcome::rateLimited(capture::retryAfterInterval(response));
    if (status == 401)
        co_return DeckFetchOutcome::unauthorized();
    // Every other status is Transient; for example, 503 gives "HTTP 503".
    co_return DeckFetchOutcome::transient(QStringLiteral("HTTP ") + QString::number(status));
}

// Works on its own copy of the settings, so it never depends on the transport object's lifetime.
QCoro::Task<DeckFetchOutcome> fetchDeckWith(LiveDeckTransport::Settings settings)
{
    // Without a base URL no token is requested and nothing is sent.
    if (!settings.baseURL)
        co_return DeckFetchOutcome::transient(QString::fromLatin1(config::kMissingAPIBaseURLMessage));

    // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
    capture::AuthorizedSend<DeckFetchOutcome> steps{
        readToken, [settings](QString token) { return requestDeck(settings, std::move(token)); },
        [](const DeckFetchOutcome &outcome) { return outcome.as<DeckFetchOutcome::Unauthorized>() != nullptr; }};
    co_return co_await capture::sendWithSessionToken(settings.tokenProvider, std::move(steps));
}

}  // namespace

LiveDeckTransport::LiveDeckTransport(Settings settings)
    : m_settings(std::move(settings))
{}

std::shared_ptr<LiveDeckTransport> LiveDeckTransport::makeDefault()
{
    return std::make_shared<LiveDeckTransport>(
        Settings{config::apiBaseURL(), capture::fetchSessionToken, std::chrono::seconds(8), nullptr});
}

QCoro::Task<DeckFetchOutcome> LiveDeckTransport::fetchDeck()
{
    // The settings parameter is by value, so the coroutine keeps its own copy after this call
    // returns.
    return fetchDeckWith(m_settings);
}

QCoro::Task<DeckDecodeResult> decodeDeckInBackground(QByteArray body)
{
    support::Completion<DeckDecodeResult> decoded;
    QThreadPool::globalInstance()->start([decoded, body = std::move(body)]() mutable {
        // decodeDeck never throws; the completion posts the result back to the waiter's thread.
        decoded.complete(decodeDeck(QByteArrayView(body)));
    });
    co_return co_await decoded;
}

}  // namespace tessaloom::deck
