/*
 * Checks the listener that startIdentityListener attaches to an owner object. Each test installs a
 * FakeIdentityClient as the shared client, publishes events into it, and a recording reaction
 * notes each session id as its reaction starts. An IdentityEventProbe counts the events the fake
 * delivered, so a test can wait until every event has arrived and then see which reactions ran.
 * init builds a fresh client, owner and log capture for each test, and cleanup releases any held
 * reaction before it destroys the owner, the client and the log, in that order.
 */
#include "platform/identity/IdentityEventListener.h"

#include "common/FakeIdentityClient.h"
#include "common/IdentityEventProbe.h"
#include "common/LogCapture.h"

#include "support/Completion.h"

#include <QTest>

#include <stdexcept>

using namespace tessaloom;
using platform::IdentityEvent;
using platform::IdentitySession;

Q_LOGGING_CATEGORY(lcListenerTest, "tessaloom.test.listener")

namespace {

// Builds an event with no previous session and a current session with the given id and user "u1";
// the recorder reads only the id.
IdentityEvent eventNamed(const QString &sessionId)
{
    return IdentityEvent{std::nullopt, IdentitySession{sessionId, QStringLiteral("u1")}};
}

}  // namespace

class TestIdentityEventListener final : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::LogCapture> m_log;
    std::unique_ptr<testing::FakeIdentityClient> m_identity;
    std::unique_ptr<QObject> m_owner;
    QStringList m_reacted;  // the session id of each event, as its reaction starts
    // When set, the first reaction awaits this completion, so a test can keep that reaction open;
    // cleanup completes it so that no reaction is left suspended.
    std::optional<support::Completion<bool>> m_holdFirst;

    // Records the event; the first reaction waits for the test when asked to; "boom" throws.
    platform::IdentityEventReaction recorder()
    {
        // The coroutine captures this, so it must not outlive the test object. The id is appended
        // before any throw or wait, so m_reacted lists every reaction that started, including the
        // one that threw.
        return [this](IdentityEvent event) -> QCoro::Task<> {
            const QString id = event.current->id;
            m_reacted.append(id);
            if (id == QLatin1String("boom"))
                throw std::runtime_error("boom");
            // A size of 1 means this is the first reaction overall; later reactions never wait.
            if (m_reacted.size() == 1 && m_holdFirst)
                co_await *m_holdFirst;
        };
    }
    // The listener lives as long as m_owner. Its messages go to lcListenerTest and use "test
    // listener" as its name, as in "test listener failed: boom".
    void listen() { platform::startIdentityListener(m_owner.get(), recorder(), lcListenerTest(), "test listener"); }
    QStringList logLines() const { return m_log->messages(QStringLiteral("tessaloom.test.listener")); }

private Q_SLOTS:
    void init()
    {
        m_log = std::make_unique<testing::LogCapture>();
        m_identity = std::make_unique<testing::FakeIdentityClient>();
        m_identity->installAsShared();
        m_owner = std::make_unique<QObject>();
        m_reacted.clear();
        m_holdFirst.reset();
    }

    void cleanup()
    {
        // Releasing the hold first lets the suspended reaction finish while its owner and client
        // still exist.
        if (m_holdFirst)
            m_holdFirst->complete(true);
        m_owner.reset();
        m_identity.reset();
        m_log.reset();
    }

    void reactions_runOneAtATime_inArrivalOrder()
    {
        m_holdFirst = support::Completion<bool>();
        listen();
        testing::IdentityEventProbe probe(*m_identity);
        m_identity->publishIdentityEvent(eventNamed(QStringLiteral("first")));
        m_identity->publishIdentityEvent(eventNamed(QStringLiteral("second")));
        // Waiting on the probe, not on m_reacted, proves that both events were delivered although
        // only one reaction has started.
        QTRY_COMPARE(probe.seen(), 2);
        QCOMPARE(m_reacted, QStringList{QStringLiteral("first")});  // the second waits for the first reaction

        m_holdFirst->complete(true);
        QTRY_COMPARE(m_reacted, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        QVERIFY(logLines().isEmpty());
    }

    void ownerGone_endsTheListenerWithoutReacting()
    {
        listen();
        testing::IdentityEventProbe probe(*m_identity);
        // The owner is destroyed before any event is published, so neither event may reach the
        // reaction.
        m_owner.reset();
        m_identity->publishIdentityEvent(eventNamed(QStringLiteral("late")));
        m_identity->publishIdentityEvent(eventNamed(QStringLiteral("later")));
        QTRY_COMPARE(probe.seen(), 2);
        QVERIFY(m_reacted.isEmpty());
    }

    void throwingReaction_isLogged_andEndsTheListener()
    {
        listen();
        testing::IdentityEventProbe probe(*m_identity);
        m_identity->publishIdentityEvent(eventNamed(QStringLiteral("boom")));
        m_identity->publishIdentityEvent(eventNamed(QStringLiteral("after")));
        // Both events are delivered, but only "boom" reacts: the throw ends the listener before
        // "after" is handled.
        QTRY_COMPARE(probe.seen(), 2);
        QCOMPARE(m_reacted, QStringList{QStringLiteral("boom")});
        QCOMPARE(m_log->messages(QtCriticalMsg, QStringLiteral("tessaloom.test.listener")),
                 QStringList{QStringLiteral("test listener failed: boom")});
    }

    void noIdentityClient_saysSo()
    {
        // With no shared client, listen logs once that the listener does not run; logLines is read
        // without waiting, so that message is expected at once.
        platform::IdentityClient::setShared(nullptr);
        listen();
        QCOMPARE(logLines(), QStringList{QStringLiteral("no identity client; the test listener does not run")});
    }
};

QTEST_GUILESS_MAIN(TestIdentityEventListener)
#include "tst_identityeventlistener.moc"
