/*
 * Gives view code a detached-task launcher that logs escaping exceptions under its own category,
 * plus an empty task.
 */
#include "views/Detached.h"

#include "support/Detached.h"

#include <QLoggingCategory>

namespace tessaloom::views {
namespace {

Q_LOGGING_CATEGORY(lcViewTask, TESSALOOM_BUNDLE_ID ".ViewTask")

}  // namespace

QCoro::Task<> nothingToDo()
{
    co_return;
}

void runDetached(std::function<QCoro::Task<>()> work)
{
    support::runDetached(std::move(work), lcViewTask(), "view task");
}

}  // namespace tessaloom::views
