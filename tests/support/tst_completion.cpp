#include "../common/AwaitTask.h"
#include "support/Completion.h"
#include "support/SerialExecutor.h"

#include <QTest>

#include <atomic>
#include <thread>

using tessaloom::support::Completion;
using tessaloom::support::SerialExecutor;
using tessaloom::testing::awaitTask;

namespace {

struct Trace {
    std::atomic<bool> completerFinished{false};
    std::atomic<bool> waiterSawCompleterFinished{false};
    std::atomic<int> resumptions{0};
    QThread *resumedOn = nullptr;
};

QCoro::Task<int> waitOn(Completion<int> completion, Trace *trace)
{
    const int value = co_await completion;
    ++trace->resumptions;
    trace->resumedOn = QThread::currentThread();
    trace->waiterSawCompleterFinished = trace->completerFinished.load();
    co_return value;
}

// The completing operation: completes and then goes on with its own turn.
void completeAndCarryOn(Completion<int> completion, Trace *trace, int value)
{
    completion.complete(value);
    // Had the waiter been resumed inline, it would have run before this line.
    trace->completerFinished = true;
}

}  // namespace

class TestCompletion final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void complete_resumesTheWaiterLaterOnItsOwnThread_data()
    {
        QTest::addColumn<bool>("fromOtherThread");
        QTest::newRow("completed inside an operation of the waiter's executor") << false;
        QTest::newRow("completed from another thread") << true;
    }
    void complete_resumesTheWaiterLaterOnItsOwnThread()
    {
        QFETCH(bool, fromOtherThread);
        SerialExecutor executor(QStringLiteral("queue"));
        Completion<int> completion;
        Trace trace;

        auto waiting = executor.run([completion, &trace] { return waitOn(completion, &trace); });
        // Let the waiter suspend on the executor before completing.
        QVERIFY(awaitTask(executor.run([] {})));
        QVERIFY(!completion.isCompleted());

        if (fromOtherThread)
            std::thread([completion, &trace] { completeAndCarryOn(completion, &trace, 7); }).join();
        else
            executor.run([completion, &trace] { completeAndCarryOn(completion, &trace, 7); });

        QCOMPARE(awaitTask(std::move(waiting)).value(), 7);
        QCOMPARE(trace.resumedOn, executor.thread());
        if (!fromOtherThread)  // across threads the two run side by side; the thread is what counts
            QVERIFY(trace.waiterSawCompleterFinished);
    }

    void complete_secondTimeIsANoOp()
    {
        Completion<int> completion;
        Trace trace;
        auto waiting = waitOn(completion, &trace);
        QVERIFY(completion.complete(1));
        QVERIFY(!completion.complete(2));
        QCOMPARE(awaitTask(std::move(waiting)).value(), 1);
        // Posts to one thread run in order: once this one ran, a second resumption would have too.
        bool drained = false;
        tessaloom::support::ThreadRef::current().post([&drained] { drained = true; });
        QTRY_VERIFY(drained);
        QCOMPARE(trace.resumptions.load(), 1);
        QCOMPARE(trace.resumedOn, QThread::currentThread());
    }

    void complete_beforeTheWaitAnswersAtOnce()
    {
        Completion<int> completion;
        completion.complete(3);
        Trace trace;
        auto waiting = waitOn(completion, &trace);
        QCOMPARE(trace.resumptions.load(), 1);  // never suspended
        QCOMPARE(awaitTask(std::move(waiting)).value(), 3);
    }
};

QTEST_GUILESS_MAIN(TestCompletion)
#include "tst_completion.moc"
