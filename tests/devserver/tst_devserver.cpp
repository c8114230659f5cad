// The stand-in server as a process: its endpoints, fault switches and test controls over HTTP.
#include "DevServerProcess.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using tessaloom::testing::DevServerProcess;

namespace {

// The Idempotency-Key header is added only for a non-empty key, so callers can leave it out of
// requests.
DevServerProcess::Headers bearer(const QString &token, const QByteArray &idempotencyKey = {})
{
    DevServerProcess::Headers headers{{QByteArrayLiteral("Authorization"), "Bearer " + token.toLatin1()}};
    if (!idempotencyKey.isEmpty())
        headers.append({QByteArrayLiteral("Idempotency-Key"), idempotencyKey});
    return headers;
}

// Builds a valid create-task body; tests that send the same title twice with one idempotency key
// get byte-equal bodies, because the default request id is fixed.
QByteArray taskBody(const QString &title,
                    const QString &requestId = QStringLiteral("00000000-0000-4000-8000-000000000001"))
{
    return QJsonDocument(QJsonObject{{QStringLiteral("title"), title},
                                     {QStringLiteral("client_request_id"), requestId},
                                     {QStringLiteral("status"), QStringLiteral("to_do")},
                                     {QStringLiteral("capture_source"), QStringLiteral("quick_capture")}})
        .toJson(QJsonDocument::Compact);
}

}  // namespace

// Each test function gets its own server from init and loses it in cleanup, so tasks, sessions and
// fault switches never leak from one test into the next.
class TestDevServer final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void help_documentsEverySwitch();
    void badOption_exitsWithUsageError();
    void listens_onLoopbackAddressOnly();

    void createTask_withoutValidToken_isUnauthorized_data();
    void createTask_withoutValidToken_isUnauthorized();
    void createTask_sameIdempotencyKey_answersFirstTask();
    void createTask_keyThatIsNotUtf8_staysListable();
    void createTask_badInput_isRefused_data();
    void createTask_badInput_isRefused();
    void deck_isBuiltFromThatUsersOpenTasks();
    void timezone_isRecordedPerUser();
    void taskPage_showsEscapedTitle();

    void faults_answerAsSwitchedThenRecover_data();
    void faults_answerAsSwitchedThenRecover();
    void droppedConnection_givesNetworkError();
    void faultControl_rejectsUnknownSwitch();

    void expiredToken_isRefused();
    void revokedSession_refusesTokensAndRefresh();
    void identity_refusesWrongPublishableKey();
    void identity_limitsWrongCodes();

    void userIds_areStablePerAddress();
    void stateFile_keepsSessionsAndTasksAcrossARestart();
    void fresh_startsEmptyAndOverwritesTheStateFile();
    void unreadableStateFile_refusesToStartAndKeepsIt_data();
    void unreadableStateFile_refusesToStartAndKeepsIt();

private:
    // The server started again on the state file `state`, with Ada signed in.
    std::optional<DevServerProcess::SignedIn> restartWithStateAndSignIn(const QString &state)
    {
        // The server from init ran without a state file; it is stopped so that the new process
        // reads and writes only the given file.
        m_server->stop();
        if (!m_server->start({QStringLiteral("--state"), state}))
            return std::nullopt;
        return m_server->signIn(QStringLiteral("ada@example.com"));
    }

    // Parented to the test object, but deleted in cleanup after each test so that the next one
    // starts from an empty server.
    DevServerProcess *m_server = nullptr;
};

void TestDevServer::initTestCase()
{
    // Without the program path there is nothing to run, so the whole test case is skipped instead
    // of failing.
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
}

void TestDevServer::init()
{
    m_server = new DevServerProcess(this);
    QVERIFY(m_server->start());
}

void TestDevServer::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

