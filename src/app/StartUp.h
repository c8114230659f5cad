#pragma once

#include "app/InstanceLock.h"
#include "platform/instance/RunningInstance.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessaloom::app {

// What the start-up sequence works with. The application uses liveStartUpEnvironment(); tests bring their own.
struct StartUpEnvironment {
    QString bundleIdentifier;
    std::function<std::optional<platform::RunningApplication>()> runningInstance;
    std::function<QCoro::Task<>(platform::RunningApplication)> activate;
    // The user's data folder ($XDG_DATA_HOME); empty when there is none.
    std::function<QString()> applicationSupportFolder;
    // The queue file, whose interrupted saves are cleared away once the lock is held; unset: none.
    std::function<QString()> queueFilePath;
    std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep;
    std::function<void(const QString &message, const QString &informativeText)> alert;
    int lookLimit = 100;
    std::chrono::milliseconds lookInterval{100};
};

// The start-up alert's message text.
QString startUpAlertMessage();

// The lock file's path for this bundle identifier inside the user's data folder.
QString instanceLockPath(const QString &applicationSupportFolder, const QString &bundleIdentifier);

// The real environment: the bundle identifier of this build, the instance socket, the XDG data folder,
// sleeps on the boot-time clock and a modal alert.
StartUpEnvironment liveStartUpEnvironment();

// Decides whether this process runs the application. It gives the single-instance lock to run with, or
// none after another copy was brought to the front, after the lock holder never showed up, or after the
// alert; the process then exits with status 0. With the lock taken, and before anything loads the
// queue, it removes the temporary files of queue saves that were killed midway. Main thread; the
// waits suspend without blocking it.
QCoro::Task<std::unique_ptr<InstanceLock>> startUp(StartUpEnvironment environment);

}  // namespace tessaloom::app
