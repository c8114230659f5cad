#pragma once

#include <QCoroTask>
#include <QPointer>

#include <functional>

namespace tessaloom::views {

// Starts `work` as an independent task on the calling (main) thread and returns at once; nobody
// awaits or cancels it. An exception escaping the work is logged instead of vanishing with the task.
void runDetached(std::function<QCoro::Task<>()> work);

// A task that has nothing to do.
QCoro::Task<> nothingToDo();

// An action that runs a member coroutine of `object` while the object lives, and nothing after.
// The member coroutine guards itself across its own suspensions.
template <typename T>
std::function<QCoro::Task<>()> memberAction(T *object, QCoro::Task<> (T::*member)())
{
    return [guard = QPointer<T>(object), member]() -> QCoro::Task<> {
        if (T *target = guard.data())
            return (target->*member)();
        return nothingToDo();
    };
}

}  // namespace tessaloom::views