void TestDevServer::help_documentsEverySwitch()
{
    // Runs the program directly, since --help exits without printing the ready line that
    // DevServerProcess::start waits for.
    QProcess process;
    process.start(DevServerProcess::program(), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    for (const char *option : {"--port", "--latency", "--fail-5xx", "--fail-status", "--rate-limit", "--retry-after",
                               "--unauthorized", "--drop", "--token-lifetime", "--fault-scope", "/_dev/faults",
                               "127.0.0.1", "--state", "--fresh", "default 47311"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

void TestDevServer::badOption_exitsWithUsageError()
{
    QProcess process;
    // "sometimes" is a value --drop refuses; the test expects exit code 2 and a message naming the
    // option on stderr.
    process.start(DevServerProcess::program(), {QStringLiteral("--drop"), QStringLiteral("sometimes")});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("--drop"));
}

void TestDevServer::listens_onLoopbackAddressOnly()
{
    QTcpSocket loopback;
    loopback.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->baseUrl().port()));
    QVERIFY(loopback.waitForConnected(3000));
    // 127.0.0.2 reaches this machine too, but a socket bound to 127.0.0.1 alone does not accept it.
    QTcpSocket other;
    other.connectToHost(QStringLiteral("127.0.0.2"), quint16(m_server->baseUrl().port()));
    QVERIFY(!other.waitForConnected(3000));
}

void TestDevServer::createTask_withoutValidToken_isUnauthorized_data()
{
    // Each row is one way a request can lack a valid bearer token.
    QTest::addColumn<QString>("authorization");
    QTest::newRow("no header") << QString();
    QTest::newRow("not bearer") << QStringLiteral("Basic Zm9vOmJhcg==");
    QTest::newRow("garbage token") << QStringLiteral("Bearer abc.def.ghi");
    // "tamper" is not sent as it is; the test body turns it into a real but altered token.
    QTest::newRow("tampered token") << QStringLiteral("tamper");
}

void TestDevServer::createTask_withoutValidToken_isUnauthorized()
{
    QFETCH(QString, authorization);
    DevServerProcess::Headers headers;
    // The second character after the first dot is swapped between 'A' and 'B', so it always
    // changes, while the token keeps its dotted shape; the server must still reject it.
    if (authorization == QLatin1String("tamper")) {
        const auto user = m_server->signIn(QStringLiteral("tamper@example.com"));
        QVERIFY(user);
        QString token = user->token;
        const qsizetype dot = token.indexOf(QLatin1Char('.'));
        token[dot + 2] = token[dot + 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        headers = bearer(token);
    } else if (!authorization.isEmpty()) {
        headers = {{QByteArrayLiteral("Authorization"), authorization.toLatin1()}};
    }
    const auto reply = m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("Hi")), headers);
    QCOMPARE(reply.status, 401);
    // The refused request must not have stored a task, even in part.
    QCOMPARE(m_server->request("GET", QStringLiteral("_dev/tasks")).json().toArray().size(), 0);
}

void TestDevServer::createTask_sameIdempotencyKey_answersFirstTask()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    // One idempotency key is used for all three requests below.
    const QByteArray key = "6f1c2a4e-0000-4000-8000-00000000abcd";
    const auto first = m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("Buy milk")),
                                         bearer(user->token, key));
    QCOMPARE(first.status, 201);
    const QJsonObject task = first.json().toObject();
    QCOMPARE(task[QStringLiteral("title")].toString(), QStringLiteral("Buy milk"));
    QCOMPARE(task[QStringLiteral("status")].toString(), QStringLiteral("to_do"));

    // The same key with the same body is answered again with 201 and the first task's id, not with
    // a second task.
    const auto again = m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("Buy milk")),
                                         bearer(user->token, key));
    QCOMPARE(again.status, 201);
    QCOMPARE(again.json()[QStringLiteral("id")], task[QStringLiteral("id")]);

    // The same key with a different title is refused with 422 instead of replaying or creating.
    const auto changed = m_server->request("POST", QStringLiteral("api/tasks"),
                                           taskBody(QStringLiteral("Buy oat milk")), bearer(user->token, key));
    QCOMPARE(changed.status, 422);

    // After three requests only one task exists, and it keeps the key, owner and capture source of
    // the first request.
    const QJsonArray tasks = m_server->request("GET", QStringLiteral("_dev/tasks")).json().toArray();
    QCOMPARE(tasks.size(), 1);
    QCOMPARE(tasks[0][QStringLiteral("idempotency_key")].toString(), QString::fromLatin1(key));
    QCOMPARE(tasks[0][QStringLiteral("owner_id")].toString(), user->userId);
    QCOMPARE(tasks[0][QStringLiteral("capture_source")].toString(), QStringLiteral("quick_capture"));
}

