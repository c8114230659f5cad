/*
 * Drives a capture queue through its public calls and checks what it sends, answers, keeps in
 * memory, writes to its file, reports to its observer and logs. Each test builds a Harness, which
 * owns a temporary queue file, a scripted or HTTP-backed transport, a connectivity stream and an
 * observer, and then calls start() before any capture, flush or snapshot. useManualClock() must
 * come before start(), because the queue takes its clock from the options it is created with.
 * Gated answers and blocking server handlers hold sends open so that in-flight states can be
 * observed, and the Harness destructor opens them all again.
 */
#include "QueueTestSupport.h"
#include "ScriptedTransport.h"
#include "capture/CaptureQueue.h"
#include "capture/LiveCaptureTransport.h"
#include "capture/QueueFile.h"
#include "common/AwaitTask.h"
#include "common/LogCapture.h"
#include "common/TestHttpServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <vector>

using namespace std::chrono_literals;
using tessaloom::capture::CaptureDelivery;
using tessaloom::capture::CaptureQueue;
using tessaloom::capture::CaptureResult;
using tessaloom::capture::PendingCapture;
using tessaloom::support::BootClock;
using tessaloom::support::EventStream;
using namespace tessaloom::testing;

using State = CaptureQueue::State;

// These declarations let QTest data columns and QFETCH carry deliveries, results and optional
// results from row tables into the test bodies.
Q_DECLARE_METATYPE(CaptureDelivery)
Q_DECLARE_METATYPE(CaptureResult)
Q_DECLARE_METATYPE(std::optional<CaptureResult>)

namespace {

// One queue over a file in a temporary folder, a scripted transport, an injected connectivity
// stream and the owner/count callbacks of a QueueObserver.
struct Harness {
    // Declared before path, because path's initializer calls dir.filePath and members are built in
    // declaration order.
    QTemporaryDir dir;
    // The Tessaloom subfolder is not made here; the folder-failure row of failedSave swaps this
    // path for one under a plain file.
    QString path = dir.filePath(QStringLiteral("Tessaloom/pending-captures.json"));
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    // start() hands the queue this transport when it is non-null, so a test can wrap the scripted
    // one or go over HTTP.
    std::shared_ptr<tessaloom::capture::CaptureTransport> live;  // used instead of `transport` when set
    std::shared_ptr<EventStream<bool>> connectivity = std::make_shared<EventStream<bool>>();
    std::shared_ptr<QueueObserver> observer = std::make_shared<QueueObserver>();
    // Filled in by the constructor and useManualClock(); changes after start() do not reach the
    // queue, which copied them at creation.
    CaptureQueue::Options options;
    // Stays null without useManualClock(), and armedWakeIn() dereferences it, so only manual-clock
    // tests may call that.
    std::shared_ptr<ManualClock> clock;  // set by useManualClock()
    std::shared_ptr<CaptureQueue> queue;
    // Opened by the destructor before the transport's gates, so a server handler blocked on a
    // semaphore returns first.
    std::vector<std::function<void()>> otherGates;  // gates of the test's own, such as a server's

    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;
    // A test that fails half way returns with its gates as they were: open them all, so that
    // nothing it started stays waiting into the next test.
    ~Harness()
    {
        // Each callback releases something the test holds shut, such as a semaphore a server
        // handler waits on.
        for (const auto &open : otherGates)
            open();
        openGatesAndSettle(*transport, queue, !otherGates.empty());
    }

    // Jitter is pinned to 1.0 so every backoff is exact, for example base 5 s after a second
    // failure gives 10 s.
    explicit Harness(double backoffBase = 10.0, std::chrono::milliseconds deadline = 300ms)
    {
        options.backoffBase = backoffBase;
        options.interactiveDeadline = deadline;
        options.jitter = [] { return 1.0; };
    }
    // Every wait of the queue then lasts until the test moves the clock.
    void useManualClock()
    {
        clock = ManualClock::create();
        options.clock = clock->queueClock();
    }
    // Waits until the queue rests with its wake-up armed (and nothing else asleep), then answers
    // how far ahead that wake-up lies.
    std::chrono::nanoseconds armedWakeIn()
    {
        // QTRY_VERIFY returns from its enclosing function on failure, which cannot compile in a
        // function that returns a value, so it sits in a void lambda; on failure the test is
        // marked failed and this function goes on.
        [&] { QTRY_VERIFY(idle() && clock->sleeperCount() == 1); }();
        // Answers -1 ns when no wake-up is set, so a comparison with any expected positive delay
        // fails.
        return clock->nextWakeIn().value_or(-1ns);
    }

    void seed(const std::vector<PendingCapture> &entries, const std::vector<PendingCapture> &deadLetters = {})
    {
        // Writes the file before start(), so the queue finds these captures at launch and drains
        // them.
        QVERIFY(tessaloom::capture::persistQueueFile(path, entries, deadLetters));
    }
    void start()
    {
        queue = CaptureQueue::create(live ? live : transport, path, ownerFunction(observer), stateRecorder(observer),
                                     connectivity, options);
        // Awaiting start() means the first state report and any launch drain have begun before the
        // test acts.
        QVERIFY(awaitTask(queue->start()));
    }
    CaptureQueue::Snapshot snapshot() { return answered(awaitTask(queue->snapshot())); }
    bool idle()
    {
        const auto s = snapshot();
        // Idle means no drain is running and no send is out; captures may still wait in the
        // entries.
        return !s.isFlushing && s.inFlight == 0;
    }
    CaptureResult capture(const QString &title, std::optional<QString> owner = std::nullopt)
    {
        return answered(awaitTask(queue->capture(title, std::move(owner))));
    }
};

QStringList flushLines(const LogCapture &logs)
{
    // Only the "flush start (...)" lines are kept, in log order, so tests compare the reasons that
    // started flushes.
    QStringList lines;
    for (const QString &line : logs.messages(QtDebugMsg, kQueueCategory))
        if (line.startsWith(QLatin1String("flush start")))
            lines.append(line);
    return lines;
}

QList<QUuid> attemptedIds(const ScriptedTransport &transport)
{
    // Titles and ids come from the transport's record of attempts, in the order they were made.
    QList<QUuid> ids;
    for (const auto &attempt : transport.attempts())
        ids.append(attempt.capture.id);
    return ids;
}

QCoro::Task<tessaloom::capture::TokenAnswer> fixedToken()
{
    // One fixed token answer for every request, so the live transport never needs a real sign-in.
    co_return tessaloom::capture::TokenAnswer(std::optional<QString>(QStringLiteral("token-1")));
}

std::shared_ptr<tessaloom::capture::LiveCaptureTransport> liveTransport(const TestHttpServer &server)
{
    // The token callback ignores its bool argument and always answers the fixed token.
    return std::make_shared<tessaloom::capture::LiveCaptureTransport>(
        server.baseUrl(), [](bool) { return fixedToken(); }, 8s, 30s);
}

// Hands every attempt to another transport and counts the answers that came back from it.
struct CountingTransport final : tessaloom::capture::CaptureTransport {
    // The real transport every attempt is forwarded to, the scripted one or a live HTTP one.
    std::shared_ptr<tessaloom::capture::CaptureTransport> inner;
    // Atomic because the test thread reads it while the coroutine that bumps it may resume on
    // another thread.
    std::atomic<int> answered{0};

