// The capture pipeline end to end with the live identity client: the capture service, its queue
// and the live transport against the stand-in server, with tokens from a real sign-in.
#include "../common/AwaitTask.h"
#include "DevServerProcess.h"
#include "MemoryCredentialStore.h"

#include "capture/CaptureService.h"
#include "capture/LiveCaptureTransport.h"
#include "capture/TokenProvider.h"
#include "platform/identity/LiveIdentityClient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaloom;
using namespace std::chrono_literals;
using capture::CaptureQueue;
using capture::CaptureResult;
using capture::CaptureService;
using platform::IdentityClient;
using platform::LiveIdentityClient;
using tessaloom::testing::awaitTask;
using tessaloom::testing::DevServerProcess;
using tessaloom::testing::MemoryCredentialStore;
using tessaloom::testing::MemoryStoreState;

namespace {

// The address signed in with; signIn reads its code from the dev server with nextCode.
const QString kAda = QStringLiteral("ada@example.com");

}  // namespace

// Each test function gets a fresh dev server, temporary directory, identity client and capture
// service: init builds them and cleanup tears them down.
class TestCapturePipelineLive final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void capturesWhileSignedOut_areDeliveredOnceAfterSignIn_data();
    void capturesWhileSignedOut_areDeliveredOnceAfterSignIn();

private:
    // Returns nullopt when the task did not finish or answered with an error; otherwise it returns
    // the capture result.
    std::optional<CaptureResult> submit(const QString &title);
    bool signIn(const QString &email);
    // The tasks the dev server has accepted, read from its _dev/tasks endpoint as a JSON array.
    QJsonArray serverTasks() { return m_server->request("GET", QStringLiteral("_dev/tasks")).json().toArray(); }

    // Owned by the test and deleted in cleanup; m_server also has this object as its Qt parent.
    QTemporaryDir *m_dir = nullptr;
    DevServerProcess *m_server = nullptr;
    std::unique_ptr<LiveIdentityClient> m_identity;
    std::unique_ptr<CaptureService> m_service;
};

void TestCapturePipelineLive::initTestCase()
{
    // Without a dev server program, the whole test case is skipped.
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
    QStandardPaths::setTestModeEnabled(true);
}

void TestCapturePipelineLive::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    // Each test function starts a new dev server, so no tasks or faults carry over between rows.
    m_server = new DevServerProcess(this);
    QVERIFY(m_server->start());

    LiveIdentityClient::Config config;
    config.serviceUrl = m_server->baseUrl().toString();
    config.publishableKey = DevServerProcess::publishableKey();
    // The in-memory store starts in Works mode with no data, so the client loads with nobody
    // signed in.
    config.store = std::make_unique<MemoryCredentialStore>(std::make_shared<MemoryStoreState>());
    m_identity = std::make_unique<LiveIdentityClient>(std::move(config));
    // Must be set before the service starts, because the transport fetches tokens through the
    // shared client.
    IdentityClient::setShared(m_identity.get());
    QTRY_VERIFY(m_identity->isLoaded());

    // The application's own token provider, through the shared client.
    auto transport = std::make_shared<capture::LiveCaptureTransport>(m_server->baseUrl(), capture::fetchSessionToken);
    CaptureQueue::Options options;
    options.backoffBase = 0.05;  // retries while signed out come quickly and stay harmless
    // A constant jitter of 1.0 removes randomness, so retry timing is the same on every run.
    options.jitter = [] { return 1.0; };
    auto online = std::make_shared<support::EventStream<bool>>();
    m_service = std::make_unique<CaptureService>();
    // The queue file lives in the per-test temporary directory, so no pending captures survive
    // into the next row.
    m_service->start(transport, m_dir->filePath(QStringLiteral("Tessaloom/pending-captures.json")), options, online);
    // Published after start, so the queue sees the connection come online.
    online->publish(true);
}

void TestCapturePipelineLive::cleanup()
{
    // Stops the service first, since it fetches tokens through the shared client. The shared
    // pointer is cleared before that client is destroyed.
    m_service.reset();
    IdentityClient::setShared(nullptr);
    m_identity.reset();
    delete m_server;
    m_server = nullptr;
    delete m_dir;
    m_dir = nullptr;
}

std::optional<CaptureResult> TestCapturePipelineLive::submit(const QString &title)
{
    m_service->setDraft(title);
    // awaitTask wraps the task's Expected in an optional, so both layers are checked before
    // dereferencing twice.
    const auto answer = awaitTask(m_service->submit());
    if (!answer || !*answer)
        return std::nullopt;
    return **answer;
}