void TestDevServer::createTask_keyThatIsNotUtf8_staysListable()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    // The key bytes are not valid UTF-8; the task must still be stored, and the listing endpoint
    // must still answer 200 with JSON that parses.
    QCOMPARE(m_server
                 ->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("x")),
                           bearer(user->token, QByteArray("k\xff\xfe")))
                 .status,
             201);
    const auto listing = m_server->request("GET", QStringLiteral("_dev/tasks"));
    QCOMPARE(listing.status, 200);
    QCOMPARE(listing.json().toArray().size(), 1);
}

void TestDevServer::createTask_badInput_isRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    // Both JSON-shape rows fail with 400 before any field is checked; the other rows are objects
    // with a bad field and get 422.
    QTest::newRow("not json") << QByteArray("title=hi") << 400
                              << QStringLiteral("The request body must be a JSON object.");
    QTest::newRow("array") << QByteArray("[]") << 400 << QStringLiteral("The request body must be a JSON object.");
    QTest::newRow("blank title") << taskBody(QStringLiteral("  \n")) << 422 << QStringLiteral("A task needs a title.");
    // The raw bodies in this and the last row carry only the fields under test, without a client
    // request id or capture source.
    QTest::newRow("title not text") << QByteArray(R"({"title":5})") << 422 << QStringLiteral("A task needs a title.");
    // 501 copies of a two-byte UTF-8 letter make 1002 bytes, so the limit must be counted in
    // characters: 501 is one over 500.
    QTest::newRow("title too long") << taskBody(QString(501, QChar(0x00e9))) << 422
                                    << QStringLiteral("The title is longer than 500 characters.");
    QTest::newRow("unknown status") << QByteArray(R"({"title":"x","status":"later"})") << 422
                                    << QStringLiteral("Unknown task status.");
}

void TestDevServer::createTask_badInput_isRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    const auto reply = m_server->request("POST", QStringLiteral("api/tasks"), body, bearer(user->token));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json()[QStringLiteral("error")].toString(), error);
}

