#include "support/ThreadHop.h"

#include <QMetaObject>
#include <QObject>

namespace tessaloom::support {

void postToThread(QThread *thread, std::function<void()> work)
{
    Q_ASSERT(thread);
    // A throw-away receiver with the target thread's affinity, so that no long-lived object can be
    // destroyed by a finishing thread under a late post. It cannot delete itself inside its own
    // call, hence deleteLater (which a finishing thread still honours).
    auto *receiver = new QObject;
    receiver->moveToThread(thread);
    QMetaObject::invokeMethod(
        receiver,
        [receiver, work = std::move(work)] {
            work();
            receiver->deleteLater();
        },
        Qt::QueuedConnection);
}

}  // namespace tessaloom::support
