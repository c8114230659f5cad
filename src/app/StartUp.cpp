/*
 * Decides at launch whether this process runs. Every effect goes through a StartUpEnvironment
 * function, so tests can replace each one. startUp first looks for a running copy and activates
 * it. Otherwise it prepares the data folder, takes the instance lock there and, once it holds the
 * lock, removes abandoned queue saves. If another process holds the lock, it polls for that
 * process to come up, sleeping between looks. Failures are logged and shown through the
 * environment's alert. Every path except a held lock ends with a null pointer.
 */
#include "app/StartUp.h"

#include "capture/QueueFile.h"
#include "config/BundleIdentifier.h"
#include "support/BootSleep.h"
#include "support/Posix.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QStandardPaths>

namespace tessaloom::app {

Q_LOGGING_CATEGORY(lcStartUp, TESSALOOM_BUNDLE_ID ".StartUp")

namespace {

using NoLock = std::unique_ptr<InstanceLock>;

void showStartUpAlert(const QString &message, const QString &informativeText)
{
    QMessageBox alert;
    alert.setWindowTitle(QCoreApplication::applicationName());
    alert.setIcon(QMessageBox::Warning);
    alert.setText(message);
    alert.setInformativeText(informativeText);
    alert.exec();
}

void alertCouldNotStart(const StartUpEnvironment &environment, const QString &description)
{
    // noquote prints the description without surrounding quotes.
    qCCritical(lcStartUp).noquote() << "could not start safely:" << description;
    environment.alert(startUpAlertMessage(), description);
}

}  // namespace

QString startUpAlertMessage()
{
    return QCoreApplication::translate("StartUp", "Tessaloom could not start safely");
}

QString instanceLockPath(const QString &applicationSupportFolder, const QString &bundleIdentifier)
{
    // For example, folder "/data" and identifier "app.id" give "/data/app.id.instance.lock".
    return applicationSupportFolder + QLatin1Char('/') + bundleIdentifier + QStringLiteral(".instance.lock");
}

StartUpEnvironment liveStartUpEnvironment()
{
    const QString bundleID = config::bundleIdentifier();
    StartUpEnvironment environment;
    environment.bundleIdentifier = bundleID;
    // The identifier is captured by value, so the lambda stays valid wherever the environment is
    // copied.
    environment.runningInstance = [bundleID] { return platform::runningInstance(bundleID); };
    environment.activate = [](platform::RunningApplication application) {
        return platform::activate(std::move(application));
    };
    environment.applicationSupportFolder = [] {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    };
    environment.queueFilePath = capture::defaultQueueFilePath;
    environment.sleep = [](std::chrono::milliseconds duration) -> QCoro::Task<> {
        co_await support::sleepFor(duration);
    };
    environment.alert = showStartUpAlert;
    return environment;
}

QCoro::Task<std::unique_ptr<InstanceLock>> startUp(StartUpEnvironment environment)
{
    // A copy that is already up is found without touching any file.
    if (auto running = environment.runningInstance()) {
        qCDebug(lcStartUp).nospace() << "another copy is running (pid " << running->processId
                                     << "), bringing it to the front";
        co_await environment.activate(*running);
        co_return NoLock();
    }

    const QString folder = environment.applicationSupportFolder();
    // Without a data folder there is nowhere to put the lock file, so starting would not be
    // single-instance.
    if (folder.isEmpty()) {
        alertCouldNotStart(environment,
                           QCoreApplication::translate("StartUp", "No folder for application data was found."));
        co_return NoLock();
    }
    if (const auto made = support::makePrivateFolder(folder); !made) {
        alertCouldNotStart(environment, PosixError::fromErrno(made.error().code, made.error().path).description);
        co_return NoLock();
    }

    auto lock = InstanceLock::acquire(instanceLockPath(folder, environment.bundleIdentifier));
    // Three outcomes: an error (alerted here), a null pointer (lock held elsewhere, handled
    // below), or the lock.
    if (!lock) {
        alertCouldNotStart(environment, lock.error().description);
        co_return NoLock();
    }
    if (*lock) {
        // Only the lock holder saves the queue, so a temporary file of its naming now is what a
        // killed save left behind; cleared before the queue loads, once per start.
        if (environment.queueFilePath)
            capture::removeAbandonedSaves(environment.queueFilePath());
        co_return std::move(lock).value();
    }

    // Another process holds the lock: wait for it to finish launching, then bring it to the front.
    for (int look = 0; look < environment.lookLimit; ++look) {
        if (auto running = environment.runningInstance()) {
            qCDebug(lcStartUp).nospace() << "lock holder is up (pid " << running->processId
                                         << "), bringing it to the front";
            co_await environment.activate(*running);
            co_return NoLock();
        }
        // The sleep also follows the last failed look, before giving up.
        co_await environment.sleep(environment.lookInterval);
    }
    qCDebug(lcStartUp) << "lock holder never finished launching, giving up";
    // The caller gets no lock and exits without starting a second copy.
    co_return NoLock();
}

}  // namespace tessaloom::app