void TestDevServer::deck_isBuiltFromThatUsersOpenTasks()
{
    // The deck is per user: Bob's task below must appear only in Bob's deck.
    const auto ada = m_server->signIn(QStringLiteral("ada@example.com"));
    const auto bob = m_server->signIn(QStringLiteral("bob@example.com"));
    QVERIFY(ada && bob);
    const QStringList titles{QStringLiteral("Pay rent today"),
                             QStringLiteral("Reply to Sam"),
                             QStringLiteral("Waiting for the #infra review of the deploy script"),
                             QStringLiteral("Unblock the release for the mobile team"),
                             QStringLiteral("Plan the offsite agenda with the whole team"),
                             QStringLiteral("Sixth"),
                             QStringLiteral("Seventh")};
    // Each task gets its own key, "0" to "6", so none of the seven is taken as a replay of
    // another.
    for (int i = 0; i < titles.size(); ++i)
        QCOMPARE(m_server
                     ->request("POST", QStringLiteral("api/tasks"), taskBody(titles[i]),
                               bearer(ada->token, QByteArray::number(i)))
                     .status,
                 201);
    // Bob's task is sent without a key, through bearer's default.
    QCOMPARE(
        m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("Bob's")), bearer(bob->token))
            .status,
        201);

    const auto reply = m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(ada->token));
    QCOMPARE(reply.status, 200);
    const QJsonObject deck = reply.json().toObject();
    const QJsonArray items = deck[QStringLiteral("items")].toArray();
    // Seven open tasks and five items shown leave 7 - 5 = 2 in overflowCount.
    QCOMPARE(items.size(), 5);
    QCOMPARE(deck[QStringLiteral("overflowCount")].toInteger(), 2);
    QCOMPARE(deck[QStringLiteral("attentionCount")].toInteger(), 2);  // due soon + blocks
    QCOMPARE(deck[QStringLiteral("completedToday")].toInteger(), 0);
    // Seven terms, one per Ada task, summing to 2.75 hours, so the total also covers the two tasks
    // left out of the items.
    QCOMPARE(deck[QStringLiteral("remainingHours")].toDouble(), 0.5 + 0.25 + 0.5 + 0.5 + 0.5 + 0.25 + 0.25);
    const QDateTime generated =
        QDateTime::fromString(deck[QStringLiteral("generatedAt")].toString(), Qt::ISODateWithMs);
    QVERIFY(generated.isValid());
    // generatedAt must parse as an ISO date with milliseconds and lie within a minute of the
    // test's clock.
    QVERIFY(qAbs(generated.secsTo(QDateTime::currentDateTimeUtc())) < 60);

    const auto tag = [&](int i) { return items[i][QStringLiteral("microTag")]; };
    // The titles are chosen so that the first four items get these four tags in this order and the
    // fifth gets none.
    QCOMPARE(tag(0).toString(), QStringLiteral("due-soon"));
    QCOMPARE(tag(1).toString(), QStringLiteral("quick-win"));
    QCOMPARE(tag(2).toString(), QStringLiteral("waiting"));
    QCOMPARE(items[2][QStringLiteral("status")].toString(), QStringLiteral("waiting"));
    // The project name comes from the "#infra" in the third title; the first title has no project
    // and gives null.
    QCOMPARE(items[2][QStringLiteral("projectName")].toString(), QStringLiteral("infra"));
    QCOMPARE(tag(3).toString(), QStringLiteral("blocks"));
    QVERIFY(tag(4).isNull());
    QVERIFY(items[0][QStringLiteral("projectName")].isNull());
    QCOMPARE(items[0][QStringLiteral("status")].toString(), QStringLiteral("ready"));
    QCOMPARE(items[0][QStringLiteral("title")].toString(), titles[0]);
    QVERIFY(items[0][QStringLiteral("id")].toString().startsWith(QLatin1String("tsk_")));

    const QJsonObject bobsDeck =
        m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(bob->token)).json().toObject();
    // Bob's deck holds only his own task, none of Ada's seven.
    QCOMPARE(bobsDeck[QStringLiteral("items")].toArray().size(), 1);
}

void TestDevServer::timezone_isRecordedPerUser()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    // A valid body gives 200, an object without the field gives 422, and a missing token gives
    // 401; only the first request may change the stored zone.
    const QByteArray body = R"({"timezone":"Europe/Berlin"})";
    QCOMPARE(m_server->request("POST", QStringLiteral("api/user/timezone"), body, bearer(user->token)).status, 200);
    QCOMPARE(m_server->request("POST", QStringLiteral("api/user/timezone"), "{}", bearer(user->token)).status, 422);
    QCOMPARE(m_server->request("POST", QStringLiteral("api/user/timezone"), body).status, 401);
    const QJsonObject zones = m_server->request("GET", QStringLiteral("_dev/timezones")).json().toObject();
    // The dev listing is keyed by user id, which links it to the signed-in user.
    QCOMPARE(zones[user->userId].toString(), QStringLiteral("Europe/Berlin"));
}

