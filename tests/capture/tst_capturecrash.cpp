// Kills a capturing process at random moments and restarts it: nothing it answered "delivered" or
// "queued" may be lost, no capture may become two tasks, and the queue file must stay readable.
// Quitting and SIGTERM while captures are being sent end the process cleanly, and lose nothing.

#include "capture/QueueFile.h"
#include "common/TestHttpServer.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

using namespace std::chrono_literals;
using namespace tessaloom::testing;

namespace {

// The server side: tasks made from captures, deduplicated on the Idempotency-Key.
struct TaskStore {
    QMutex mutex;
    QHash<QByteArray, QString> titleByKey;
    QList<QString> taskTitles;  // one per task made
    QRandomGenerator random{20240611};
    bool faults = true;                   // now and then a server error, retried by the queue
    std::chrono::milliseconds delay{-1};  // negative: a random delay below 25 ms
    qsizetype posts = 0;

    ScriptedResponse handle(const RecordedRequest &request)
    {
        QMutexLocker lock(&mutex);
        ++posts;
        ScriptedResponse response = ScriptedResponse::withStatus(201);
        response.delay = delay.count() >= 0 ? delay : std::chrono::milliseconds(random.bounded(25));
        if (faults && random.bounded(10) == 0) {
            response.status = 503;
            return response;
        }
        const QByteArray key = request.header("Idempotency-Key");
        if (!titleByKey.contains(key)) {
            const QString title =
                QJsonDocument::fromJson(request.body).object().value(QLatin1String("title")).toString();
            titleByKey.insert(key, title);
            taskTitles.append(title);
        }
        return response;
    }
    qsizetype postCount()
    {
        QMutexLocker lock(&mutex);
        return posts;
    }
    QSet<QString> titles()
    {
        QMutexLocker lock(&mutex);
        return QSet<QString>(taskTitles.begin(), taskTitles.end());
    }
};

// Waits for `process` to end for as long as the server keeps receiving captures. A drain that
// works never goes longer without a request than its longest backoff plus one request's timeout,
// so only a stall fails, however many captures there are and however busy the machine is.
bool finishesWhileTheServerHearsFromIt(QProcess &process, TaskStore &store, std::chrono::seconds stall)
{
    using Clock = std::chrono::steady_clock;
    qsizetype heard = store.postCount();
    auto lastHeard = Clock::now();
    while (!process.waitForFinished(100)) {
        if (process.state() == QProcess::NotRunning)
            return true;
        if (const qsizetype now = store.postCount(); now != heard) {
            heard = now;
            lastHeard = Clock::now();
        } else if (Clock::now() - lastHeard > stall) {
            return false;
        }
    }
    return true;
}

bool sanitizerReported(const QByteArray &errors)
{
    return errors.contains("ERROR: AddressSanitizer") || errors.contains("runtime error:");
}

}  // namespace

