#include "timezone/TimezoneTransport.h"

#include "config/Config.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace tessaloom::timezone {

namespace {

enum class ReportOutcome { Ok, Unauthorized, Failed };

// The token, or a failed report for every kind of failure (no session, an error of any kind).
support::Expected<QString, ReportOutcome> readToken(const capture::TokenAnswer &answer)
{
    if (answer && answer.value())
        return *answer.value();
    return support::unexpected(ReportOutcome::Failed);
}

QCoro::Task<ReportOutcome> sendTimezone(LiveTimezoneTransport::Settings settings, QString name, QString token)
{
    capture::HttpRequest request;
    request.method = "POST";
    request.url = capture::appendingPathComponent(*settings.baseURL, QStringLiteral("api/user/timezone"));
    request.headers = {
        {"Authorization", "Bearer " + token.toUtf8()},
        {"Content-Type", "application/json"},
    };
    request.body = LiveTimezoneTransport::requestBody(name);
    request.timeout = settings.timeout;
    // A report is a POST: a redirect would turn it into a GET whose 200 reads as reported.
    request.redirects = capture::HttpRedirects::Never;
    request.maxResponseBytes = LiveTimezoneTransport::kMaxAnswerBytes;
    request.readsSuccessBody = false;

    const capture::HttpSession &session = settings.session ? *settings.session : capture::sharedSession();
    const capture::HttpResult result = co_await session.send(std::move(request));
    if (!result)
        co_return ReportOutcome::Failed;
    const int status = result->statusCode;
    if (status >= 200 && status <= 299)
        co_return ReportOutcome::Ok;
    if (status == 401)
        co_return ReportOutcome::Unauthorized;
    co_return ReportOutcome::Failed;
}

// Works on its own copy of the settings, so it never depends on the transport object's lifetime.
QCoro::Task<bool> reportWith(LiveTimezoneTransport::Settings settings, QString name)
{
    if (!settings.baseURL)
        co_return false;
    // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
    capture::AuthorizedSend<ReportOutcome> steps{
        readToken, [settings, name](QString token) { return sendTimezone(settings, name, std::move(token)); },
        [](ReportOutcome outcome) { return outcome == ReportOutcome::Unauthorized; }};
    const ReportOutcome outcome = co_await capture::sendWithSessionToken(settings.tokenProvider, std::move(steps));
    co_return outcome == ReportOutcome::Ok;
}

}  // namespace

LiveTimezoneTransport::LiveTimezoneTransport(Settings settings)
    : m_settings(std::move(settings))
{}

std::shared_ptr<LiveTimezoneTransport> LiveTimezoneTransport::makeDefault()
{
    return std::make_shared<LiveTimezoneTransport>(
        Settings{config::apiBaseURL(), capture::fetchSessionToken, std::chrono::seconds(8), nullptr});
}

QCoro::Task<bool> LiveTimezoneTransport::reportTimezone(QString name)
{
    return reportWith(m_settings, std::move(name));
}

QByteArray LiveTimezoneTransport::requestBody(const QString &name)
{
    try {
        nlohmann::ordered_json body;
        body["timezone"] = name.toStdString();
        const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return QByteArray::fromStdString(text);
    } catch (const std::exception &) {
        return {};  // sent without a body rather than not at all
    }
}

}  // namespace tessaloom::timezone