    explicit CountingTransport(std::shared_ptr<tessaloom::capture::CaptureTransport> forwardTo)
        : inner(std::move(forwardTo))
    {}
    QCoro::Task<CaptureDelivery> attemptDelivery(PendingCapture capture, bool interactive) override
    {
        // The count goes up only after the inner transport has answered, so a count of 1 proves a
        // late answer came back; a throw from the inner transport skips the increment.
        const CaptureDelivery outcome = co_await inner->attemptDelivery(std::move(capture), interactive);
        ++answered;
        co_return outcome;
    }
};

// Keeps a capture running in the background; its answer lands in `answer`.
QCoro::Task<> captureInBackground(std::shared_ptr<CaptureQueue> queue, QString title,
                                  std::shared_ptr<std::optional<CaptureResult>> answer)
{
    // The task handle is dropped by callers, so the result goes into a shared optional that the
    // test polls until it has a value.
    answer->emplace(co_await queue->capture(std::move(title), std::nullopt));
}

QCoro::Task<QThread *> captureAndReportThread(std::shared_ptr<CaptureQueue> queue, CaptureResult *result)
{
    *result = co_await queue->capture(QStringLiteral("Thread check"), std::nullopt);
    co_return QThread::currentThread();
}

}  // namespace

// Each private slot is one QTest case, and a slot ending in _data supplies the rows of the slot
// with the same name without the suffix; QTest runs each row through a fresh Harness built inside
// the test.
class TestCaptureQueue final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Test mode sends standard paths to test locations, so nothing here touches the user's own
        // folders.
        QStandardPaths::setTestModeEnabled(true);
        // The queue's debug lines are needed by flushLines and by the network-restored checks.
        enableQueueDebugLines();
    }

    // The whole road through the live transport to an HTTP server on 127.0.0.1.
    void againstTheServer_aCaptureEndsDeliveredWithOneKey_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<bool>("answerAfterDeadline");
        QTest::addColumn<QByteArray>("firstBody");
        QTest::addColumn<CaptureResult>("answer");
        // A 201 at once answers delivered; a 503 first answers queued, since the retry waits for a
        // backoff; a late 201 answers queued at the deadline; a 422 answers rejected with the
        // server's error text.
        QTest::newRow("accepted at once") << QList<int>{201} << false << QByteArray() << CaptureResult::delivered();
        QTest::newRow("server error, accepted on the retry")
            << QList<int>{503, 201} << false << QByteArray() << CaptureResult::queued();
        QTest::newRow("accepted after the deadline")
            << QList<int>{201} << true << QByteArray() << CaptureResult::queued();
        QTest::newRow("rejected at once") << QList<int>{422} << false << QByteArray(R"({"error":"Title too long"})")
                                          << CaptureResult::rejected(QStringLiteral("Title too long"));
    }
    void againstTheServer_aCaptureEndsDeliveredWithOneKey()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(bool, answerAfterDeadline);
        QFETCH(QByteArray, firstBody);
        QFETCH(CaptureResult, answer);
        TestHttpServer server;
        // Scripted answers come before the handler; the handler answers 201, held back until the
        // interactive deadline has passed when the row asks for it.
        for (qsizetype i = 0; i < statuses.size() && !answerAfterDeadline; ++i)
            server.enqueue("POST", "/api/tasks",
                           ScriptedResponse::json(statuses[i], i == 0 ? firstBody : QByteArray()));
        // 1000 permits let the handler answer at once; 0 permits block it until the test releases
        // one, or at most the 20 s of tryAcquire.
        auto release = std::make_shared<QSemaphore>(answerAfterDeadline ? 0 : 1000);
        server.setHandler("POST", "/api/tasks", [release](const RecordedRequest &) {
            release->tryAcquire(1, 20000);
            return ScriptedResponse::withStatus(201);
        });
        // A backoff base of 0.02 s, though with the manual clock the retry still waits until the
        // test advances time.
        Harness h(0.02);
        // If the test fails while the handler blocks, the destructor releases enough permits for
        // every waiting request to return.
        h.otherGates.push_back([release] { release->release(1000); });
        h.useManualClock();  // the deadline passes only when the test says so, however slow the machine
        h.live = liveTransport(server);
        h.start();

        // Quotes, a newline and accented letters check that JSON escaping and UTF-8 survive the
        // round trip to the server.
        const QString title = QStringLiteral("Water \"the\" plants\nété");
        auto result = std::make_shared<std::optional<CaptureResult>>();
        captureInBackground(h.queue, title, result);
        if (answerAfterDeadline) {
            // Waiting for the request to arrive means the deadline is counted from a send that is
            // really out.
            QTRY_COMPARE(server.requestCount(), 1);
            h.clock->advance(h.options.interactiveDeadline);
            QTRY_VERIFY(result->has_value());
            // Released only after the answer: the server's 201 then arrives late and must still
            // settle the capture.
            release->release();
        } else {
            // The retry after a server error waits for its backoff.
            QTRY_VERIFY(result->has_value());
            // The retry row advances exactly the armed backoff, which fires the second POST.
            if (statuses.size() > 1)
                h.clock->advance(h.armedWakeIn());
        }
        QCOMPARE(**result, answer);
        // The late answer or the retry must settle before the request log and file are checked.
        QTRY_VERIFY(h.idle() && h.snapshot().entries.empty());
        const auto requests = server.requests("POST", "/api/tasks");
        // One request per scripted status; the deadline row sends one request, answered by the
        // handler.
        QCOMPARE(requests.size(), statuses.size());
        const QByteArray key = requests.constFirst().header("Idempotency-Key");
        // The key must already be lower case, so it equals its own lowered form.
        QCOMPARE(key, key.toLower());
        for (const auto &request : requests) {
            QCOMPARE(request.header("Idempotency-Key"), key);
            const auto body = QJsonDocument::fromJson(request.body).object();
            // The body's client_request_id must equal the header key byte for byte, on every retry
            // too.
            QCOMPARE(body.value(QLatin1String("client_request_id")).toString().toUtf8(), key);
            QCOMPARE(body.value(QLatin1String("title")).toString(), QStringLiteral("Water \"the\" plants\nété"));
        }
        const auto file = readQueueFile(h.path);
        QVERIFY(file);
        QVERIFY(file->entries.empty() && file->deadLetters.empty());
        const auto states = h.observer->reported();
        // The start reports {0, 0}, then appending the capture reports {1, 0}; the last report
        // shows it gone.
        QCOMPARE(states.mid(0, 2), (QList<State>{{0, 0}, {1, 0}}));
        QCOMPARE(states.constLast(), (State{0, 0}));
    }

    void start_withoutFile_reportsZeroAndOnlyRecordsThePath()
    {
        LogCapture logs;
        Harness h;
        h.start();
        // A first connectivity report is recorded but never starts a flush.
        h.connectivity->publish(true);
        QTRY_COMPARE(h.snapshot().pathWasSatisfied, std::optional<bool>(true));

        QCOMPARE(h.observer->reported(), (QList<State>{State{0, 0}}));
        QVERIFY(flushLines(logs).isEmpty());
        QCOMPARE(h.transport->attemptCount(), 0);
        // With nothing to keep, no save happens, so no file is made.
        QVERIFY(!QFile::exists(h.path));
    }

    void start_withWaitingCaptures_drainsThemInFileOrderUntilOneFails()
    {
        LogCapture logs;
        Harness h;
        const auto first = makeCapture(QStringLiteral("one"), QStringLiteral("user-1"));
        const auto second = makeCapture(QStringLiteral("two"), QStringLiteral("user-1"));
        const auto third = makeCapture(QStringLiteral("three"), QStringLiteral("user-1"));
        h.seed({first, second, third});
        // The owner matches all three captures, so all are eligible and only a failure can stop
        // the drain.
        h.observer->setOwner(QStringLiteral("user-1"));
        h.transport->enqueue(CaptureDelivery::delivered());
        // The second attempt fails, so the drain stops there and the third capture is never
        // attempted.
        h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("HTTP 503")));

        h.start();
        QTRY_VERIFY(h.transport->attemptCount() == 2 && h.idle());

        QCOMPARE(attemptedIds(*h.transport), (QList<QUuid>{first.id, second.id}));
        for (const auto &attempt : h.transport->attempts())
            QVERIFY(!attempt.interactive);
        QCOMPARE(flushLines(logs), QStringList{QStringLiteral("flush start (launch)")});
        auto secondAfter = second;
        // A failed attempt raises the capture's attempts count, and that count is saved in the
        // file.
        secondAfter.attempts = 1;
        const auto file = readQueueFile(h.path);
        QVERIFY(file);
        QCOMPARE(file->entries, (std::vector<PendingCapture>{secondAfter, third}));
        // The delivery drops the count from 3 to 2; the transient failure leaves the counts as
        // they were.
        QCOMPARE(h.observer->reported(), (QList<State>{{3, 0}, {2, 0}}));
        QCOMPARE(h.snapshot().consecutiveFailures, 1);
    }

    // The outcome summary, for the first send of a lone capture and for a drain step alike.
    void outcome_isAppliedAsTheSummarySays_data()
    {
        QTest::addColumn<bool>("interactive");
        QTest::addColumn<CaptureDelivery>("outcome");
        QTest::addColumn<std::optional<CaptureResult>>("answer");
        QTest::addColumn<bool>("stays");
        QTest::addColumn<bool>("deadLettered");
        QTest::addColumn<qint64>("attempts");
        QTest::addColumn<qint64>("failures");
        QTest::addColumn<bool>("paused");

        // A drain has no caller waiting for an answer, so every drain row expects none.
        const auto none = std::optional<CaptureResult>();
        const auto queued = std::optional<CaptureResult>(CaptureResult::queued());
        const QString refusal = QStringLiteral("Title too long");
        for (const bool interactive : {true, false}) {
            const char *mode = interactive ? "interactive" : "drain";
            QTest::addRow("%s: delivered", mode) << interactive << CaptureDelivery::delivered()
                                                 << (interactive ? std::optional(CaptureResult::delivered()) : none)
                                                 << false << false << qint64(0) << qint64(0) << false;
            // A rejection answered to the caller is not kept; only a rejection met while draining
            // goes to the dead letters.
            QTest::addRow("%s: rejected", mode)
                << interactive << CaptureDelivery::rejected(refusal)
                << (interactive ? std::optional(CaptureResult::rejected(refusal)) : none) << false << !interactive
                << qint64(0) << qint64(0) << false;
            // A rate limit counts one attempt and pauses the queue but adds no failure in a row.
            QTest::addRow("%s: rate-limited", mode)
                << interactive << CaptureDelivery::rateLimited(30.0) << (interactive ? queued : none) << true << false
                << qint64(1) << qint64(0) << true;
            // Transient and unauthorized answers both keep the capture and count one attempt and
            // one failure in a row.
            QTest::addRow("%s: transient", mode)
                << interactive << CaptureDelivery::transient(QStringLiteral("HTTP 503"))
                << (interactive ? queued : none) << true << false << qint64(1) << qint64(1) << false;
            QTest::addRow("%s: unauthorized", mode)
                << interactive << CaptureDelivery::unauthorized() << (interactive ? queued : none) << true << false
                << qint64(1) << qint64(1) << false;
        }
    }
    void outcome_isAppliedAsTheSummarySays()
    {
        QFETCH(bool, interactive);
        QFETCH(CaptureDelivery, outcome);
        QFETCH(std::optional<CaptureResult>, answer);
        QFETCH(bool, stays);
        QFETCH(bool, deadLettered);
        QFETCH(qint64, attempts);
        QFETCH(qint64, failures);
        QFETCH(bool, paused);

        LogCapture logs;
        // With a 10 s backoff and the real clock, no retry can start while the test runs.
        Harness h;  // backoff of 10 s: no wake-up during the test
        h.transport->enqueue(outcome);
        const auto seeded = makeCapture(QStringLiteral("Buy milk"));
        // The drain rows seed the capture so the launch drain sends it; the interactive rows
        // capture into an empty queue.
        if (!interactive)
            h.seed({seeded});
        h.start();
        if (interactive)
            QCOMPARE(std::optional(h.capture(QStringLiteral("Buy milk"))), answer);
        QTRY_VERIFY(h.transport->attemptCount() == 1 && h.idle());

        const auto attempt = h.transport->attempts().constFirst();
        QCOMPARE(attempt.interactive, interactive);
        const auto s = h.snapshot();
        QCOMPARE(s.entries.size(), stays ? 1u : 0u);
        QCOMPARE(s.deadLetters.size(), deadLettered ? 1u : 0u);
        if (stays)
            QCOMPARE(s.entries.front().attempts, attempts);
        QCOMPARE(s.consecutiveFailures, failures);
        QCOMPARE(s.isPaused, paused);
        // No caller is left waiting once the single attempt has settled.
        QCOMPARE(s.waiters, 0);
        // The file holds what memory holds.
        const auto file = readQueueFile(h.path);
        QVERIFY(file);
        QCOMPARE(file->entries, s.entries);
        QCOMPARE(file->deadLetters, s.deadLetters);
        const QStringList faults = logs.messages(QtCriticalMsg, kQueueCategory);
        if (deadLettered)
            QCOMPARE(faults,
                     QStringList{QStringLiteral("capture permanently rejected, dead-lettered: Title too long")});
        else
            QVERIFY(faults.isEmpty());
        // The last report must carry the same counts as the snapshot.
        QCOMPARE(h.observer->reported().constLast(), (State{qint64(s.entries.size()), qint64(s.deadLetters.size())}));
    }

    void interactiveDeadline_answersQueuedAndTheLateOutcomeStillSettles_data()
    {
        QTest::addColumn<CaptureDelivery>("late");
        QTest::addColumn<bool>("deadLettered");
        QTest::newRow("accepted after the deadline") << CaptureDelivery::delivered() << false;
        QTest::newRow("rejected after the deadline") << CaptureDelivery::rejected(QStringLiteral("Nope")) << true;
    }
    void interactiveDeadline_answersQueuedAndTheLateOutcomeStillSettles()
    {
        QFETCH(CaptureDelivery, late);
        QFETCH(bool, deadLettered);
        LogCapture logs;
        Harness h;
        // A gated answer stays out until the test completes the gate, so the send outlives the
        // interactive deadline.
        auto gate = h.transport->enqueueGated(late);
        h.start();

        const auto started = BootClock::now();
        // The real clock is used here, so the capture takes at least the 300 ms deadline before it
        // answers queued.
        QCOMPARE(h.capture(QStringLiteral("Slow server")), CaptureResult::queued());
        QVERIFY(BootClock::now() - started >= h.options.interactiveDeadline);
        QCOMPARE(h.transport->answeredCount(), 0);  // the answer did not wait for the server
        // The send is still counted as in flight after the caller has been answered.
        QCOMPARE(h.snapshot().inFlight, 1);

        // Completing the gate lets the late answer through, and it must still remove or
        // dead-letter the capture.
        gate.complete(true);
        QTRY_VERIFY(h.idle() && h.transport->answeredCount() == 1);
        const auto s = h.snapshot();
        QVERIFY(s.entries.empty());
        QCOMPARE(s.deadLetters.size(), deadLettered ? 1u : 0u);
        QCOMPARE(h.observer->reported().constLast(), (State{0, deadLettered ? 1 : 0}));
        QCOMPARE(logs.messages(QtCriticalMsg, kQueueCategory).size(), deadLettered ? 1 : 0);
    }

    void captureBehindAnInFlightCapture_isQueuedAndSentAfterIt()
    {
        LogCapture logs;
        // A 10 s deadline keeps the first capture waiting on its gate for the whole check.
        Harness h(10.0, 10s);
        auto gate = h.transport->enqueueGated(CaptureDelivery::delivered());
        h.start();

        // Kept as a handle, not awaited, so the first send stays out while the second capture is
        // made.
        auto first = h.queue->capture(QStringLiteral("first"), std::nullopt);
        QTRY_COMPARE(h.transport->attemptCount(), 1);
        // With a send in flight the second capture goes into the backlog and is answered queued
        // without waiting.
        QCOMPARE(h.capture(QStringLiteral("second")), CaptureResult::queued());
        QTRY_VERIFY(!h.snapshot().isFlushing);
        // The drain started by that capture reached the capture already in flight and stopped
        // without sending anything.
        QCOMPARE(h.transport->attemptCount(), 1);  // the drain stopped at the capture in flight
        QCOMPARE(flushLines(logs), QStringList{QStringLiteral("flush start (capture-with-backlog)")});

        gate.complete(true);
        QCOMPARE(answered(awaitTask(std::move(first))), CaptureResult::delivered());
        QTRY_VERIFY(h.transport->attemptCount() == 2 && h.idle());
        const auto attempts = h.transport->attempts();
        QCOMPARE(attempts[1].capture.title, QStringLiteral("second"));
        QVERIFY(!attempts[1].interactive);
        // Settling the first send starts a follow-up flush that sends the queued second capture as
        // a drain attempt.
        QVERIFY(flushLines(logs).contains(QStringLiteral("flush start (settle-followup)")));
        QVERIFY(h.snapshot().entries.empty());
        // Start {0,0}, first appended {1,0}, second appended {2,0}, first delivered {1,0}, second
        // delivered {0,0}.
        QCOMPARE(h.observer->reported(), (QList<State>{{0, 0}, {1, 0}, {2, 0}, {1, 0}, {0, 0}}));
    }

    void flushesDuringADrain_leadToExactlyOneRerun()
    {
        LogCapture logs;
        Harness h;
        h.seed({makeCapture(QStringLiteral("held"))});
        auto gate = h.transport->enqueueGated(CaptureDelivery::delivered());
        h.start();
        QTRY_COMPARE(h.transport->attemptCount(), 1);
        // Five flush requests during one held drain must fold into a single rerun.
        for (int i = 0; i < 5; ++i)
            QVERIFY(awaitTask(h.queue->flush(QStringLiteral("manual"))));
        gate.complete(true);
        QTRY_VERIFY(h.idle() && h.transport->answeredCount() == 1);
        QTRY_COMPARE(flushLines(logs), (QStringList{QStringLiteral("flush start (launch)"),
                                                    QStringLiteral("flush start (coalesced-rerun)")}));
        // The short wait gives any extra rerun time to start before the line count is checked
        // again.
        QTest::qWait(20);
        QCOMPARE(flushLines(logs).size(), 2);
    }

    void drain_sendsOnlyCapturesOfNobodyOrTheSignedInUser_data()
    {
        QTest::addColumn<std::optional<QString>>("signedIn");
        QTest::addColumn<QStringList>("sent");
        // A capture with no owner is sent to anyone; an owned one only while its owner is signed
        // in, and the order stays the file order.
        QTest::newRow("nobody signed in") << std::optional<QString>() << QStringList{QStringLiteral("nobody's")};
        QTest::newRow("user a") << std::optional<QString>(QStringLiteral("a"))
                                << QStringList{QStringLiteral("a1"), QStringLiteral("nobody's"), QStringLiteral("a2")};
        QTest::newRow("user b") << std::optional<QString>(QStringLiteral("b"))
                                << QStringList{QStringLiteral("nobody's"), QStringLiteral("b1")};
    }
    void drain_sendsOnlyCapturesOfNobodyOrTheSignedInUser()
    {
        QFETCH(std::optional<QString>, signedIn);
        QFETCH(QStringList, sent);
        Harness h;
        h.seed({makeCapture(QStringLiteral("a1"), QStringLiteral("a")), makeCapture(QStringLiteral("nobody's")),
                makeCapture(QStringLiteral("b1"), QStringLiteral("b")),
                makeCapture(QStringLiteral("a2"), QStringLiteral("a"))});
        h.observer->setOwner(signedIn);
        h.start();
        QTRY_VERIFY(h.transport->attemptCount() == sent.size() && h.idle());
        QStringList titles;
        for (const auto &attempt : h.transport->attempts())
            titles.append(attempt.capture.title);
        QCOMPARE(titles, sent);
        // Captures of other users are left in place, not dropped.
        QCOMPARE(h.snapshot().entries.size(), size_t(4 - sent.size()));  // the others wait where they are
    }

    void backoffDelay_doublesFromTheBaseUpToTheCap_data()
    {
        QTest::addColumn<qint64>("failures");
        QTest::addColumn<double>("baseDelay");
        // Base 5: 0 and 1 failures both give 5 s, each further failure doubles, 7 failures would
        // give 320 s and are capped at 300 s.
        const QList<QPair<qint64, double>> table{{0, 5},  {1, 5},   {2, 10},  {3, 20},  {4, 40},
                                                 {5, 80}, {6, 160}, {7, 300}, {8, 300}, {40, 300}};
        for (const auto &[failures, base] : table)
            QTest::addRow("%lld failures", static_cast<long long>(failures)) << failures << base;
    }
    void backoffDelay_doublesFromTheBaseUpToTheCap()
    {
        QFETCH(qint64, failures);
        QFETCH(double, baseDelay);
        // The third argument is the jitter factor; 1.0 gives the table value.
        QCOMPARE(CaptureQueue::backoffDelaySeconds(5.0, failures, 1.0), baseDelay);
        // The cap applies before the jitter.
        QCOMPARE(CaptureQueue::backoffDelaySeconds(5.0, failures, 0.8), baseDelay * 0.8);
        QCOMPARE(CaptureQueue::backoffDelaySeconds(5.0, failures, 1.2), baseDelay * 1.2);
    }

    void systemJitter_staysWithinItsClosedRange()
    {
        double lowest = 2, highest = 0;
        // 20000 draws check the closed 0.8 to 1.2 range and that both ends are nearly reached.
        for (int i = 0; i < 20000; ++i) {
            const double f = CaptureQueue::systemJitter();
            QVERIFY2(f >= 0.8 && f <= 1.2, qPrintable(QString::number(f)));
            lowest = std::min(lowest, f);
            highest = std::max(highest, f);
        }
        // Values below 0.81 and above 1.19 must each appear at least once, so the factor spreads
        // over the whole range.
        QVERIFY(lowest < 0.81 && highest > 1.19);
    }

    // Each failure in a row doubles the wait before the next wake-up sends again.
    void failuresInARow_wakeAfterGrowingDelays()
    {
        LogCapture logs;
        Harness h(5.0);  // the application's base, no jitter
        h.useManualClock();
        h.seed({makeCapture(QStringLiteral("flaky"))});
        // Four transient failures; the fifth attempt gets the transport's default, which the final
        // checks show is a delivery.
        for (int i = 0; i < 4; ++i)
            h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("HTTP 503")));
        h.start();

        for (int i = 0; i < 4; ++i) {
            QTRY_COMPARE(h.transport->answeredCount(), i + 1);
            // Failure i+1 arms 5 << i seconds: 5, 10, 20 and 40 s.
            const auto expected = std::chrono::seconds(5 << i);  // 5, 10, 20, 40 s
            QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(expected));
            // One millisecond short of the wake-up, the wake-up must still be armed with 1 ms left
            // and no new attempt made.
            h.clock->advance(expected - 1ms);  // not yet
            QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(1ms));
            QCOMPARE(h.transport->attemptCount(), i + 1);
            // The last millisecond fires the wake-up, which starts a backoff flush and the next
            // attempt.
            h.clock->advance(1ms);
        }
        QTRY_VERIFY(h.transport->answeredCount() == 5 && h.idle());
        QCOMPARE(flushLines(logs).count(QStringLiteral("flush start (backoff)")), 4);
        const auto s = h.snapshot();
        QVERIFY(s.entries.empty());
        QCOMPARE(s.consecutiveFailures, 0);  // a delivery resets it
    }

    void rateLimit_pausesForTheServersDelayOrABackoff_data()
    {
        QTest::addColumn<int>("failuresBefore");
        QTest::addColumn<std::optional<double>>("retryAfter");
        QTest::addColumn<int>("pauseSeconds");
        QTest::newRow("server asks for 120 s") << 0 << std::optional<double>(120.0) << 120;
        QTest::newRow("no delay, three failures counted") << 3 << std::optional<double>() << 20;  // 5 s x 4
        // A Retry-After of 0 ends the pause at once, so no pause is set and the wake-up comes
        // after the 5 s backoff for zero failures.
        QTest::newRow("delay of 0: over at once, wake after a backoff") << 0 << std::optional<double>(0.0) << 5;
    }
    void rateLimit_pausesForTheServersDelayOrABackoff()
    {
        QFETCH(int, failuresBefore);
        QFETCH(std::optional<double>, retryAfter);
        QFETCH(int, pauseSeconds);
        LogCapture logs;
        Harness h(5.0);
        h.useManualClock();
        h.seed({makeCapture(QStringLiteral("limited"))});
        for (int i = 0; i < failuresBefore; ++i)
            h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("HTTP 503")));
        h.transport->enqueue(CaptureDelivery::rateLimited(retryAfter));
        h.start();
        // The rate-limited answer comes right after the transient failures, so its index equals
        // their count.
        const int limited = failuresBefore;  // index of the rate-limited attempt
        for (int i = 0; i < limited; ++i) {
            QTRY_COMPARE(h.transport->answeredCount(), i + 1);
            // Each transient failure arms a backoff wake-up, and advancing by it sends the next
            // attempt.
            h.clock->advance(h.armedWakeIn());
        }
        QTRY_COMPARE(h.transport->answeredCount(), limited + 1);
        const std::chrono::nanoseconds pause = std::chrono::seconds(pauseSeconds);
        QCOMPARE(h.armedWakeIn(), pause);
        // Only a delay of 0 leaves the queue unpaused.
        const bool paused = retryAfter != std::optional<double>(0.0);
        QCOMPARE(h.snapshot().isPaused, paused);

        h.clock->advance(pause - 1ms);
        if (paused) {  // a flush before the end of the pause sends nothing
            // A manual flush inside the pause stops at once: no send, and the wake-up still 1 ms
            // away.
            QVERIFY(awaitTask(h.queue->flush(QStringLiteral("manual"))));
            QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(1ms));
            QCOMPARE(h.transport->attemptCount(), limited + 1);
        }

        h.clock->advance(1ms);
        QTRY_VERIFY(h.transport->answeredCount() == limited + 2 && h.idle());
        // The end of the pause starts its own flush, and the capture is sent and delivered.
        QVERIFY(flushLines(logs).contains(QStringLiteral("flush start (rate-limit-expired)")));
        QCOMPARE(h.snapshot().entries.size(), 0u);
    }

    void flushDuringAPause_stopsAtOnceAndRearmsTheWake()
    {
        LogCapture logs;
        Harness h;
        h.seed({makeCapture(QStringLiteral("limited"))});
        // A 30 s rate limit pauses the queue well beyond the end of the test under the real clock.
        h.transport->enqueue(CaptureDelivery::rateLimited(30.0));
        h.start();
        QTRY_VERIFY(h.transport->answeredCount() == 1 && h.idle());
        const auto before = h.snapshot();
        QVERIFY(before.isPaused);

        // A sign-in asks for a flush, which stops on the pause.
        QVERIFY(awaitTask(h.queue->noteSignedIn()));
        QTRY_VERIFY(flushLines(logs).contains(QStringLiteral("flush start (signed-in)")) && h.idle());
        const auto after = h.snapshot();
        QCOMPARE(h.transport->attemptCount(), 1);
        QVERIFY(after.isPaused);  // a sign-in does not end a pause
        // Stopping on the pause arms the wake-up again, and that raises the wake generation by
        // one.
        QCOMPARE(after.wakeGeneration, before.wakeGeneration + 1);
    }

    void pathUpdates_flushOnlyWhenTheNetworkComesBack_data()
    {
        QTest::addColumn<QList<bool>>("reports");
        QTest::addColumn<bool>("waiting");
        QTest::addColumn<bool>("flushes");
        // Only a switch from false to true flushes, and only when captures wait; a first true or a
        // repeated value does not.
        QTest::newRow("false then true, captures waiting") << QList<bool>{false, true} << true << true;
        QTest::newRow("first report true") << QList<bool>{true} << true << false;
        QTest::newRow("true after true") << QList<bool>{true, true} << true << false;
        QTest::newRow("false then false") << QList<bool>{false, false} << true << false;
        QTest::newRow("false then true, empty queue") << QList<bool>{false, true} << false << false;
    }
    void pathUpdates_flushOnlyWhenTheNetworkComesBack()
    {
        QFETCH(QList<bool>, reports);
        QFETCH(bool, waiting);
        QFETCH(bool, flushes);
        LogCapture logs;
        Harness h;
        if (waiting) {
            // One capture of nobody and one of user x; the restore message counts both, though
            // only the first may be sent.
            h.seed({makeCapture(QStringLiteral("one")), makeCapture(QStringLiteral("other's"), QStringLiteral("x"))});
            // The launch drain fails once, so one failure in a row is counted before the reports
            // arrive.
            h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("offline")));
        }
        // The next attempt hangs on this gate; in the empty-queue row it is never used and the
        // destructor opens it.
        auto gate = h.transport->enqueueGated(CaptureDelivery::delivered());
        h.start();
        QTRY_VERIFY(h.idle());
        const qsizetype attemptsBefore = h.transport->attemptCount();
        QCOMPARE(h.snapshot().consecutiveFailures, waiting ? 1 : 0);

        for (const bool report : reports)
            h.connectivity->publish(report);
        // The recorded path state follows the last report.
        QTRY_COMPARE(h.snapshot().pathWasSatisfied, std::optional<bool>(reports.constLast()));
        // Time for a flush to start if a report were wrongly taken for a restore.
        QTest::qWait(20);

        const QStringList debug = logs.messages(QtDebugMsg, kQueueCategory);
        if (flushes) {
            QVERIFY(debug.contains(QStringLiteral("network restored, flushing 2 pending")));
            QVERIFY(debug.contains(QStringLiteral("flush start (path-satisfied)")));
            QTRY_COMPARE(h.transport->attemptCount(), attemptsBefore + 1);
            // The count of failures in a row is reset when the network returns, before the held
            // attempt answers.
            QCOMPARE(h.snapshot().consecutiveFailures, qint64(0));  // reset before the new attempt answers
            gate.complete(true);
            QTRY_VERIFY(h.idle() && h.transport->answeredCount() == attemptsBefore + 1);
        } else {
            QVERIFY(!debug.join(u'\n').contains(QLatin1String("network restored")));
            QVERIFY(!debug.contains(QStringLiteral("flush start (path-satisfied)")));
            QCOMPARE(h.transport->attemptCount(), attemptsBefore);
        }
    }

    void replacedWakeUp_isCancelledAndItsEarlyCallDiscarded()
    {
        LogCapture logs;
        Harness h(5.0);  // first wake-up 5 s after the first failure, the next 10 s after the second
        h.useManualClock();
        h.seed({makeCapture(QStringLiteral("retry me"))});
        h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("one")));
        h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("two")));
        h.start();
        QTRY_COMPARE(h.transport->answeredCount(), 1);
        // After one failure the wake-up lies 5 s ahead.
        QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(5s));
        const auto firstWake = h.snapshot().wakeGeneration;

        // A flush before that wake-up: the second failure replaces it.
        QVERIFY(awaitTask(h.queue->flush(QStringLiteral("manual"))));
        QTRY_VERIFY(h.transport->answeredCount() == 2 && h.idle());
        // It ended early (cancelled) without the clock moving, and changed nothing.
        QTRY_COMPARE(h.snapshot().discardedWakeCalls, 1);
        QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(10s));
        const auto s = h.snapshot();
        // Arming the newer wake-up raised the generation once.
        QCOMPARE(s.wakeGeneration, firstWake + 1);
        QCOMPARE(h.transport->attemptCount(), 2);
        QVERIFY(!flushLines(logs).contains(QStringLiteral("flush start (backoff)")));

        // The newer wake-up still comes and sends.
        h.clock->advance(10s);
        QTRY_VERIFY(h.transport->answeredCount() == 3 && h.idle());
        QCOMPARE(flushLines(logs).count(QStringLiteral("flush start (backoff)")), 1);
    }

    void failedSave_answersCouldNotSaveAndKeepsEverythingAsItWas_data()
    {
        QTest::addColumn<bool>("diskFull");
        QTest::newRow("disk full (file size limit)") << true;
        QTest::newRow("folder cannot be made (a file in its place)") << false;
    }
    void failedSave_answersCouldNotSaveAndKeepsEverythingAsItWas()
    {
        QFETCH(bool, diskFull);
        LogCapture logs;
        Harness h;
        const auto earlier = makeCapture(QStringLiteral("someone else's"), QStringLiteral("x"));
        if (diskFull) {
            h.seed({earlier});
        } else {
            QFile blocker(h.dir.filePath(QStringLiteral("blocker")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            // The folder case puts the path under a plain file, so making the folder and saving
            // both fail.
            h.path = h.dir.filePath(QStringLiteral("blocker/Tessaloom/pending-captures.json"));
        }
        h.start();
        // In the disk-full row the seeded capture belongs to user x, so nobody signed in leaves it
        // unsent.
        QTRY_VERIFY(h.idle());
        QByteArray fileBefore;
        if (diskFull) {
            QFile file(h.path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            fileBefore = file.readAll();
        }

        rlimit previousLimit{};
        auto previousSignal = SIG_DFL;
        if (diskFull) {
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
            // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignoring
            // it makes the write fail with an error instead.
            previousSignal = std::signal(SIGXFSZ, SIG_IGN);
            rlimit tight = previousLimit;
            // The limit equals the current file size, so a save holding one more capture cannot be
            // written.
            tight.rlim_cur = static_cast<rlim_t>(fileBefore.size());
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        }
        const auto result = h.capture(QStringLiteral("lost?"));
        if (diskFull) {
            ::setrlimit(RLIMIT_FSIZE, &previousLimit);
            std::signal(SIGXFSZ, previousSignal);
        }

        // A failed save answers rejected with this message, and nothing is sent.
        QCOMPARE(result,
                 CaptureResult::rejected(QStringLiteral("Couldn't save that. Check disk space and try again.")));
        const auto s = h.snapshot();
        QCOMPARE(s.entries, diskFull ? std::vector<PendingCapture>{earlier} : std::vector<PendingCapture>{});
        QCOMPARE(h.transport->attemptCount(), 0);
        const qint64 pending = diskFull ? 1 : 0;
        // The start report and one more with the same counts; the failed capture's count never
        // shows.
        QCOMPARE(h.observer->reported(), (QList<State>{{pending, 0}, {pending, 0}}));  // rollback reported
        if (diskFull) {
            QFile file(h.path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The file bytes are exactly what they were before the failed save.
            QCOMPARE(file.readAll(), fileBefore);
        } else {
            QVERIFY(!QFile::exists(h.path));
        }
        QCOMPARE(logs.messages(QtCriticalMsg, kQueueCategory).size(), 1);  // the save's fault line
    }

    // The file is written from pieces kept with each capture: after every kind of change it must
    // hold exactly what encoding the lists in memory anew gives, a failed save included.
    void theFile_holdsTheListsAfterEveryKindOfChange()
    {
        Harness h;  // backoff of 10 s: no wake-up during the test
        // The file's bytes must equal a fresh encoding of the snapshot's two lists.
        const auto fileMatchesMemory = [&h] {
            const auto s = h.snapshot();
            QFile file(h.path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), tessaloom::capture::encodeQueueFile(s.entries, s.deadLetters).value());
        };
        const auto a = makeCapture(QStringLiteral("delivered"));
        const auto b = makeCapture(QStringLiteral("refused \"for good\""));
        const auto c = makeCapture(QStringLiteral("retried"));
        h.seed({a, b, c});
        h.transport->enqueue(CaptureDelivery::delivered());
        h.transport->enqueue(CaptureDelivery::rejected(QStringLiteral("Too long")));
        // a is delivered and removed, b is rejected during the drain and dead-lettered, c fails
        // and waits with one attempt.
        h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("HTTP 503")));
        h.start();
        QTRY_VERIFY(h.transport->attemptCount() == 3 && h.idle());
        fileMatchesMemory();  // a removed, b dead-lettered, c's attempts up

        h.transport->enqueue(CaptureDelivery::transient(QStringLiteral("HTTP 502")));
        // The new capture is appended behind c; the drain it starts sends c, whose 502 stops the
        // drain there.
        QCOMPARE(h.capture(QStringLiteral("behind c")), CaptureResult::queued());  // appended, then c sent again
        QTRY_VERIFY(h.transport->attemptCount() == 4 && h.idle());
        fileMatchesMemory();

        // A save that fails: the capture is taken back, and the next save writes the lists.
        rlimit previousLimit{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
        const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = previousLimit;
        // As in the disk-full test, the limit equals the file size, so any growing save fails.
        tight.rlim_cur = static_cast<rlim_t>(QFileInfo(h.path).size());
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        const auto refused = h.capture(QStringLiteral("not saved"));
        ::setrlimit(RLIMIT_FSIZE, &previousLimit);
        std::signal(SIGXFSZ, previousSignal);
        QCOMPARE(refused.kind, CaptureResult::Kind::Rejected);
        // The refused capture was taken back, so memory and file still match.
        fileMatchesMemory();

        h.transport->enqueue(CaptureDelivery::delivered());
        // c takes the queued delivery; the default then answers "behind c" unauthorized, which
        // stops the drain.
        h.transport->setDefault(CaptureDelivery::unauthorized());
        QCOMPARE(h.capture(QStringLiteral("saved after the failure")), CaptureResult::queued());
        // Attempt 5 is c delivered, attempt 6 is "behind c" refused; the newest capture is never
        // attempted.
        QTRY_VERIFY(h.transport->attemptCount() == 6 && h.idle());  // c delivered, "behind c" not let in
        fileMatchesMemory();
        const auto s = h.snapshot();
        QCOMPARE(s.entries.size(), 2u);
        QCOMPARE(s.entries[0].title, QStringLiteral("behind c"));
        QCOMPARE(s.entries[0].attempts, 1);
        QCOMPARE(s.entries[1].title, QStringLiteral("saved after the failure"));
        QCOMPARE(s.deadLetters, std::vector<PendingCapture>{b});
    }

    void capture_answersOnTheCallersThread()
    {
        Harness h;
        h.start();
        CaptureResult result;
        // The coroutine must resume on the test thread although the transport ran the attempt on
        // another one.
        QCOMPARE(answered(awaitTask(captureAndReportThread(h.queue, &result))), QThread::currentThread());
        QCOMPARE(result, CaptureResult::delivered());
        QCOMPARE(h.transport->attemptCount(), 1);
        QVERIFY(h.transport->attempts().constFirst().thread != QThread::currentThread());
    }

    void destroyingTheQueue_whileTasksWait_isQuiet()
    {
        Harness h(5.0);
        h.useManualClock();
        // Every attempt fails, so the capture stays and a 5 s wake-up is armed.
        h.transport->setDefault(CaptureDelivery::transient(QStringLiteral("down")));
        h.start();
        QCOMPARE(h.capture(QStringLiteral("pending")), CaptureResult::queued());
        QTRY_COMPARE(h.transport->answeredCount(), 1);
        QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(5s));
        std::weak_ptr<CaptureQueue> weak = h.queue;
        // Dropping the harness's pointer must destroy the queue while its wake-up sleeps and its
        // connectivity task waits.
        h.queue.reset();  // a wake-up is armed and the connectivity task waits
        QVERIFY(weak.expired());
        QTRY_COMPARE(h.clock->sleeperCount(), 0);  // the wake-up was called off with its queue
        // Neither an hour of clock time nor a new connectivity report may start a send once the
        // queue is gone.
        h.clock->advance(1h);
        h.connectivity->publish(false);
        QCOMPARE(h.transport->attemptCount(), 1);
        const auto file = readQueueFile(h.path);
        QVERIFY(file && file->entries.size() == 1);  // still on disk for the next launch
    }

    // The queue goes away while its send is still out: the answer comes back to the queue's
    // thread after the queue is gone, is dropped, and the capture waits in the file.
    void destroyingTheQueue_whileItsSendIsOut_dropsTheLateAnswer_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::newRow("scripted transport") << false;
        QTest::newRow("HTTP session") << true;
    }
    void destroyingTheQueue_whileItsSendIsOut_dropsTheLateAnswer()
    {
        QFETCH(bool, overHttp);
        TestHttpServer server;
        // The semaphore starts with no permits, so the handler blocks until the test releases one.
        auto release = std::make_shared<QSemaphore>();
        server.setHandler("POST", "/api/tasks", [release](const RecordedRequest &) {
            release->tryAcquire(1, 20000);
            return ScriptedResponse::withStatus(201);
        });
        Harness h;
        h.otherGates.push_back([release] { release->release(); });
        h.useManualClock();
        // Only one gate applies per row: the scripted gate without HTTP, the semaphore with it.
        auto gate = h.transport->enqueueGated(CaptureDelivery::delivered());
        std::shared_ptr<tessaloom::capture::CaptureTransport> inner = h.transport;
        if (overHttp)
            inner = liveTransport(server);
        auto counting = std::make_shared<CountingTransport>(inner);
        h.live = counting;
        h.start();

        auto result = std::make_shared<std::optional<CaptureResult>>();
        captureInBackground(h.queue, QStringLiteral("late"), result);
        if (overHttp)
            QTRY_COMPARE(server.requestCount(), 1);
        else
            QTRY_COMPARE(h.transport->attemptCount(), 1);
        // Moving the clock past the deadline answers the caller queued while the send is still
        // out.
        h.clock->advance(h.options.interactiveDeadline);
        QTRY_VERIFY(result->has_value());
        QCOMPARE(**result, CaptureResult::queued());

        std::weak_ptr<CaptureQueue> weak = h.queue;
        h.queue.reset();
        QTRY_VERIFY(weak.expired());
        // Both holds are opened after the queue is gone; the late answer must come back and change
        // nothing.
        gate.complete(true);
        release->release();
        // The count proves the inner transport answered, and the unchanged file proves the answer
        // was dropped.
        QTRY_COMPARE(counting->answered.load(), 1);  // back on the thread of a queue that is gone
        QCOMPARE(h.clock->sleeperCount(), 0);
        const auto file = readQueueFile(h.path);
        QVERIFY(file);
        // The capture was not removed, so it waits in the file for the next launch.
        QCOMPARE(file->entries.size(), 1u);
    }

    // A transport must never throw; if one does, the send still settles as a failure to retry,
    // and it no longer blocks the captures behind it.
    void attemptThatThrows_settlesAsAFailureAndLaterDrainsGoOn_data()
    {
        QTest::addColumn<bool>("interactive");
        QTest::newRow("send of a capture into an empty queue") << true;
        QTest::newRow("drain") << false;
    }
    void attemptThatThrows_settlesAsAFailureAndLaterDrainsGoOn()
    {
        QFETCH(bool, interactive);
        Harness h(5.0);
        h.useManualClock();
        if (!interactive)
            h.seed({makeCapture(QStringLiteral("throws"))});
        // The next attempt throws instead of answering.
        h.transport->enqueueThrow();
        h.start();
        if (interactive) {
            auto result = std::make_shared<std::optional<CaptureResult>>();
            captureInBackground(h.queue, QStringLiteral("throws"), result);
            QTRY_VERIFY(result->has_value());
            QCOMPARE(**result, CaptureResult::queued());
        }
        QTRY_COMPARE(h.transport->answeredCount(), 1);
        // The throw is handled like one transient failure: a 5 s backoff is armed.
        QCOMPARE(h.armedWakeIn(), std::chrono::nanoseconds(5s));
        auto s = h.snapshot();
        QCOMPARE(s.inFlight, 0);
        QCOMPARE(s.consecutiveFailures, 1);
        QCOMPARE(s.entries.size(), 1u);
        QCOMPARE(s.entries.front().attempts, 1);

        // A later capture goes through the backlog, and both are delivered.
        QCOMPARE(h.capture(QStringLiteral("next")), CaptureResult::queued());
        // Three answers: the throw, then the two deliveries.
        QTRY_VERIFY(h.transport->answeredCount() == 3 && h.idle());
        QVERIFY(h.snapshot().entries.empty());
    }
};

// A QCoreApplication suffices since no widgets are used; the moc include is needed because the
// Q_OBJECT class sits in this source file.
QTEST_GUILESS_MAIN(TestCaptureQueue)
#include "tst_capturequeue.moc"
