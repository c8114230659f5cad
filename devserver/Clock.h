#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace devserver {

// Wall-clock time of the stand-in, which tests may move forward (to expire tokens and codes without waiting).
class ServerClock {
public:
    std::chrono::system_clock::time_point now() const
    {
        return std::chrono::system_clock::now() + std::chrono::seconds(m_offsetSeconds.load());
    }
    void advance(std::chrono::seconds by) { m_offsetSeconds += by.count(); }
    long long unixSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }

private:
    std::atomic<long long> m_offsetSeconds{0};
};

// "2026-01-31T08:15:00.123Z"
std::string iso8601(std::chrono::system_clock::time_point when);

}  // namespace devserver
