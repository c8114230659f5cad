#pragma once

#include <QCoroTask>

#include <functional>

namespace tessaloom::views {

// Starts `work` as an independent task on the calling (main) thread and returns at once; nobody
// awaits or cancels it. An exception escaping the work is logged instead of vanishing with the task.
void runDetached(std::function<QCoro::Task<>()> work);

}  // namespace tessaloom::views