void TestDevServer::taskPage_showsEscapedTitle()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    // The title holds every character that HTML escaping must change: angle brackets, quotes and
    // an ampersand.
    const auto created =
        m_server->request("POST", QStringLiteral("api/tasks"),
                          taskBody(QStringLiteral("<script>alert(\"x\")</script> & more")), bearer(user->token));
    const QString id = created.json()[QStringLiteral("id")].toString();
    // The page is fetched without any Authorization header and still answers 200.
    const auto page = m_server->request("GET", QStringLiteral("tasks/") + id);
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("Content-Type").startsWith("text/html"));
    QVERIFY(page.body.contains("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more"));
    // The raw tag must not appear anywhere in the page body, not only within the title.
    QVERIFY(!page.body.contains("<script>"));
    // An id that was never created gives 404 rather than an empty page.
    QCOMPARE(m_server->request("GET", QStringLiteral("tasks/tsk_unknown")).status, 404);
}

void TestDevServer::faults_answerAsSwitchedThenRecover_data()
{
    QTest::addColumn<QJsonObject>("switches");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    // Every switch is set to 2, so exactly two API answers fail before the server recovers;
    // fail_5xx alone answers 503, and fail_status changes that to 502.
    QTest::newRow("5xx twice") << QJsonObject{{QStringLiteral("fail_5xx"), 2}} << 503 << QByteArray();
    QTest::newRow("502") << QJsonObject{{QStringLiteral("fail_5xx"), 2}, {QStringLiteral("fail_status"), 502}} << 502
                         << QByteArray();
    // The Retry-After value is sent back as given, whether seconds or an HTTP date; without
    // retry_after the header is absent and header() gives an empty array.
    QTest::newRow("429 with seconds") << QJsonObject{{QStringLiteral("rate_limit"), 2},
                                                     {QStringLiteral("retry_after"), QStringLiteral("7")}}
                                      << 429 << QByteArray("7");
    QTest::newRow("429 with date") << QJsonObject{{QStringLiteral("rate_limit"), 2},
                                                  {QStringLiteral("retry_after"),
                                                   QStringLiteral("Wed, 21 Oct 2037 07:28:00 GMT")}}
                                   << 429 << QByteArray("Wed, 21 Oct 2037 07:28:00 GMT");
    QTest::newRow("429 without header") << QJsonObject{{QStringLiteral("rate_limit"), 2}} << 429 << QByteArray();
    QTest::newRow("401") << QJsonObject{{QStringLiteral("unauthorized"), 2}} << 401 << QByteArray();
}

void TestDevServer::faults_answerAsSwitchedThenRecover()
{
    QFETCH(QJsonObject, switches);
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    QVERIFY(m_server->control(QStringLiteral("_dev/faults"), switches));
    // Both switched answers must carry the status and Retry-After value under test.
    for (int i = 0; i < 2; ++i) {
        const auto reply = m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(user->token));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.header("Retry-After"), retryAfter);
    }
    // Identity endpoints are a scope of their own and stay untouched.
    QVERIFY(m_server->signIn(QStringLiteral("bob@example.com")));
    // The third API request, past the count of 2, answers normally again.
    QCOMPARE(m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(user->token)).status, 200);
    QCOMPARE(m_server->request("GET", QStringLiteral("_dev/tasks")).json().toArray().size(), 0);
}

void TestDevServer::droppedConnection_givesNetworkError()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    // With drop set to 1, only the next API request loses its connection, so request reports
    // failed instead of a status.
    QVERIFY(m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("drop"), 1}}));
    const auto dropped =
        m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("x")), bearer(user->token));
    QVERIFY(dropped.failed);
    // The next request succeeds, so the drop count has run out.
    QCOMPARE(m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("x")), bearer(user->token))
                 .status,
             201);
}

