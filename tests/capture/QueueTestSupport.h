#pragma once

#include "capture/CaptureQueue.h"
#include "capture/QueueFile.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

#include <memory>
#include <optional>

namespace tessaloom::testing {

inline const QString kQueueCategory = QStringLiteral(TESSALOOM_BUNDLE_ID ".CaptureQueue");

// Debug lines are off in test runs (QT_LOGGING_RULES); the queue's own ones are what some tests
// read, so turn them on whatever the rules say.
inline void enableQueueDebugLines()
{
    static QLoggingCategory::CategoryFilter previous = nullptr;
    previous = QLoggingCategory::installFilter([](QLoggingCategory *category) {
        if (previous)
            previous(category);
        if (QLatin1String(category->categoryName()).startsWith(QLatin1String(TESSALOOM_BUNDLE_ID ".Capture")))
            category->setEnabled(QtDebugMsg, true);
    });
}

// The signed-in user the queue's owner function reports, and the counts it reported; shared with
// the queue's thread.
struct QueueObserver {
    mutable QMutex mutex;
    std::optional<QString> owner;
    QList<capture::CaptureQueue::State> states;

    void setOwner(std::optional<QString> id)
    {
        QMutexLocker lock(&mutex);
        owner = std::move(id);
    }
    QList<capture::CaptureQueue::State> reported() const
    {
        QMutexLocker lock(&mutex);
        return states;
    }
};

inline QCoro::Task<std::optional<QString>> observedOwner(std::shared_ptr<QueueObserver> observer)
{
    // A copy: QCoro 0.8 moves from an lvalue handed to co_return.
    std::optional<QString> owner;
    {
        QMutexLocker lock(&observer->mutex);
        owner = observer->owner;
    }
    co_return owner;
}

inline capture::CaptureQueue::OwnerFunction ownerFunction(std::shared_ptr<QueueObserver> observer)
{
    return [observer] { return observedOwner(observer); };
}

inline capture::CaptureQueue::StateHandler stateRecorder(std::shared_ptr<QueueObserver> observer)
{
    return [observer](capture::CaptureQueue::State state) {
        QMutexLocker lock(&observer->mutex);
        observer->states.append(state);
    };
}

inline capture::PendingCapture makeCapture(QString title, std::optional<QString> owner = std::nullopt)
{
    return capture::PendingCapture::create(std::move(title), std::move(owner));
}

// The file's lists, or none when it is missing or unreadable.
inline std::optional<capture::QueueFileContents> readQueueFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto decoded = capture::decodeQueueFile(file.readAll());
    if (!decoded)
        return std::nullopt;
    return decoded.value();
}

}  // namespace tessaloom::testing
