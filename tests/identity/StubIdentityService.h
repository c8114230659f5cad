#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tessaloom::testing {

// An identity service inside the test process that answers each endpoint with whatever the test set,
// for answers the real stand-in never gives (malformed bodies, redirects, proxies' error pages).
class StubIdentityService final {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string location;    // for redirects
        bool truncated = false;  // the connection closes before the promised body has all come
        bool hangs = false;      // never answers while the stub lives
    };
    enum class Endpoint { Begin, Prepare, Attempt, Token, End };

    StubIdentityService()
    {
        set(Endpoint::Begin,
            {201,
             R"({"object":"sign_in","id":"sia_1","email_address":"ada@example.com","status":"needs_first_factor"})"});
        set(Endpoint::Prepare, {200, R"({"object":"sign_in","id":"sia_1","status":"needs_code"})"});
        set(Endpoint::Attempt,
            {200, R"({"object":"sign_in","id":"sia_1","status":"complete","session":{"id":"sess_1",)"
                  R"("user":{"id":"user_1","primary_email":"ada@example.com"},"refresh_secret":"secret_1",)"
                  R"("token":{"jwt":"jwt.one.a","expires_in":60}}})"});
        set(Endpoint::Token, {200, R"({"object":"token","jwt":"jwt.two.b","expires_in":60})"});
        set(Endpoint::End, {200, R"({"object":"session","id":"sess_1","status":"ended"})"});
        route(R"(/v1/sign_ins)", Endpoint::Begin);
        route(R"(/v1/sign_ins/[^/]+/prepare)", Endpoint::Prepare);
        route(R"(/v1/sign_ins/[^/]+/attempt)", Endpoint::Attempt);
        route(R"(/v1/sessions/[^/]+/tokens)", Endpoint::Token);
        m_server.Delete(R"(/v1/sessions/[^/]+)",
                        [this](const httplib::Request &, httplib::Response &res) { answer(Endpoint::End, res); });
        // One answer per connection: the shared HTTP session would otherwise keep a connection open,
        // and stopping the server waits for idle connections to time out.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~StubIdentityService()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_released.notify_all();
        m_server.stop();
        m_thread.join();
    }
    StubIdentityService(const StubIdentityService &) = delete;
    StubIdentityService &operator=(const StubIdentityService &) = delete;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    void set(Endpoint endpoint, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[endpoint] = std::move(answer);
    }
    // How many requests reached that endpoint.
    int requests(Endpoint endpoint)
    {
        std::lock_guard lock(m_mutex);
        return m_requests[endpoint];
    }

private:
    void route(const char *pattern, Endpoint endpoint)
    {
        m_server.Post(pattern,
                      [this, endpoint](const httplib::Request &, httplib::Response &res) { answer(endpoint, res); });
    }
    void answer(Endpoint endpoint, httplib::Response &res)
    {
        std::unique_lock lock(m_mutex);
        ++m_requests[endpoint];
        if (m_answers[endpoint].hangs) {
            m_released.wait(lock, [this] { return m_stopping; });
            res.status = 503;
            return;
        }
        const Answer &a = m_answers[endpoint];
        res.status = a.status;
        if (!a.location.empty())
            res.set_header("Location", a.location);
        if (a.truncated) {
            // Promises more than it sends; a provider that gives up makes the server close the connection.
            res.set_content_provider(a.body.size() + 64, "application/json",
                                     [body = a.body](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset == 0 && !body.empty())
                                             sink.write(body.data(), body.size());
                                         return false;
                                     });
            return;
        }
        res.set_content(a.body, "application/json");
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_stopping = false;
    std::map<Endpoint, Answer> m_answers;
    std::map<Endpoint, int> m_requests;
};

}  // namespace tessaloom::testing