// Runs the three sign-in steps in order and returns false at the first step that fails, including
// when the server has no code for the email.
bool TestCapturePipelineLive::signIn(const QString &email)
{
    const auto begun = awaitTask(m_identity->beginAuthAttempt(email));
    if (!begun || !*begun)
        return false;
    const auto sent = awaitTask(m_identity->requestEmailCode(**begun));
    if (!sent || !*sent)
        return false;
    const auto code = m_server->nextCode(email);
    if (!code)
        return false;
    const auto done = awaitTask(m_identity->submitCode(**sent, *code));
    return done && *done;
}

void TestCapturePipelineLive::capturesWhileSignedOut_areDeliveredOnceAfterSignIn_data()
{
    // The row's object is posted to the dev server's _dev/faults endpoint; an empty object means
    // no faults.
    QTest::addColumn<QJsonObject>("faults");
    QTest::newRow("healthy server") << QJsonObject();
    // The first token the server sees is refused: the transport renews it past the cache and resends.
    QTest::newRow("token refused once") << QJsonObject{{QStringLiteral("unauthorized"), 1}};
    // The first deliveries fail; the queue backs off and tries again without duplicating anything.
    QTest::newRow("server errors and a dropped connection")
        << QJsonObject{{QStringLiteral("fail_5xx"), 2}, {QStringLiteral("drop"), 1}};
    QTest::newRow("rate limited") << QJsonObject{{QStringLiteral("rate_limit"), 1},
                                                 {QStringLiteral("retry_after"), QStringLiteral("0")}};
}

void TestCapturePipelineLive::capturesWhileSignedOut_areDeliveredOnceAfterSignIn()
{
    QFETCH(QJsonObject, faults);
    // Titles with quotes and non-ASCII text check that they reach the server unchanged.
    const QStringList titles{QStringLiteral("Buy oat milk"), QStringLiteral("Call the dentist \"today\""),
                             QStringLiteral("Книга — вернуть в библиотеку")};
    for (const QString &title : titles) {
        const auto result = submit(title);
        QVERIFY(result);
        // Nobody is signed in, so each submission is only queued.
        QCOMPARE(int(result->kind), int(CaptureResult::Kind::Queued));
    }
    QTRY_COMPARE(m_service->pendingCount(), int(titles.size()));
    QTest::qWait(300);  // a few background retries while nobody is signed in
    // The background retries during that wait delivered nothing, and the queue still holds all
    // three.
    QCOMPARE(serverTasks().size(), 0);
    QCOMPARE(m_service->pendingCount(), int(titles.size()));

    // Faults are set after queueing but before sign-in, so they hit the first real deliveries.
    if (!faults.isEmpty())
        QVERIFY(m_server->control(QStringLiteral("_dev/faults"), faults));
    QVERIFY(signIn(kAda));
    const QString userId = m_identity->currentUser()->id;

    // Up to 15 s for the queue to drain through the retries and back-off the faults cause.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->pendingCount(), 0, 15000);
    QTest::qWait(300);  // nothing more arrives afterwards
    const QJsonArray tasks = serverTasks();
    QCOMPARE(tasks.size(), titles.size());
    QSet<QString> received;
    QSet<QString> keys;
    for (const auto &value : tasks) {
        const QJsonObject task = value.toObject();
        received << task[QStringLiteral("title")].toString();
        const QString key = task[QStringLiteral("idempotency_key")].toString();
        keys << key;
        QCOMPARE(task[QStringLiteral("client_request_id")].toString(), key);
        QCOMPARE(task[QStringLiteral("owner_id")].toString(), userId);
        QCOMPARE(task[QStringLiteral("capture_source")].toString(), QStringLiteral("quick_capture"));
    }
    QCOMPARE(received, QSet<QString>(titles.begin(), titles.end()));
    // Three distinct idempotency keys mean no capture was stored twice and none shares another's
    // key.
    QCOMPARE(keys.size(), titles.size());

    // Signed in and with an empty queue, the next capture goes straight through.
    QVERIFY(m_server->request("DELETE", QStringLiteral("_dev/faults")).status == 200);
    const auto direct = submit(QStringLiteral("One more"));
    QVERIFY(direct);
    QCOMPARE(int(direct->kind), int(CaptureResult::Kind::Delivered));
    // Exactly one more task reached the server.
    QCOMPARE(serverTasks().size(), titles.size() + 1);
}

QTEST_GUILESS_MAIN(TestCapturePipelineLive)
#include "tst_capturepipeline_live.moc"
