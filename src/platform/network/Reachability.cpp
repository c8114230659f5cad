/*
 * Publishes to an EventStream whether the network is usable, driven by a RouteTable created on the
 * main thread. start() posts watch() there. watch() and the destructor share a Watch block under
 * its mutex, so a table is either never created after destruction or handed to deleteLater.
 * Without an application, or without a watchable table, a single true is published.
 */
#include "platform/network/Reachability.h"

#include "platform/network/RouteTable.h"
#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <mutex>

Q_LOGGING_CATEGORY(lcReachability, TESSALOOM_BUNDLE_ID ".Reachability")

namespace tessaloom::platform {

// The watcher lives on the main thread; this object may be destroyed on any thread.
struct Reachability::Watch {
    std::mutex mutex;
    bool ended = false;
    RouteTable *table = nullptr;
};

// On the main thread: report the current state and then every change.
void Reachability::watch(std::weak_ptr<support::EventStream<bool>> weakStream, std::shared_ptr<Watch> state)
{
    auto stream = weakStream.lock();
    // The stream is gone when this object was destroyed before the posted call ran.
    if (!stream)
        return;
    std::lock_guard lock(state->mutex);
    if (state->ended)
        return;
    auto *table = new RouteTable;
    // The lambda holds only a weak pointer, and the connection ends with the table, its context
    // object.
    QObject::connect(table, &RouteTable::changed, table, [weakStream](bool usable) {
        if (auto stream = weakStream.lock())
            stream->publish(usable);
    });
    if (!table->start()) {
        delete table;
        qCDebug(lcReachability, "no routing table to watch; treating the network as usable");
        stream->publish(true);
        return;
    }
    state->table = table;
}

Reachability::Reachability()
    : m_stream(std::make_shared<support::EventStream<bool>>())
    , m_watch(std::make_shared<Watch>())
{}

Reachability::~Reachability()
{
    // The lock ensures that watch() either sees ended or has already stored its table here.
    std::lock_guard lock(m_watch->mutex);
    m_watch->ended = true;
    if (m_watch->table)
        m_watch->table->deleteLater();  // posted to the main thread, where it lives
}

std::shared_ptr<support::EventSubscription<bool>> Reachability::updates()
{
    return m_stream->subscribe();
}

void Reachability::start()
{
    if (m_started)
        return;
    m_started = true;
    auto *app = QCoreApplication::instance();
    if (!app) {
        m_stream->publish(true);
        return;
    }
    std::weak_ptr<support::EventStream<bool>> weakStream = m_stream;
    support::postToThread(app->thread(), [weakStream, state = m_watch] { watch(weakStream, state); });
}

}  // namespace tessaloom::platform
