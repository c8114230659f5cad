#include "support/Detached.h"

#include <exception>

namespace tessaloom::support {
namespace {

// `category` outlives the task: logging categories are objects with static storage.
QCoro::Task<> guarded(QCoro::Task<> task, const QLoggingCategory &category, const char *what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCCritical(category, "%s failed: %s", what, e.what());
    } catch (...) {
        qCCritical(category, "%s failed with an unknown exception", what);
    }
}

QCoro::Task<> started(std::function<QCoro::Task<>()> work)
{
    co_await work();
}

}  // namespace

void runDetached(QCoro::Task<> task, const QLoggingCategory &category, const char *what)
{
    // The wrapper starts eagerly; dropping it lets it run to its end.
    (void)guarded(std::move(task), category, what);
}

void runDetached(std::function<QCoro::Task<>()> work, const QLoggingCategory &category, const char *what)
{
    if (!work)
        return;
    runDetached(started(std::move(work)), category, what);
}

}  // namespace tessaloom::support
