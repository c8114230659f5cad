/*
 * Turns one pending capture into an authorized JSON POST to the tasks URL and maps the answer onto
 * a CaptureDelivery. attemptDelivery hands a copy of the settings to the free coroutine deliver.
 * deliver lets sendWithSessionToken combine readToken, sendOnce (one HTTP exchange) and a test for
 * an unauthorized outcome. classify turns the status code and body into the outcome.
 */
#include "capture/LiveCaptureTransport.h"

#include "capture/RetryAfter.h"
#include "config/Config.h"

#include <nlohmann/json.hpp>

namespace tessaloom::capture {
namespace {

using Json = nlohmann::ordered_json;
using TokenResult = support::Expected<QString, CaptureDelivery>;

const QString kDefaultRejection = QStringLiteral("The server rejected this capture.");

// Used for both the Idempotency-Key header and the body's client_request_id, so the two always
// match for one capture.
QByteArray lowerCaseId(const PendingCapture &capture)
{
    return capture.id.toByteArray(QUuid::WithoutBraces).toLower();
}

// A token failure becomes unauthorized, or transient with its message, as applyTokenFailureRule
// decides.
TokenResult readToken(const TokenAnswer &answer)
{
    return applyTokenFailureRule(answer, CaptureDelivery::unauthorized(),
                                 [](QString message) { return CaptureDelivery::transient(std::move(message)); });
}

// The parameters are taken by value because the coroutine frame must own what it uses after the
// caller returns.
QCoro::Task<CaptureDelivery> sendOnce(LiveCaptureTransport::Settings settings, PendingCapture capture, QString token,
                                      bool interactive)
{
    HttpRequest request;
    request.method = "POST";
    request.url = *settings.tasksURL;
    // With the defaults, this is 8 s for an interactive attempt and 30 s otherwise.
    request.timeout = interactive ? settings.interactiveTimeout : settings.backgroundTimeout;
    request.headers = {
        {"Authorization", "Bearer " + token.toUtf8()},
        {"Content-Type", "application/json"},
        {"Idempotency-Key", lowerCaseId(capture)},
    };
    request.body = LiveCaptureTransport::requestBody(capture);
    // A redirect would re-send the task as a GET and its answer would read as delivered.
    request.redirects = HttpRedirects::Never;
    request.maxResponseBytes = LiveCaptureTransport::kMaxAnswerBytes;
    // A 2xx is delivered whatever its body says; only a rejection's body is read.
    request.readsSuccessBody = false;

    const HttpResult result = co_await settings.session->send(std::move(request));
    // Every transport failure is transient, never rejected; cancellation and a non-HTTP answer get
    // fixed texts.
    if (!result) {
        if (result.error().kind == HttpError::Kind::Cancelled)
            co_return CaptureDelivery::transient(QStringLiteral("Cancelled"));
        if (result.error().kind == HttpError::Kind::NotHttp)
            co_return CaptureDelivery::transient(QStringLiteral("No HTTP response"));
        co_return CaptureDelivery::transient(result.error().description);
    }
    // Any status, including a 3xx left unfollowed, is decided by classify.
    co_return LiveCaptureTransport::classify(result.value().statusCode, result.value());
}

QCoro::Task<CaptureDelivery> deliver(LiveCaptureTransport::Settings settings, PendingCapture capture, bool interactive)
{
    // Without a URL or a session, no request is made.
    if (!settings.tasksURL || !settings.session)
        co_return CaptureDelivery::transient(QString::fromLatin1(config::kMissingAPIBaseURLMessage));

    // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
    AuthorizedSend<CaptureDelivery> steps{
        readToken,
        [settings, capture, interactive](QString token) {
            return sendOnce(settings, capture, std::move(token), interactive);
        },
        [](const CaptureDelivery &delivery) { return delivery.kind == CaptureDelivery::Kind::Unauthorized; }};
    // The third lambda tells sendWithSessionToken which outcome counts as unauthorized.
    co_return co_await sendWithSessionToken(settings.tokenProvider, std::move(steps));
}

}  // namespace

// With no base URL, tasksURL stays empty and every attempt ends in deliver.
LiveCaptureTransport::LiveCaptureTransport(std::optional<QUrl> baseURL, TokenProvider tokenProvider,
                                           std::chrono::milliseconds interactiveTimeout,
                                           std::chrono::milliseconds backgroundTimeout, const HttpSession *session)
    : m_settings{baseURL ? std::optional(appendingPathComponent(*baseURL, QStringLiteral("api/tasks"))) : std::nullopt,
                 std::move(tokenProvider), interactiveTimeout, backgroundTimeout, session}
{}

QCoro::Task<CaptureDelivery> LiveCaptureTransport::attemptDelivery(PendingCapture capture, bool interactive)
{
    // A free coroutine over a copy: the attempt never reaches back into this object.
    return deliver(m_settings, std::move(capture), interactive);
}

QByteArray LiveCaptureTransport::requestBody(const PendingCapture &capture)
{
    // Any exception from building or dumping the JSON gives an empty body instead of leaving the
    // function.
    try {
        Json body = Json::object();
        body["title"] = capture.title.toStdString();
        body["client_request_id"] = lowerCaseId(capture).toStdString();
        body["status"] = "to_do";
        body["capture_source"] = "quick_capture";
        const std::string text = body.dump();
        return QByteArray(text.data(), qsizetype(text.size()));
    } catch (const std::exception &) {
        return {};
    }
}

CaptureDelivery LiveCaptureTransport::classify(int statusCode, const HttpResponse &response)
{
    if (statusCode >= 200 && statusCode <= 299)
        return CaptureDelivery::delivered();
    // A non-JSON or empty body parses to a discarded value, which is not an object, so it falls
    // back to kDefaultRejection, as an empty or non-string "error" does.
    if (statusCode == 400 || statusCode == 413 || statusCode == 422) {
        const Json body = Json::parse(response.body.cbegin(), response.body.cend(), nullptr, false);
        if (body.is_object()) {
            const auto error = body.find("error");
            if (error != body.end() && error->is_string() && !error->get_ref<const std::string &>().empty())
                return CaptureDelivery::rejected(QString::fromStdString(error->get_ref<const std::string &>()));
        }
        return CaptureDelivery::rejected(kDefaultRejection);
    }
    if (statusCode == 401)
        return CaptureDelivery::unauthorized();
    if (statusCode == 429)
        return CaptureDelivery::rateLimited(retryAfterInterval(response));
    // For example, 404 or 503 becomes transient "HTTP 404" or "HTTP 503".
    return CaptureDelivery::transient(QStringLiteral("HTTP %1").arg(statusCode));
}

}  // namespace tessaloom::capture
