#pragma once

#include <QCoroTask>
#include <QLoggingCategory>

#include <functional>

namespace tessaloom::support {

// Lets `task` run to its end on its own; nobody awaits or cancels it. An exception escaping it is
// logged as a fault under `category` ("<what> failed: ...") instead of vanishing with the task.
void runDetached(QCoro::Task<> task, const QLoggingCategory &category, const char *what);

// The same for work that is started here, on the calling thread.
void runDetached(std::function<QCoro::Task<>()> work, const QLoggingCategory &category, const char *what);

}  // namespace tessaloom::support
