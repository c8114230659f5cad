/*
 * Serves the task endpoints. Each handler first checks the bearer token through the identity
 * service and answers 401 itself when that fails. It then works on tasks, idempotency answers and
 * time zones held in memory under m_mutex. createTask stores tasks and replays the first answer
 * for a repeated Idempotency-Key. deck takes open tasks in stored order and labels them with
 * decorate's keyword rules. stateJson and restoreState turn the three collections into one JSON
 * object and back.
 */
#include "TessaloomApi.h"

#include "Crypto.h"
#include "Http.h"
#include "Log.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

namespace devserver {
namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool contains(const std::string &haystack, const char *needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "café" is five bytes but
// counts as 4.
std::size_t codePoints(const std::string &utf8)
{
    return std::size_t(std::count_if(utf8.begin(), utf8.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void apiError(httplib::Response &res, int status, const std::string &message)
{
    sendJson(res, status, {{"error", message}});
}

// Whole days since the epoch, found by truncating hours to days; used to compare two instants by
// UTC date only.
long long utcDay(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::hours>(when.time_since_epoch()).count() / 24;
}

}  // namespace

// Keyword rules run on the lower-cased title in a fixed order, and only the first match sets
// microTag, so "urgent: block release" is due-soon, not blocks. Matches are substrings, so
// "overdue" counts as due and "blocker" as blocks. A keyword-free title of 24 code points or fewer
// is a quick win worth 0.25 hours; otherwise hours keeps its default.
DeckDecoration decorate(const std::string &title)
{
    DeckDecoration d;
    const std::string lower = lowerCase(title);
    // "#word" names the project.
    if (const auto hash = title.find('#'); hash != std::string::npos) {
        auto end = hash + 1;
        while (end < title.size()
               && (std::isalnum(static_cast<unsigned char>(title[end])) || title[end] == '-' || title[end] == '_'))
            ++end;
        if (end > hash + 1)
            d.projectName = title.substr(hash + 1, end - hash - 1);
    }
    d.status = "ready";
    if (contains(lower, "waiting")) {
        d.microTag = "waiting";
        d.status = "waiting";
    } else if (contains(lower, "urgent") || contains(lower, "today") || contains(lower, "tomorrow")
               || contains(lower, "due")) {
        d.microTag = "due-soon";
    } else if (contains(lower, "block")) {
        d.microTag = "blocks";
    } else if (codePoints(title) <= 24) {
        d.microTag = "quick-win";
        d.hours = 0.25;
    }
    return d;
}

TessaloomApi::TessaloomApi(ServerClock &clock, const IdentityService &identity)
    : m_clock(clock)
    , m_identity(identity)
{}

// On failure the 401 body is already written into res, so callers only need to return when the
// result is empty.
std::optional<Principal> TessaloomApi::authenticate(const httplib::Request &req, httplib::Response &res) const
{
    const auto token = bearerCredential(req);
    auto principal = token ? m_identity.verifyAccessToken(*token) : std::nullopt;
    if (!principal)
        apiError(res, 401, "Unauthorized");
    return principal;
}

nlohmann::json TessaloomApi::taskJson(const Task &task) const
{
    return {{"id", task.id},
            {"title", task.title},
            {"status", task.status},
            {"capture_source", task.captureSource},
            {"client_request_id", task.clientRequestId},
            {"created_at", iso8601(task.createdAt)}};
}

// taskJson plus the owner and idempotency key; shown by the test controls and used as the base of
// each saved task record.
nlohmann::json TessaloomApi::taskRecordJson(const Task &task) const
{
    nlohmann::json entry = taskJson(task);
    entry["owner_id"] = task.ownerId;
    entry["owner_email"] = task.ownerEmail;
    entry["idempotency_key"] = task.idempotencyKey;
    return entry;
}

void TessaloomApi::createTask(const httplib::Request &req, httplib::Response &res)
{
    const auto principal = authenticate(req, res);
    if (!principal)
        return;
    const nlohmann::json body = parseBody(req);
    if (!body.is_object())
        return apiError(res, 400, "The request body must be a JSON object.");
    // Emptiness is judged on the trimmed title, but the stored title keeps its surrounding
    // whitespace.
    if (!body.contains("title") || !body["title"].is_string() || trimmed(body["title"].get<std::string>()).empty())
        return apiError(res, 422, "A task needs a title.");
    const std::string title = body["title"].get<std::string>();
    if (codePoints(title) > kMaxTitleLength)
        return apiError(res, 422, "The title is longer than 500 characters.");
    // A missing or non-string status defaults to to_do; any other string than to_do or done is
    // refused.
    const std::string status =
        body.contains("status") && body["status"].is_string() ? body["status"].get<std::string>() : "to_do";
    if (status != "to_do" && status != "done")
        return apiError(res, 422, "Unknown task status.");
    const auto optionalText = [&](const char *key) {
        return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
    };

    // Answers are keyed by user id and header value joined with a space, so different users may
    // reuse the same key. The fingerprint is the serialized body, so a replay must send the same
    // JSON content.
    const std::string key = req.get_header_value("Idempotency-Key");
    const std::string fingerprint = body.dump();
    // The lock spans lookup through insert, so two concurrent requests with one key cannot both
    // create a task.
    std::lock_guard lock(m_mutex);
    if (!key.empty()) {
        if (auto stored = m_idempotency.find(principal->userId + ' ' + key); stored != m_idempotency.end()) {
            if (stored->second.requestFingerprint != fingerprint)
                return apiError(res, 422, "This Idempotency-Key was already used with a different request.");
            // The stored task id names a task in m_tasks: answers are added here together with
            // their task, and restoreState refuses answers for unknown tasks.
            const auto task = std::find_if(m_tasks.begin(), m_tasks.end(),
                                           [&](const Task &t) { return t.id == stored->second.taskId; });
            // A replay answers 201 with the stored task, marked Idempotent-Replayed, and stores
            // nothing new.
            res.set_header("Idempotent-Replayed", "true");
            return sendJson(res, 201, taskJson(*task));
        }
    }
    Task task{"tsk_" + randomToken(12),
              principal->userId,
              principal->email,
              title,
              status,
              optionalText("capture_source"),
              optionalText("client_request_id"),
              key,
              m_clock.now()};
    m_tasks.push_back(task);
    if (!key.empty())
        m_idempotency[principal->userId + ' ' + key] = {fingerprint, task.id};
    logLine("api: task " + task.id + " captured for user " + principal->userId);
    sendJson(res, 201, taskJson(task));
}

void TessaloomApi::deck(const httplib::Request &req, httplib::Response &res)
{
    const auto principal = authenticate(req, res);
    if (!principal)
        return;
    std::lock_guard lock(m_mutex);
    // The clock is read once under the lock, so every task in one answer is judged against the
    // same instant.
    const auto now = m_clock.now();
    nlohmann::json items = nlohmann::json::array();
    long long openCount = 0;
    long long attention = 0;
    long long completedToday = 0;
    double hours = 0;
    for (const Task &task : m_tasks) {
        if (task.ownerId != principal->userId)
            continue;
        // Done tasks never enter items. One counts toward completedToday when its createdAt falls
        // on the same UTC day as now.
        if (task.status == "done") {
            if (utcDay(task.createdAt) == utcDay(now))
                ++completedToday;
            continue;
        }
        ++openCount;
        const DeckDecoration d = decorate(task.title);
        // Hours and openCount cover every open task, even those past the shown items, while
        // attentionCount covers only the shown ones. With 7 open tasks and 5 items, overflowCount
        // is 2.
        hours += d.hours;
        if (items.size() >= kDeckSize)
            continue;
        if (d.microTag == "due-soon" || d.microTag == "blocks")
            ++attention;
        items.push_back({{"id", task.id},
                         {"title", task.title},
                         {"projectName", d.projectName ? nlohmann::json(*d.projectName) : nlohmann::json(nullptr)},
                         {"microTag", d.microTag ? nlohmann::json(*d.microTag) : nlohmann::json(nullptr)},
                         {"status", d.status}});
    }
    sendJson(res, 200,
             {{"items", items},
              {"attentionCount", attention},
              {"completedToday", completedToday},
              {"remainingHours", std::round(hours * 100) / 100},
              {"overflowCount", std::max<long long>(0, openCount - (long long)items.size())},
              {"generatedAt", iso8601(now)}});
}

void TessaloomApi::setTimezone(const httplib::Request &req, httplib::Response &res)
{
    const auto principal = authenticate(req, res);
    if (!principal)
        return;
    const nlohmann::json body = parseBody(req);
    if (!body.is_object() || !body.contains("timezone") || !body["timezone"].is_string()
        || body["timezone"].get<std::string>().empty())
        return apiError(res, 422, "A time-zone name is required.");
    std::lock_guard lock(m_mutex);
    // A later report for the same user replaces the earlier one; the name is stored as sent,
    // unchecked against any zone list.
    m_timezones[principal->userId] = body["timezone"].get<std::string>();
    logLine("api: time zone of user " + principal->userId + " is " + body["timezone"].get<std::string>());
    sendJson(res, 200, {{"timezone", body["timezone"]}});
}

// Takes no token; the task is found by id alone, and its title is HTML-escaped wherever it
// appears.
void TessaloomApi::taskPage(const httplib::Request &, httplib::Response &res, const std::string &id)
{
    std::lock_guard lock(m_mutex);
    const auto task = std::find_if(m_tasks.begin(), m_tasks.end(), [&](const Task &t) { return t.id == id; });
    if (task == m_tasks.end()) {
        res.status = 404;
        res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Not found</title><p>No such task.</p>\n",
                        "text/html; charset=utf-8");
        return;
    }
    const std::string title = htmlEscape(task->title);
    res.status = 200;
    res.set_content("<!doctype html>\n<meta charset=\"utf-8\">\n<title>" + title
                        + " · Tessaloom</title>\n"
                          "<h1>"
                        + title + "</h1>\n<p>Status: " + htmlEscape(task->status == "done" ? "done" : "to do")
                        + "</p>\n<p>Captured " + htmlEscape(iso8601(task->createdAt)) + "</p>\n",
                    "text/html; charset=utf-8");
}

nlohmann::json TessaloomApi::tasksJson() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json list = nlohmann::json::array();
    for (const Task &task : m_tasks)
        list.push_back(taskRecordJson(task));
    return list;
}

nlohmann::json TessaloomApi::timezonesJson() const
{
    std::lock_guard lock(m_mutex);
    return m_timezones;
}

nlohmann::json TessaloomApi::stateJson() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json tasks = nlohmann::json::array();
    for (const Task &task : m_tasks) {
        // The record the test controls show, with the creation time to the millisecond.
        nlohmann::json entry = taskRecordJson(task);
        // createdAt is saved as epoch milliseconds, which restoreState reads back. It ignores the
        // ISO created_at field.
        entry["created_at_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(task.createdAt.time_since_epoch()).count();
        tasks.push_back(std::move(entry));
    }
    nlohmann::json answers = nlohmann::json::object();
    for (const auto &[key, answer] : m_idempotency)
        answers[key] = {{"fingerprint", answer.requestFingerprint}, {"task_id", answer.taskId}};
    return {{"tasks", tasks}, {"idempotency", answers}, {"timezones", m_timezones}};
}

std::optional<std::string> TessaloomApi::restoreState(const nlohmann::json &state)
{
    // Everything is checked and parsed into locals first, and the members are replaced only when
    // all of it reads, so a bad document leaves the current state untouched. A missing key fails
    // this check because value() then yields null.
    if (!state.is_object() || !state.value("tasks", nlohmann::json()).is_array()
        || !state.value("idempotency", nlohmann::json()).is_object()
        || !state.value("timezones", nlohmann::json()).is_object())
        return "expected a \"tasks\" list and \"idempotency\" and \"timezones\" objects";
    std::vector<Task> tasks;
    std::map<std::string, StoredAnswer> answers;
    std::map<std::string, std::string> timezones;
    try {
        for (const auto &entry : state["tasks"]) {
            // at() throws on a missing field and get<>() on a wrong type; both are caught below
            // and turned into an error text.
            const std::chrono::milliseconds created(entry.at("created_at_ms").get<long long>());
            tasks.push_back(Task{entry.at("id").get<std::string>(), entry.at("owner_id").get<std::string>(),
                                 entry.at("owner_email").get<std::string>(), entry.at("title").get<std::string>(),
                                 entry.at("status").get<std::string>(), entry.at("capture_source").get<std::string>(),
                                 entry.at("client_request_id").get<std::string>(),
                                 entry.at("idempotency_key").get<std::string>(),
                                 std::chrono::system_clock::time_point(created)});
        }
        for (const auto &[key, answer] : state["idempotency"].items())
            answers[key] = {answer.at("fingerprint").get<std::string>(), answer.at("task_id").get<std::string>()};
        for (const auto &[user, zone] : state["timezones"].items())
            timezones[user] = zone.get<std::string>();
    } catch (const nlohmann::json::exception &e) {
        return std::string("a task, answer or time zone that cannot be read: ") + e.what();
    }
    // Each idempotency answer must point at a restored task, since a replay in createTask relies
    // on finding it.
    for (const auto &[key, answer] : answers) {
        if (std::none_of(tasks.begin(), tasks.end(), [&](const Task &t) { return t.id == answer.taskId; }))
            return "an idempotency answer for the unknown task " + answer.taskId;
    }
    std::lock_guard lock(m_mutex);
    m_tasks = std::move(tasks);
    m_idempotency = std::move(answers);
    m_timezones = std::move(timezones);
    return std::nullopt;
}

}  // namespace devserver
