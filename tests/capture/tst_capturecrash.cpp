// Kills a capturing process at random moments and restarts it: nothing it answered "delivered" or
// "queued" may be lost, no capture may become two tasks, and the queue file must stay readable.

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

    ScriptedResponse handle(const RecordedRequest &request)
    {
        QMutexLocker lock(&mutex);
        ScriptedResponse response = ScriptedResponse::withStatus(201);
        response.delay = std::chrono::milliseconds(random.bounded(25));
        if (random.bounded(10) == 0) {  // now and then a server error, retried by the queue
            response.status = 503;
            return response;
        }
        const QByteArray key = request.header("Idempotency-Key");
        if (!titleByKey.contains(key)) {
            const QString title = QJsonDocument::fromJson(request.body).object().value(QLatin1String("title")).toString();
            titleByKey.insert(key, title);
            taskTitles.append(title);
        }
        return response;
    }
};

}  // namespace

class TestCaptureCrash final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedAtRandomMoments_losesNothingItAnswered()
    {
        TestHttpServer server;
        auto store = std::make_shared<TaskStore>();
        server.setHandler("POST", "/api/tasks", [store](const RecordedRequest &request) { return store->handle(request); });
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
            QTest::qWait(int(random.bounded(80, 500)));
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
                QVERIFY2(decoded, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(decoded ? QString() : decoded.error())));
            }
        }
        QVERIFY2(answered.size() >= rounds, "the child hardly captured anything");

        // One last run that only sends what is still waiting.
        QProcess drain;
        drain.start(child, {server.baseUrl().toString(), queueFile, QStringLiteral("--drain")});
        QVERIFY(drain.waitForFinished(20000));
        QCOMPARE(drain.exitCode(), 0);
        QVERIFY(drain.readAllStandardOutput().contains("DRAINED"));

        QMutexLocker lock(&store->mutex);
        const QSet<QString> onServer(store->taskTitles.begin(), store->taskTitles.end());
        QCOMPARE(onServer.size(), store->taskTitles.size());  // no capture became two tasks
        for (const QString &title : answered)
            QVERIFY2(onServer.contains(title), qPrintable(title + QStringLiteral(" was answered but never reached the server")));
        qInfo("%lld captures answered over %d kills, %lld tasks on the server",
              static_cast<long long>(answered.size()), rounds, static_cast<long long>(store->taskTitles.size()));
    }
};

QTEST_GUILESS_MAIN(TestCaptureCrash)
#include "tst_capturecrash.moc"
