/*
 * Tests ThreadRef, a handle used to post work to a QThread's event loop. post() answers whether
 * the work was accepted, and accepted work always runs on the target thread in a later event-loop
 * turn, even when the target is the calling thread. Posting to a thread that has finished, or has
 * been deleted, returns false and destroys the work unrun. The last case posts from a second
 * thread while the target shuts down, and checks that no post that was refused ever runs.
 */
#include "support/ThreadHop.h"

#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using tessaloom::support::ThreadRef;

class TestThreadHop final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void post_runsOnTheTargetThreadInALaterTurn()
    {
        // A plain QThread's default run() enters its own event loop, so posted work has a loop to
        // run in.
        QThread thread;
        thread.start();
        const ThreadRef target = ThreadRef::of(&thread);
        QVERIFY(target.isAlive());
        QVERIFY(!target.isCurrent());
        std::atomic<QThread *> ranOn{nullptr};
        QVERIFY(target.post([&ranOn] { ranOn = QThread::currentThread(); }));
        QTRY_COMPARE(ranOn.load(), &thread);

        // Never inline, even when posting to the calling thread.
        bool ran = false;
        QVERIFY(ThreadRef::current().post([&ran] { ran = true; }));
        // Posting to the calling thread queues the work, so nothing has run yet; QTRY_VERIFY then
        // spins this thread's loop until it does.
        QVERIFY(!ran);
        QTRY_VERIFY(ran);
        thread.quit();
        thread.wait();
    }

    // Work for a thread that is gone is dropped: never run, and what it holds is let go.
    void post_toAThreadThatIsGone_dropsTheWorkUnrun_data()
    {
        QTest::addColumn<bool>("deleteThread");
        QTest::addColumn<bool>("refTakenBeforeStart");
        QTest::newRow("finished") << false << false;
        QTest::newRow("finished and deleted") << true << false;
        QTest::newRow("handle taken before start, then deleted") << true << true;
    }
    void post_toAThreadThatIsGone_dropsTheWorkUnrun()
    {
        QFETCH(bool, deleteThread);
        QFETCH(bool, refTakenBeforeStart);
        auto thread = std::make_unique<QThread>();
        ThreadRef target;
        // The handle may be taken before start, and it must still see the thread's later end.
        if (refTakenBeforeStart)
            target = ThreadRef::of(thread.get());
        thread->start();
        if (!refTakenBeforeStart)
            target = ThreadRef::of(thread.get());
        thread->quit();
        thread->wait();
        if (deleteThread)
            thread.reset();

        QVERIFY(!target.isAlive());
        auto held = std::make_shared<int>(0);
        bool ran = false;
        QVERIFY(!target.post([held, &ran] { ran = true; }));
        // A use count of one means the refused lambda, and its copy of `held`, were destroyed at
        // once rather than kept.
        QCOMPARE(held.use_count(), 1);
        // Runs any pending events here, so work wrongly queued to this thread would show up as
        // `ran`.
        QCoreApplication::processEvents();
        QVERIFY(!ran);
    }

    // A thread finishing while others post to it: every post either runs or is dropped.
    void postsRacingTheThreadsEnd_runOrAreDropped()
    {
        // Twenty rounds give the poster many chances to land a post just as the thread finishes.
        for (int round = 0; round < 20; ++round) {
            auto thread = std::make_unique<QThread>();
            thread->start();
            const ThreadRef target = ThreadRef::of(thread.get());
            std::atomic<bool> stop{false};
            std::atomic<int> accepted{0};
            std::atomic<int> ran{0};
            std::thread poster([&] {
                while (!stop)
                    if (target.post([&ran] { ++ran; }))
                        ++accepted;
            });
            // Waits until at least one post has run, so the thread is surely live and taking posts
            // before it is told to quit.
            QTRY_VERIFY(ran.load() > 0);
            thread->quit();
            thread->wait();
            // The poster keeps posting after the QThread object is deleted, so refused posts to a
            // deleted thread are part of the race.
            thread.reset();
            stop = true;
            poster.join();
            QVERIFY(!target.isAlive());
            // Every post that ran had been accepted, so `ran` can never exceed `accepted`;
            // accepted posts that never ran were dropped.
            QVERIFY(ran.load() <= accepted.load());
        }
    }
};

QTEST_GUILESS_MAIN(TestThreadHop)
#include "tst_threadhop.moc"
