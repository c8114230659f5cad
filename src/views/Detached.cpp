#include "views/Detached.h"

#include <QLoggingCategory>

#include <exception>

namespace tessaloom::views {
namespace {

Q_LOGGING_CATEGORY(lcViewTask, TESSALOOM_BUNDLE_ID ".ViewTask")

QCoro::Task<> guarded(std::function<QCoro::Task<>()> work)
{
    try {
        co_await work();
    } catch (const std::exception &e) {
        qCCritical(lcViewTask) << "view task failed:" << e.what();
    } catch (...) {
        qCCritical(lcViewTask) << "view task failed with an unknown exception";
    }
}

}  // namespace

QCoro::Task<> nothingToDo()
{
    co_return;
}

void runDetached(std::function<QCoro::Task<>()> work)
{
    if (!work)
        return;
    // The task starts eagerly; dropping it lets it run to its end.
    (void)guarded(std::move(work));
}

}  // namespace tessaloom::views
