/*
 * Tests sleepFor and sleepUntil against BootClock and a CancelToken. Each case runs a sleep
 * through awaitTask, which spins the calling thread's event loop and answers none if the sleep has
 * not ended by its timeout. Cases check that a sleep reaches its duration and that a cancel from
 * the sleeping thread or from another thread ends it early. They also check the two results that
 * come at once, and that the coroutine always continues on the thread it started on.
 */
#include "../common/AwaitTask.h"
#include "support/BootSleep.h"
#include "support/SerialExecutor.h"

#include <QTest>
#include <QTimer>

#include <thread>

using namespace std::chrono_literals;
using tessaloom::support::BootClock;
using tessaloom::support::CancelToken;
using tessaloom::support::SerialExecutor;
using tessaloom::support::sleepFor;
using tessaloom::support::SleepResult;
using tessaloom::support::sleepUntil;
using tessaloom::testing::awaitTask;

// Needed so that QTest::addColumn<SleepResult> can store the expected result as a data-row value.
Q_DECLARE_METATYPE(SleepResult)

namespace {

// What one sleep reported: its result, the BootClock time it took, and the thread the coroutine
// went on with afterwards.
struct Outcome {
    SleepResult result = SleepResult::Elapsed;
    BootClock::duration took{};
    QThread *continuedOn = nullptr;
};

// The start time is read when the coroutine is called, so a later cancel is measured from the
// moment the sleep was created.
QCoro::Task<Outcome> timedSleep(BootClock::duration duration, CancelToken token)
{
    const auto start = BootClock::now();
    Outcome outcome;
    outcome.result = co_await sleepFor(duration, token);
    outcome.took = BootClock::now() - start;
    outcome.continuedOn = QThread::currentThread();
    co_return outcome;
}

}  // namespace

class TestBootSleep final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sleepFor_endsAfterItsDurationOnTheCallingThread_data()
    {
        QTest::addColumn<bool>("onExecutor");
        QTest::newRow("main thread") << false;
        QTest::newRow("executor thread") << true;
    }
    void sleepFor_endsAfterItsDurationOnTheCallingThread()
    {
        QFETCH(bool, onExecutor);
        SerialExecutor executor(QStringLiteral("sleeper"));
        CancelToken token;
        auto outcome = onExecutor ? awaitTask(executor.run([token] { return timedSleep(30ms, token); }))
                                  : awaitTask(timedSleep(30ms, token));
        QVERIFY(outcome);
        QCOMPARE(outcome->result, SleepResult::Elapsed);
        QVERIFY(outcome->took >= 30ms);
        // On the executor, the sleep began on the executor's thread, so it must go on there and
        // not on the main thread that awaits it.
        QCOMPARE(outcome->continuedOn, onExecutor ? executor.thread() : QThread::currentThread());
    }

    void cancel_endsTheSleepEarly_data()
    {
        QTest::addColumn<bool>("fromOtherThread");
        QTest::newRow("cancelled on the sleeping thread") << false;
        QTest::newRow("cancelled from another thread") << true;
    }
    void cancel_endsTheSleepEarly()
    {
        QFETCH(bool, fromOtherThread);
        CancelToken token;
        // One hour is far past the five second wait below, so a result can only come from the
        // cancel.
        auto sleeping = timedSleep(1h, token);
        if (fromOtherThread) {
            // The detached thread holds its own copy of the token, so it still has one to cancel
            // once this test function has returned.
            std::thread([token]() mutable {
                std::this_thread::sleep_for(20ms);
                token.cancel();
            }).detach();
        } else {
            QTimer::singleShot(20ms, [token]() mutable { token.cancel(); });
        }
        auto outcome = awaitTask(std::move(sleeping), 5s);
        QVERIFY2(outcome, "a cancelled sleep must end early");
        QCOMPARE(outcome->result, SleepResult::Cancelled);
        // The cancel fires about 20 ms after the sleep began, so the measured time cannot be any
        // shorter.
        QVERIFY(outcome->took >= 20ms);
        QCOMPARE(outcome->continuedOn, QThread::currentThread());
    }

    void sleep_endsAtOnce_data()
    {
        QTest::addColumn<bool>("cancelledBefore");
        QTest::addColumn<SleepResult>("expected");
        QTest::newRow("token cancelled before the sleep") << true << SleepResult::Cancelled;
        QTest::newRow("deadline already passed") << false << SleepResult::Elapsed;
    }
    void sleep_endsAtOnce()
    {
        QFETCH(bool, cancelledBefore);
        QFETCH(SleepResult, expected);
        CancelToken token;
        if (cancelledBefore)
            token.cancel();
        // The cancelled row uses a deadline an hour ahead, so only the token can end it quickly.
        // The other row uses a deadline one second in the past with a live token.
        const auto deadline = cancelledBefore ? BootClock::now() + 1h : BootClock::now() - 1s;
        auto result = awaitTask(sleepUntil(deadline, token), 5s);
        QCOMPARE(result.value(), expected);
    }

    void cancel_afterTheSleepEndedChangesNothing()
    {
        CancelToken token;
        auto result = awaitTask(sleepFor(5ms, token));
        QCOMPARE(result.value(), SleepResult::Elapsed);
        token.cancel();
        QVERIFY(token.isCancelled());
        // A token stays cancelled after use, so a new hour-long sleep on it answers Cancelled at
        // once instead of sleeping.
        QCOMPARE(awaitTask(sleepFor(1h, token), 5s).value(), SleepResult::Cancelled);
    }
};

QTEST_GUILESS_MAIN(TestBootSleep)
#include "tst_bootsleep.moc"
