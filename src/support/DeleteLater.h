#pragma once

#include <QObject>

#include <memory>

namespace tessaloom::support {

// Deletes a QObject in a later turn of its thread's event loop instead of at once: for objects that
// may still be inside one of their own signals when their owner lets go (a reply or watcher whose
// signal resumed the coroutine that owns it).
struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

template <typename T>
using LaterOwned = std::unique_ptr<T, DeleteLater>;

}  // namespace tessaloom::support