void TestDevServer::faultControl_rejectsUnknownSwitch()
{
    QVERIFY(!m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("explode"), 1}}));
    // Known switches are also checked for their values, and 404 is not taken for fail_status.
    QVERIFY(!m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("fail_status"), 404}}));
    QVERIFY(!m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("scope"), QStringLiteral("moon")}}));
    // Scope "all" applies the drop to both the identity and the api scopes, as the GET below reads
    // back; the _dev endpoints still answer, and the server is discarded in cleanup.
    QVERIFY(m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("scope"), QStringLiteral("all")},
                                                              {QStringLiteral("drop"), QStringLiteral("always")}}));
    const QJsonObject faults = m_server->request("GET", QStringLiteral("_dev/faults")).json().toObject();
    QCOMPARE(faults[QStringLiteral("identity")][QStringLiteral("drop")].toString(), QStringLiteral("always"));
    QCOMPARE(faults[QStringLiteral("api")][QStringLiteral("drop")].toString(), QStringLiteral("always"));
}

void TestDevServer::expiredToken_isRefused()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    QCOMPARE(m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(user->token)).status, 200);
    // The clock is moved forward by the control, not by waiting, so the still-valid token from
    // above becomes stale at once.
    QVERIFY(m_server->control(QStringLiteral("_dev/settings"), {{QStringLiteral("advance_clock"), 61}}));
    QCOMPARE(m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(user->token)).status, 401);

    // The refresh secret still gets a fresh token, whose lifetime follows the setting.
    QVERIFY(m_server->control(QStringLiteral("_dev/settings"), {{QStringLiteral("token_lifetime"), 5}}));
    const auto renewed = m_server->identityRequest("POST", QStringLiteral("v1/sessions/%1/tokens").arg(user->sessionId),
                                                   {}, bearer(user->refreshSecret));
    QCOMPARE(renewed.status, 200);
    // expires_in reports the token_lifetime value of 5 set just before, so the setting governs
    // tokens issued after it.
    QCOMPARE(renewed.json()[QStringLiteral("expires_in")].toInt(), 5);
    QCOMPARE(
        m_server
            ->request("GET", QStringLiteral("api/deck"), {}, bearer(renewed.json()[QStringLiteral("jwt")].toString()))
            .status,
        200);
}

void TestDevServer::revokedSession_refusesTokensAndRefresh()
{
    const auto user = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(user);
    // Revocation is by email address and covers the session from the sign-in above.
    QVERIFY(m_server->control(QStringLiteral("_dev/sessions/revoke"),
                              {{QStringLiteral("email"), QStringLiteral("ada@example.com")}}));
    QCOMPARE(m_server->request("GET", QStringLiteral("api/deck"), {}, bearer(user->token)).status, 401);
    const auto refresh = m_server->identityRequest("POST", QStringLiteral("v1/sessions/%1/tokens").arg(user->sessionId),
                                                   {}, bearer(user->refreshSecret));
    // Revoking a session refuses both its issued token and its refresh secret.
    QCOMPARE(refresh.status, 401);
    QCOMPARE(refresh.json()[QStringLiteral("error")][QStringLiteral("code")].toString(),
             QStringLiteral("authentication_invalid"));
    // An id the server never issued is told apart from a revoked one by its error code.
    const auto unknown = m_server->identityRequest("POST", QStringLiteral("v1/sessions/sess_nope/tokens"), {},
                                                   bearer(user->refreshSecret));
    QCOMPARE(unknown.json()[QStringLiteral("error")][QStringLiteral("code")].toString(),
             QStringLiteral("resource_not_found"));
}

void TestDevServer::identity_refusesWrongPublishableKey()
{
    // Uses request instead of identityRequest, so the wrong key is the only key header sent.
    const auto reply =
        m_server->request("POST", QStringLiteral("v1/sign_ins"), R"({"email_address":"a@b.c"})",
                          {{QByteArrayLiteral("Identity-Publishable-Key"), QByteArrayLiteral("pk_other")}});
    QCOMPARE(reply.status, 401);
    QCOMPARE(reply.json()[QStringLiteral("error")][QStringLiteral("code")].toString(),
             QStringLiteral("publishable_key_invalid"));
}

