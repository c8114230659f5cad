/*
 * Shared helpers for the HTTP handlers: UTC timestamps with milliseconds, JSON answers, bearer
 * credentials, parsing that does not throw, a response cut short, and HTML escaping.
 */
#include "Http.h"

#include "Clock.h"

#include <ctime>

namespace devserver {

std::string iso8601(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // The time is cut to whole milliseconds first; whole seconds go to gmtime_r and the remainder
    // becomes the fraction, so 1700000000123 ms gives seconds 1700000000 and ".123Z".
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    return buffer;
}

void sendJson(httplib::Response &res, int status, const nlohmann::json &body)
{
    res.status = status;
    // Header values (an Idempotency-Key, say) may hold bytes that are not UTF-8: replace, never throw.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

std::optional<std::string> bearerCredential(const httplib::Request &req)
{
    if (!req.has_header("Authorization"))
        return std::nullopt;
    const std::string value = req.get_header_value("Authorization");
    static const std::string prefix = "Bearer ";
    // Using <= means "Bearer " with nothing after it gives none. The scheme must match exactly, in
    // this letter case.
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return value.substr(prefix.size());
}

nlohmann::json parseBody(const httplib::Request &req)
{
    // With exceptions turned off, a body that is not JSON yields a discarded value; callers then
    // fail their is_object or is_string checks.
    return nlohmann::json::parse(req.body, nullptr, false);
}

void dropConnection(httplib::Response &res)
{
    res.status = 200;
    // The provider refuses to write the promised body, so the server closes the socket after the headers.
    res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink &) { return false; });
}

std::string htmlEscape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // Replaces the five characters with a special meaning in HTML text and quoted attributes;
    // every other byte, including non-ASCII, passes through unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace devserver