class TestCaptureCrash final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedAtRandomMoments_losesNothingItAnswered()
    {
        TestHttpServer server;
        auto store = std::make_shared<TaskStore>();
        server.setHandler("POST", "/api/tasks",
                          [store](const RecordedRequest &request) { return store->handle(request); });
        QTemporaryDir dir;
        const QString queueFile = dir.filePath(QStringLiteral("Tessaloom/pending-captures.json"));
        const QString child = QStringLiteral(CAPTURE_CRASH_CHILD);
        QRandomGenerator random(7);

        QStringList answered;  // titles answered delivered or queued
        constexpr int rounds = 15;
        for (int round = 0; round < rounds; ++round) {
            QProcess process;
            process.setProcessChannelMode(QProcess::SeparateChannels);
            process.start(child, {server.baseUrl().toString(), queueFile, QStringLiteral("--submit"),
                                  QStringLiteral("r%1").arg(round)});
            QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
            // Every other round dies at any moment of its life, start-up included; the rest only once
            // they have answered a capture, so that a slow machine (or a sanitizer) still has captures
            // cut short mid-way.
            if (round % 2 == 1)
                QVERIFY2(process.waitForReadyRead(30000), "the child answered no capture");
            QTest::qWait(int(random.bounded(round % 2 == 1 ? 0 : 80, 500)));
            ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
            QVERIFY(process.waitForFinished(5000));
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);

            const auto lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
            for (const QString &line : lines) {
                const auto parts = line.split(u' ');
                QCOMPARE(parts.value(0), QStringLiteral("ANSWER"));
                QVERIFY2(parts.value(2) != QLatin1String("rejected"), qPrintable(line));
                answered.append(parts.value(1));
            }
            // Readable after every kill: the file is the old or the new version, never a mix.
            if (QFile::exists(queueFile)) {
                QFile file(queueFile);
                QVERIFY(file.open(QIODevice::ReadOnly));
                const auto decoded = tessaloom::capture::decodeQueueFile(file.readAll());
                QVERIFY2(
                    decoded,
                    qPrintable(QStringLiteral("round %1: %2").arg(round).arg(decoded ? QString() : decoded.error())));
            }
        }
        QVERIFY2(answered.size() >= rounds / 2, "the child hardly captured anything");

        // One last run that only sends what is still waiting.
        QProcess drain;
        drain.start(child, {server.baseUrl().toString(), queueFile, QStringLiteral("--drain")});
        QVERIFY2(drain.waitForStarted(5000), qPrintable(drain.errorString()));
        QVERIFY2(finishesWhileTheServerHearsFromIt(drain, *store, 30s), "the drain stalled");
        QCOMPARE(drain.exitCode(), 0);
        QVERIFY(drain.readAllStandardOutput().contains("DRAINED"));

        QMutexLocker lock(&store->mutex);
        const QSet<QString> onServer(store->taskTitles.begin(), store->taskTitles.end());
        QCOMPARE(onServer.size(), store->taskTitles.size());  // no capture became two tasks
        for (const QString &title : answered)
            QVERIFY2(onServer.contains(title),
                     qPrintable(title + QStringLiteral(" was answered but never reached the server")));
        qInfo("%lld captures answered over %d kills, %lld tasks on the server", static_cast<long long>(answered.size()),
              rounds, static_cast<long long>(store->taskTitles.size()));
    }

    void quitting_whileCapturesAreSentAndQueued_exitsZeroAndLosesNothing_data()
    {
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("Quit") << false;
        QTest::newRow("SIGTERM at logout") << true;
    }
    void quitting_whileCapturesAreSentAndQueued_exitsZeroAndLosesNothing()
    {
        QFETCH(bool, bySignal);
        TestHttpServer server;
        auto store = std::make_shared<TaskStore>();
        store->faults = false;
        store->delay = 150ms;  // a delivery is under way whenever the loop ends
        server.setHandler("POST", "/api/tasks",
                          [store](const RecordedRequest &request) { return store->handle(request); });
        QTemporaryDir dir;
        const QString queueFile = dir.filePath(QStringLiteral("Tessaloom/pending-captures.json"));
        std::vector<tessaloom::capture::PendingCapture> seeded;
        QSet<QString> titles;
        for (int i = 0; i < 50; ++i) {
            seeded.push_back(
                tessaloom::capture::PendingCapture::create(QStringLiteral("waiting-%1").arg(i), std::nullopt));
            titles.insert(seeded.back().title);
        }
        QVERIFY(tessaloom::capture::persistQueueFile(queueFile, seeded, {}));
        const QString child = QStringLiteral(CAPTURE_CRASH_CHILD);

        QProcess process;
        process.start(child, {server.baseUrl().toString(), queueFile, QStringLiteral("--serve")});
        QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(store->postCount() >= 2, 20000);  // one delivered, the next one under way
        if (bySignal)
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        else
            process.write("quit\n");
        QVERIFY(process.waitForFinished(30000));
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(!sanitizerReported(errors), errors.constData());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().contains("QUIT"));

        // Each capture is on the server or still in the file.
        QFile file(queueFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto decoded = tessaloom::capture::decodeQueueFile(file.readAll());
        QVERIFY(decoded);
        QSet<QString> kept = store->titles();
        QVERIFY(kept.size() < titles.size());  // it quit before sending everything
        for (const auto &entry : decoded.value().entries)
            kept.insert(entry.title);
        QCOMPARE(kept, titles);

        // The next start sends what was pending.
        {
            QMutexLocker lock(&store->mutex);
            store->delay = 0ms;
        }
        QProcess next;
        next.start(child, {server.baseUrl().toString(), queueFile, QStringLiteral("--drain")});
        QVERIFY2(next.waitForStarted(5000), qPrintable(next.errorString()));
        QVERIFY2(finishesWhileTheServerHearsFromIt(next, *store, 30s), "the drain stalled");
        QCOMPARE(next.exitCode(), 0);
        QVERIFY2(!sanitizerReported(next.readAllStandardError()), "sanitizer report on the next start");
        QCOMPARE(store->titles(), titles);
        QMutexLocker lock(&store->mutex);
        QCOMPARE(store->taskTitles.size(), titles.size());  // none twice
    }
};

QTEST_GUILESS_MAIN(TestCaptureCrash)
#include "tst_capturecrash.moc"
