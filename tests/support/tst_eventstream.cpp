/*
 * Tests EventStream and its subscriptions. A subscription's next() answers the next event as an
 * optional, and an empty one marks the end of the stream. The cases cover delivery of every event
 * in order to each subscriber, whether published on the listeners' thread or another one. They
 * also cover each subscriber getting its own copy, a subscriber seeing only what is published
 * after it subscribed, and events still buffered when the stream is destroyed being delivered
 * before the end.
 */
#include "../common/AwaitTask.h"
#include "support/BootSleep.h"
#include "support/EventStream.h"

#include <QTest>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tessaloom::support::EventStream;
using tessaloom::support::EventSubscription;
using tessaloom::support::sleepFor;
using tessaloom::testing::awaitTask;

namespace {

using Event = std::vector<int>;

// Takes `count` events, awaiting some work after each one before asking for the next.
QCoro::Task<std::vector<Event>> slowListener(std::shared_ptr<EventSubscription<Event>> events, int count)
{
    // The one-millisecond sleep after each event means the publisher runs well ahead of the
    // listener, so the later events must wait in the subscription's buffer until next() asks for
    // them.
    std::vector<Event> seen;
    while (static_cast<int>(seen.size()) < count) {
        auto event = co_await events->next();
        // An empty optional means the stream ended before `count` events arrived.
        if (!event)
            break;
        event->push_back(-1);  // the listener changes its own copy
        seen.push_back(std::move(*event));
        co_await sleepFor(1ms);
    }
    co_return seen;
}

QCoro::Task<std::vector<Event>> drainUntilEnd(std::shared_ptr<EventSubscription<Event>> events)
{
    std::vector<Event> seen;
    // The loop ends on the first empty optional, the end of the stream.
    while (auto event = co_await events->next())
        seen.push_back(std::move(*event));
    co_return seen;
}

}  // namespace

class TestEventStream final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void publish_eachSubscriberGetsEveryEventInOrder_data()
    {
        QTest::addColumn<bool>("fromOtherThread");
        QTest::newRow("published on the listeners' thread") << false;
        QTest::newRow("published from another thread") << true;
    }
    void publish_eachSubscriberGetsEveryEventInOrder()
    {
        QFETCH(bool, fromOtherThread);
        constexpr int count = 40;
        EventStream<Event> stream;
        auto first = slowListener(stream.subscribe(), count);
        auto second = slowListener(stream.subscribe(), count);

        // The stream is captured by reference, which holds here because the other thread is joined
        // before the stream can go away.
        auto publishAll = [&stream] {
            for (int i = 0; i < count; ++i)
                stream.publish(Event{i});
        };
        if (fromOtherThread)
            std::thread(publishAll).join();
        else
            publishAll();  // a burst, while both listeners are busy awaiting

        // Each expected event carries the -1 that every listener appends to its own copy, for
        // example {5, -1} for the sixth event.
        std::vector<Event> expected;
        for (int i = 0; i < count; ++i)
            expected.push_back(Event{i, -1});
        QCOMPARE(awaitTask(std::move(first)).value(), expected);
        QCOMPARE(awaitTask(std::move(second)).value(), expected);  // untouched by the first one's edits
    }

    void subscribe_seesOnlyEventsPublishedAfterIt()
    {
        EventStream<Event> stream;
        auto early = stream.subscribe();
        stream.publish(Event{1});
        auto late = stream.subscribe();
        stream.publish(Event{2});
        // Event 1 was published before `late` subscribed, so `late` answers with event 2 while
        // `early` still has event 1 first in its queue.
        QCOMPARE(awaitTask(early->next()).value(), std::optional<Event>(Event{1}));
        QCOMPARE(awaitTask(late->next()).value(), std::optional<Event>(Event{2}));
    }

    void destroyingTheStream_endsListenersAfterTheBufferedEvents()
    {
        auto stream = std::make_unique<EventStream<Event>>();
        auto listener = drainUntilEnd(stream->subscribe());
        stream->publish(Event{1});
        stream->publish(Event{2});
        // The stream goes away with both events still buffered for the listener, which must take
        // them and then see the end.
        stream.reset();
        auto seen = awaitTask(std::move(listener), 5s);
        QVERIFY2(seen, "the listener must end with the stream");
        QCOMPARE(*seen, (std::vector<Event>{{1}, {2}}));
    }
};

QTEST_GUILESS_MAIN(TestEventStream)
#include "tst_eventstream.moc"
