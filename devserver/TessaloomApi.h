#pragma once

#include "Clock.h"
#include "IdentityService.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace devserver {

// The Tessaloom server's endpoints, in memory: tasks (idempotent on "Idempotency-Key"), today's deck built
// from the captured tasks, the user's time zone, and a small page per task.
class TessaloomApi {
public:
    TessaloomApi(ServerClock &clock, const IdentityService &identity);

    void createTask(const httplib::Request &req, httplib::Response &res);
    void deck(const httplib::Request &req, httplib::Response &res);
    void setTimezone(const httplib::Request &req, httplib::Response &res);
    void taskPage(const httplib::Request &req, httplib::Response &res, const std::string &id);

    // Test controls.
    nlohmann::json tasksJson() const;
    nlohmann::json timezonesJson() const;

    // Tasks, idempotency answers and time zones as the state file keeps them, and back; restoreState
    // answers an error text for a value it cannot read.
    nlohmann::json stateJson() const;
    std::optional<std::string> restoreState(const nlohmann::json &state);

    static constexpr std::size_t kMaxTitleLength = 500;  // code points
    static constexpr std::size_t kDeckSize = 5;

private:
    struct Task {
        std::string id;
        std::string ownerId;
        std::string ownerEmail;
        std::string title;
        std::string status;  // "to_do" or "done"
        std::string captureSource;
        std::string clientRequestId;
        std::string idempotencyKey;
        std::chrono::system_clock::time_point createdAt;
    };
    struct StoredAnswer {
        std::string requestFingerprint;
        std::string taskId;
    };

    std::optional<Principal> authenticate(const httplib::Request &req, httplib::Response &res) const;
    nlohmann::json taskJson(const Task &task) const;
    // taskJson with the owner and idempotency key, as the test controls and the state file keep it.
    nlohmann::json taskRecordJson(const Task &task) const;

    ServerClock &m_clock;
    const IdentityService &m_identity;
    mutable std::mutex m_mutex;
    std::vector<Task> m_tasks;                          // in creation order
    std::map<std::string, StoredAnswer> m_idempotency;  // "<user id> <key>" -> first answer
    std::map<std::string, std::string> m_timezones;     // user id -> name
};

// How the stand-in decorates a task in the deck (rules documented in --help).
struct DeckDecoration {
    std::optional<std::string> projectName;
    std::optional<std::string> microTag;
    std::string status;  // "ready" or "waiting"
    double hours = 0.5;
};
DeckDecoration decorate(const std::string &title);

}  // namespace devserver
