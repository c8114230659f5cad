#pragma once

#include <QThread>

#include <coroutine>
#include <functional>
#include <memory>

namespace tessaloom::support {

namespace detail {
struct ThreadAnchor;
}

// A handle on a thread's event loop that knows when the thread is gone. Work posted through it
// after the thread has finished is dropped (destroyed unrun) instead of reaching a deleted
// QThread; a coroutine handed over that way stays suspended for good. Copies share one state and
// may be used from any thread.
class ThreadRef final {
public:
    ThreadRef() = default;

    // The calling thread.
    static ThreadRef current();
    // `thread` must be alive at the time of this call; the handle may outlive it.
    static ThreadRef of(QThread *thread);

    bool isAlive() const;
    bool isCurrent() const;

    // Runs `work` on the thread's event loop in a later turn, never inline. Answers false, and
    // drops `work`, when the thread is gone.
    bool post(std::function<void()> work) const;

private:
    explicit ThreadRef(std::shared_ptr<detail::ThreadAnchor> anchor)
        : d(std::move(anchor))
    {}
    std::shared_ptr<detail::ThreadAnchor> d;
};

// Runs `work` on `thread`'s event loop, in a later turn, never inline. For a thread known to be
// alive now; keep a ThreadRef (and its post) instead of a QThread* across a suspension.
inline void postToThread(QThread *thread, std::function<void()> work)
{
    ThreadRef::of(thread).post(std::move(work));
}

// `co_await resumeOn(thread)` suspends the coroutine and resumes it in a new turn of `thread`'s
// event loop, even when it is already running there. A resume onto a thread that is gone is
// dropped: the coroutine never continues.
class ResumeOn final {
public:
    explicit ResumeOn(ThreadRef thread) noexcept
        : m_thread(std::move(thread))
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        m_thread.post([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

private:
    ThreadRef m_thread;
};

inline ResumeOn resumeOn(ThreadRef thread) noexcept
{
    return ResumeOn(std::move(thread));
}
// For a thread known to be alive now (see postToThread).
inline ResumeOn resumeOn(QThread *thread)
{
    return ResumeOn(ThreadRef::of(thread));
}

}  // namespace tessaloom::support
