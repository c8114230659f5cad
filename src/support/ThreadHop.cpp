#include "support/ThreadHop.h"

#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QObject>

#include <utility>

namespace tessaloom::support {

namespace detail {

// One per thread that somebody hops to. `alive` turns false, under the mutex, when the thread
// finishes or its QThread is destroyed; a post holds the mutex, so it either reaches a live
// thread or is dropped. Work is posted to `receiver`, which lives on the thread; deleting it when
// the thread ends also deletes work that was posted but never ran.
struct ThreadAnchor {
    QMutex mutex;
    QThread *thread = nullptr;
    QObject *receiver = nullptr;
    bool alive = true;
};

}  // namespace detail

namespace {

using detail::ThreadAnchor;

struct Registry {
    QMutex mutex;
    // Held until the thread finishes, so each thread is watched once.
    QHash<QThread *, std::shared_ptr<ThreadAnchor>> anchors;
};

Registry &registry()
{
    // Never destroyed: threads may finish during static destruction.
    static auto *const instance = new Registry;
    return *instance;
}

void retire(const std::shared_ptr<ThreadAnchor> &anchor)
{
    QObject *receiver = nullptr;
    {
        QMutexLocker lock(&anchor->mutex);
        anchor->alive = false;
        receiver = std::exchange(anchor->receiver, nullptr);
    }
    // On the finishing thread itself, or once it has stopped: either way nothing runs it any more.
    delete receiver;
    Registry &reg = registry();
    QMutexLocker lock(&reg.mutex);
    const auto it = reg.anchors.constFind(anchor->thread);
    if (it != reg.anchors.cend() && *it == anchor)
        reg.anchors.erase(it);
}

}  // namespace

ThreadRef ThreadRef::current()
{
    return of(QThread::currentThread());
}

ThreadRef ThreadRef::of(QThread *thread)
{
    Q_ASSERT(thread);
    Registry &reg = registry();
    QMutexLocker lock(&reg.mutex);
    if (auto existing = reg.anchors.value(thread))
        return ThreadRef(std::move(existing));

    auto anchor = std::make_shared<ThreadAnchor>();
    anchor->thread = thread;
    anchor->alive = !thread->isFinished();
    if (anchor->alive) {
        anchor->receiver = new QObject;
        anchor->receiver->moveToThread(thread);
        reg.anchors.insert(thread, anchor);
        // Both run on the finishing (or destroying) thread, before the QThread can go away.
        const std::weak_ptr<ThreadAnchor> weak = anchor;
        const auto retireWeak = [weak] {
            if (auto strong = weak.lock())
                retire(strong);
        };
        QObject::connect(thread, &QThread::finished, retireWeak);
        QObject::connect(thread, &QObject::destroyed, retireWeak);
    }
    return ThreadRef(std::move(anchor));
}

bool ThreadRef::isAlive() const
{
    if (!d)
        return false;
    QMutexLocker lock(&d->mutex);
    return d->alive;
}

bool ThreadRef::isCurrent() const
{
    return d && QThread::currentThread() == d->thread;
}

bool ThreadRef::post(std::function<void()> work) const
{
    if (!d)
        return false;
    QMutexLocker lock(&d->mutex);
    if (!d->alive)
        return false;
    QMetaObject::invokeMethod(d->receiver, std::move(work), Qt::QueuedConnection);
    return true;
}

}  // namespace tessaloom::support
