#include "../../common/AwaitTask.h"
#include "platform/network/Reachability.h"
#include "support/SerialExecutor.h"

#include <QTest>

using namespace std::chrono_literals;
using tessaloom::platform::Reachability;
using tessaloom::support::SerialExecutor;
using tessaloom::testing::awaitTask;

namespace {

// Subscribes on the calling thread, starts the monitor, and answers the first report and the
// thread it arrived on.
QCoro::Task<std::pair<std::optional<bool>, QThread *>> firstReport(Reachability *reachability)
{
    auto updates = reachability->updates();
    reachability->start();
    auto first = co_await updates->next();
    co_return std::make_pair(first, QThread::currentThread());
}

}  // namespace

class TestReachability final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Whatever backend this machine has (NetworkManager, GLib or none), a first report comes.
    void start_reportsTheCurrentStateToASubscriberOnItsThread()
    {
        SerialExecutor executor(QStringLiteral("subscriber"));
        Reachability reachability;
        auto report = awaitTask(executor.run([&reachability] { return firstReport(&reachability); }), 5s);
        QVERIFY2(report, "no first report");
        QVERIFY(report->first.has_value());
        QCOMPARE(report->second, executor.thread());
    }

    void destroying_endsTheStream()
    {
        auto reachability = std::make_unique<Reachability>();
        auto updates = reachability->updates();
        reachability.reset();
        auto next = awaitTask(updates->next(), 5s);
        QVERIFY(next);
        QCOMPARE(*next, std::optional<bool>());
    }
};

QTEST_GUILESS_MAIN(TestReachability)
#include "tst_reachability.moc"
