#pragma once

#include <QThread>

#include <coroutine>
#include <functional>

namespace tessaloom::support {

// Runs `work` on `thread`'s event loop, in a later turn, never inline. When the thread has already
// stopped, the work is dropped (a coroutine handed over this way then stays suspended for good).
void postToThread(QThread *thread, std::function<void()> work);

// `co_await resumeOn(thread)` suspends the coroutine and resumes it in a new turn of `thread`'s
// event loop, even when it is already running there.
class ResumeOn final {
public:
    explicit ResumeOn(QThread *thread) noexcept : m_thread(thread) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        postToThread(m_thread, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

private:
    QThread *m_thread = nullptr;
};

inline ResumeOn resumeOn(QThread *thread) noexcept
{
    return ResumeOn(thread);
}

}  // namespace tessaloom::support