void TestDevServer::identity_limitsWrongCodes()
{
    const QString email = QStringLiteral("ada@example.com");
    const auto begun =
        m_server->identityRequest("POST", QStringLiteral("v1/sign_ins"), {{QStringLiteral("email_address"), email}});
    const QString id = begun.json()[QStringLiteral("id")].toString();
    const QJsonObject strategy{{QStringLiteral("strategy"), QStringLiteral("email_code")}};
    QCOMPARE(m_server->identityRequest("POST", QStringLiteral("v1/sign_ins/%1/prepare").arg(id), strategy).status, 200);
    const auto code = m_server->nextCode(email);
    QVERIFY(code);
    // Picks a six-digit code that is sure to differ from the real one.
    const QString wrong = *code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    const auto attempt = [&](const QString &c) {
        QJsonObject body = strategy;
        body.insert(QStringLiteral("code"), c);
        return m_server->identityRequest("POST", QStringLiteral("v1/sign_ins/%1/attempt").arg(id), body)
            .json()[QStringLiteral("error")][QStringLiteral("code")]
            .toString();
    };
    // Five wrong attempts are each refused as incorrect; after them even the right code gets
    // verification_failed, so the limit locks the code out.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(wrong), QStringLiteral("form_code_incorrect"));
    QCOMPARE(attempt(*code), QStringLiteral("verification_failed"));

    // A new code starts over; the old one is dead.
    QCOMPARE(m_server->identityRequest("POST", QStringLiteral("v1/sign_ins/%1/prepare").arg(id), strategy).status, 200);
    const auto fresh = m_server->nextCode(email);
    QVERIFY(fresh);
    // The check is skipped when the new code happens to equal the old one, since the same digits
    // would then be valid.
    if (*fresh != *code)
        QCOMPARE(attempt(*code), QStringLiteral("form_code_incorrect"));
    // A success answer has no error object, so the lookup gives an empty string; a second attempt
    // finds the sign-in already complete.
    QCOMPARE(attempt(*fresh), QString());
    QCOMPARE(attempt(*fresh), QStringLiteral("sign_in_complete"));
}

void TestDevServer::userIds_areStablePerAddress()
{
    const auto first = m_server->signIn(QStringLiteral("ada@example.com"));
    QVERIFY(first);
    // A second server process with its own empty state; user ids still match, so they do not
    // depend on anything stored in one process.
    DevServerProcess other;
    QVERIFY(other.start());
    // The address differs from the first only in letter case and must still give the same user id.
    const auto again = other.signIn(QStringLiteral("Ada@Example.com"));
    QVERIFY(again);
    QCOMPARE(again->userId, first->userId);
    const auto someoneElse = other.signIn(QStringLiteral("grace@example.com"));
    QVERIFY(someoneElse);
    QVERIFY(someoneElse->userId != first->userId);
}

