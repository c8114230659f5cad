#include "../common/AwaitTask.h"
#include "support/Completion.h"
#include "support/SerialExecutor.h"

#include <QTest>

#include <atomic>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using tessaloom::support::Completion;
using tessaloom::support::SerialExecutor;
using tessaloom::testing::awaitTask;

namespace {

// Counts how many operations are inside their critical part at once; any value above one is an
// overlap. Also notes every thread an operation part ran on.
struct OverlapProbe {
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> wrongThread{0};
    std::atomic<int> finished{0};
    QThread *expected = nullptr;

    void segment()
    {
        const int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {}
        if (QThread::currentThread() != expected)
            ++wrongThread;
        // Stay inside long enough that a second thread running at the same time would be seen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {}
        --active;
    }
};

// An operation with a suspension in the middle, resumed from a foreign thread.
QCoro::Task<> suspendingOperation(OverlapProbe *probe)
{
    probe->segment();
    Completion<int> done;
    std::thread([done]() mutable { done.complete(1); }).detach();
    co_await done;
    probe->segment();
}

// One caller: issues `count` operations one after another and counts them done.
QCoro::Task<> caller(SerialExecutor *target, OverlapProbe *probe, int count)
{
    QThread *const home = QThread::currentThread();
    for (int i = 0; i < count; ++i) {
        if (i % 4 == 0) {
            auto operation = [probe] { return suspendingOperation(probe); };
            co_await target->run(std::move(operation));
        } else {
            auto operation = [probe] { probe->segment(); };
            co_await target->run(std::move(operation));
        }
        if (QThread::currentThread() != home)
            ++probe->wrongThread;
    }
    ++probe->finished;
}

// Runs on `home`, calls into `target`, and reports the thread it continued on afterwards.
QCoro::Task<QThread *> callFrom(SerialExecutor *target)
{
    QThread *inside = co_await target->run([] { return QThread::currentThread(); });
    Q_UNUSED(inside);
    co_return QThread::currentThread();
}

QCoro::Task<int> throwingOperation()
{
    throw std::runtime_error("operation failed");
    co_return 0;
}

QCoro::Task<QString> catchOnCaller(SerialExecutor *target, QThread **caughtOn)
{
    try {
        co_await target->run([] { return throwingOperation(); });
    } catch (const std::runtime_error &error) {
        *caughtOn = QThread::currentThread();
        co_return QString::fromLatin1(error.what());
    }
    co_return QString();
}

}  // namespace

class TestSerialExecutor final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void run_runsOnExecutorAndReturnsToCaller_data()
    {
        QTest::addColumn<bool>("fromOtherExecutor");
        QTest::newRow("main thread") << false;
        QTest::newRow("another executor") << true;
    }
    void run_runsOnExecutorAndReturnsToCaller()
    {
        QFETCH(bool, fromOtherExecutor);
        SerialExecutor target(QStringLiteral("target"));
        SerialExecutor home(QStringLiteral("home"));

        if (!fromOtherExecutor) {
            auto inside = awaitTask(target.run([] { return QThread::currentThread(); }));
            QCOMPARE(inside.value(), target.thread());
            auto after = awaitTask(callFrom(&target));
            QCOMPARE(after.value(), QThread::currentThread());
        } else {
            // The whole call runs on `home`; afterwards it must be back on `home`.
            auto after = awaitTask(home.run([&target] { return callFrom(&target); }));
            QCOMPARE(after.value(), home.thread());
        }
        QVERIFY(!target.isCurrent());
        QCOMPARE(awaitTask(target.run([&target] { return target.isCurrent(); })).value(), true);
    }

    void run_neverOverlapsOperations()
    {
        SerialExecutor target(QStringLiteral("target"));
        OverlapProbe probe;
        probe.expected = target.thread();

        std::vector<std::unique_ptr<SerialExecutor>> callers;
        for (int i = 0; i < 4; ++i)
            callers.push_back(std::make_unique<SerialExecutor>(QStringLiteral("caller %1").arg(i)));
        constexpr int perCaller = 200;
        for (auto &home : callers) {
            SerialExecutor *t = &target;
            OverlapProbe *p = &probe;
            home->run([t, p] { return caller(t, p, perCaller); });
        }
        caller(&target, &probe, perCaller);  // and the main thread at the same time

        QTRY_COMPARE_WITH_TIMEOUT(probe.finished.load(), 5, 20000);
        QCOMPARE(probe.maxActive.load(), 1);
        QCOMPARE(probe.wrongThread.load(), 0);
    }

    void run_keepsTheOrderOfOneCallersCalls()
    {
        SerialExecutor target(QStringLiteral("target"));
        auto order = std::make_shared<std::vector<int>>();
        for (int i = 0; i < 100; ++i)
            target.run([order, i] { order->push_back(i); });  // not awaited: all are in flight
        auto all = awaitTask(target.run([order] { return *order; }));
        std::vector<int> expected(100);
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(all.value(), expected);
    }

    void run_carriesAnExceptionBackToTheCaller()
    {
        SerialExecutor target(QStringLiteral("target"));
        QThread *caughtOn = nullptr;
        auto message = awaitTask(catchOnCaller(&target, &caughtOn));
        QCOMPARE(message.value(), QStringLiteral("operation failed"));
        QCOMPARE(caughtOn, QThread::currentThread());
    }

    void destroyedFromItsOwnThread_stopsWithoutHanging()
    {
        auto executor = std::make_shared<SerialExecutor>(QStringLiteral("short-lived"));
        QPointer<QThread> thread = executor->thread();
        auto *raw = executor.get();
        // The operation drops the last owner while it runs on the executor itself.
        auto ran = awaitTask(raw->run([holder = std::move(executor)]() mutable {
            holder.reset();
            return true;
        }));
        QCOMPARE(ran.value(), true);
        QTRY_VERIFY(thread.isNull());
    }
};

QTEST_GUILESS_MAIN(TestSerialExecutor)
#include "tst_serialexecutor.moc"