void TestDevServer::stateFile_keepsSessionsAndTasksAcrossARestart()
{
    // The temporary directory and the state file in it are removed when the test returns.
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state.json"));
    const auto user = restartWithStateAndSignIn(state);
    QVERIFY(user);
    QCOMPARE(
        m_server
            ->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("Kept")), bearer(user->token, "k1"))
            .status,
        201);
    // The state file must grant read access to neither group nor others.
    QCOMPARE(QFileInfo(state).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    m_server->stop();
    // The restart reads the same file, so the session and task from before must still be known.
    QVERIFY(m_server->start({QStringLiteral("--state"), state}));
    // The old session id and refresh secret must still give a token after the restart.
    const auto refreshed = m_server->identityRequest(
        "POST", QStringLiteral("v1/sessions/%1/tokens").arg(user->sessionId), {}, bearer(user->refreshSecret));
    QCOMPARE(refreshed.status, 200);
    const QString token = refreshed.json()[QStringLiteral("jwt")].toString();
    // The same request again is answered with the task it created before the restart.
    const auto replay =
        m_server->request("POST", QStringLiteral("api/tasks"), taskBody(QStringLiteral("Kept")), bearer(token, "k1"));
    QCOMPARE(replay.status, 201);
    // The Idempotent-Replayed header marks that the stored answer was sent again and no task was
    // created.
    QCOMPARE(replay.header("Idempotent-Replayed"), QByteArray("true"));
    const QJsonArray tasks = m_server->request("GET", QStringLiteral("_dev/tasks")).json().toArray();
    QCOMPARE(tasks.size(), 1);
    QCOMPARE(tasks[0][QStringLiteral("owner_id")].toString(), user->userId);
    QCOMPARE(tasks[0][QStringLiteral("title")].toString(), QStringLiteral("Kept"));
}

void TestDevServer::fresh_startsEmptyAndOverwritesTheStateFile()
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state.json"));
    const auto user = restartWithStateAndSignIn(state);
    QVERIFY(user);
    m_server->stop();

    // The first start, with --fresh, must ignore the saved session; the second, plain start reads
    // what --fresh wrote and must find it empty too.
    for (int run = 0; run < 2; ++run) {  // --fresh, then a plain start on what --fresh left
        QVERIFY(m_server->start(run == 0 ? QStringList{QStringLiteral("--state"), state, QStringLiteral("--fresh")}
                                         : QStringList{QStringLiteral("--state"), state}));
        QCOMPARE(m_server->request("GET", QStringLiteral("_dev/sessions")).json().toArray().size(), 0);
        // The old session is unknown (404), not revoked (401), so --fresh forgot it instead of
        // keeping it as revoked.
        QCOMPARE(m_server
                     ->identityRequest("POST", QStringLiteral("v1/sessions/%1/tokens").arg(user->sessionId), {},
                                       bearer(user->refreshSecret))
                     .status,
                 404);
        m_server->stop();
    }
}

void TestDevServer::unreadableStateFile_refusesToStartAndKeepsIt_data()
{
    QTest::addColumn<QByteArray>("contents");
    // Each row breaks the file in a different way, from invalid JSON to records that point at
    // users or tasks that do not exist.
    QTest::newRow("not JSON") << QByteArray("{\"identity\": ");
    QTest::newRow("not an object") << QByteArray("[]");
    QTest::newRow("users not a list") << QByteArray(R"({"identity": {"users": 3, "sessions": []}})");
    QTest::newRow("session of an unknown user") << QByteArray(
        R"({"identity": {"users": [], "sessions": [{"id": "s", "user_id": "u", "refresh_secret_hash": "h", "status": "active"}]}})");
    QTest::newRow("answer for an unknown task") << QByteArray(
        R"({"identity": {"users": [], "sessions": []}, "api": {"tasks": [], "timezones": {}, "idempotency": {"u k": {"fingerprint": "f", "task_id": "t"}}}})");
}

// The server must exit with code 1 and leave the file untouched, so state is never lost to a
// failed read.
void TestDevServer::unreadableStateFile_refusesToStartAndKeepsIt()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state.json"));
    {
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    QProcess process;
    // Started directly, since DevServerProcess::start would wait for a ready line that never
    // comes.
    process.start(DevServerProcess::program(),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state"), state});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray error = process.readAllStandardError();
    // The error must name the file and point to --fresh; the message is shown if the check fails.
    QVERIFY2(error.contains(state.toUtf8()) && error.contains("--fresh"), error.constData());
    QFile file(state);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file still holds exactly the bytes written above.
    QCOMPARE(file.readAll(), contents);
}

// No GUI is needed; the test uses only sockets, processes and files.
QTEST_GUILESS_MAIN(TestDevServer)
#include "tst_devserver.moc"
