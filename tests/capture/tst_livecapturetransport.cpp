/*
 * Tests LiveCaptureTransport, which sends one PendingCapture as a POST to the base URL plus
 * /api/tasks, with a bearer token, a JSON body and an idempotency key, and sorts the answer into a
 * CaptureDelivery. Local helpers script the token provider: they serve answers in order and record
 * the forceRefresh flag of each call, so a test can count token fetches next to the server's count
 * of requests. The attempt() helper awaits attemptDelivery with a 15 s bound, and describe()
 * flattens the outcome into one string that each test compares. The tests cover request shape,
 * title encoding, status classification, the single resend after a 401, token failures, timeouts,
 * redirects, hostile answers, and a run from another thread using the shared identity client.
 */
#include "capture/HttpEngine.h"
#include "capture/LiveCaptureTransport.h"
#include "common/CoroTest.h"
#include "common/FakeIdentityClient.h"
#include "common/RedirectRows.h"
#include "common/TestHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <deque>

using namespace tessaloom::capture;
using namespace tessaloom::testing;
using namespace std::chrono_literals;
using Kind = CaptureDelivery::Kind;

// Registered so that data rows can carry these types through QFETCH.
Q_DECLARE_METATYPE(CaptureDelivery)
Q_DECLARE_METATYPE(tessaloom::testing::StreamedBody)

namespace {

// Token answers taken in order (the last one repeats), with the forceRefresh flag of each call.
struct ScriptedTokens {
    // The front answer is served on each call. The last one is never removed, so it repeats for
    // any later calls.
    std::deque<TokenAnswer> answers;
    // One entry per provider call. Its size is the number of token fetches the transport made.
    QList<bool> forceRefresh;
};

// A coroutine that completes at once with the given answer, so the scripted provider can return a
// task.
QCoro::Task<TokenAnswer> ready(TokenAnswer answer)
{
    co_return answer;
}

// The provider shares the script with the test through a shared pointer, so the test can read the
// recorded flags after the transport's calls. The script must hold at least one answer.
TokenProvider scripted(std::shared_ptr<ScriptedTokens> script)
{
    return [script](bool forceRefresh) {
        script->forceRefresh.append(forceRefresh);
        TokenAnswer answer = script->answers.front();
        if (script->answers.size() > 1)
            script->answers.pop_front();
        return ready(std::move(answer));
    };
}

std::shared_ptr<ScriptedTokens> tokens(std::initializer_list<TokenAnswer> answers)
{
    auto script = std::make_shared<ScriptedTokens>();
    script->answers.assign(answers.begin(), answers.end());
    return script;
}

TokenAnswer token(const char *text)
{
    // A signed-in answer that carries the given token text.
    return TokenAnswer(std::optional<QString>(QString::fromLatin1(text)));
}

TokenAnswer nobody()
{
    // An answer holding an empty optional. The rows below treat it as nobody being signed in,
    // which yields unauthorized.
    return TokenAnswer(std::optional<QString>());
}

// The id, timestamp, owner and attempt count are fixed values. Of these, only the id and title
// show up in the expected request body.
PendingCapture sampleCapture(QString title = QStringLiteral("Buy milk"))
{
    PendingCapture capture;
    capture.id = QUuid::fromString(QLatin1String("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    capture.title = std::move(title);
    capture.createdAt = 700000000.5;
    capture.ownerID = QStringLiteral("user_1");
    capture.attempts = 3;
    return capture;
}

// sampleCapture's id in lowercase, without braces. The transport sends this as both the
// Idempotency-Key header and client_request_id.
const QByteArray kLowerId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Transports are held const in the tests, so the const is cast away to call attemptDelivery. An
// attempt that does not finish within 15 s becomes a transient delivery with a marker message, so
// the test's comparison fails instead of reading an empty optional.
CaptureDelivery attempt(const LiveCaptureTransport &transport, PendingCapture capture = sampleCapture(),
                        bool interactive = true)
{
    auto &mutableTransport = const_cast<LiveCaptureTransport &>(transport);
    const auto result = awaitTask(mutableTransport.attemptDelivery(std::move(capture), interactive), 15s);
    if (!result)
        return CaptureDelivery::transient(QStringLiteral("test: the attempt did not finish"));
    return *result;
}

// The array is indexed by the enum value, so it relies on the kinds being declared in this order.
// The format is the kind name, then "(seconds)" when retryAfter is set, then the message in quotes
// when it is not null. A 429 with Retry-After 7 reads rateLimited(7).
QString describe(const CaptureDelivery &delivery)
{
    static const char *names[] = {"rateLimited", "transient", "rejected", "delivered", "unauthorized"};
    QString text = QString::fromLatin1(names[int(delivery.kind)]);
    if (delivery.retryAfter)
        text += QStringLiteral("(%1)").arg(*delivery.retryAfter);
    if (!delivery.message.isNull())
        text += QStringLiteral(" \"%1\"").arg(delivery.message);
    return text;
}

}  // namespace

class TestLiveCaptureTransport final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With or without a base path and trailing slash, the task path is appended with exactly one
    // slash between the parts.
    void request_hasMethodUrlHeadersAndBody_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QByteArray>("expectedPath");
        QTest::newRow("no path") << QString() << QByteArray("/api/tasks");
        QTest::newRow("trailing slash") << QStringLiteral("/") << QByteArray("/api/tasks");
        QTest::newRow("path prefix") << QStringLiteral("/v1") << QByteArray("/v1/api/tasks");
        QTest::newRow("path prefix and slash") << QStringLiteral("/v1/") << QByteArray("/v1/api/tasks");
    }
    void request_hasMethodUrlHeadersAndBody()
    {
        QFETCH(QString, basePath);
        QFETCH(QByteArray, expectedPath);
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        server.setResponse("POST", expectedPath, ScriptedResponse::withStatus(201));
        auto script = tokens({token("header.payload.sig")});
        // The arguments are the base URL, the token provider, the interactive and background
        // timeouts, and the session. The timeout test below shows which timeout is which.
        const LiveCaptureTransport transport(server.url(basePath), scripted(script), 5s, 5s, &session);

        QCOMPARE(describe(attempt(transport)), QStringLiteral("delivered"));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        const RecordedRequest &request = requests[0];
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, expectedPath);
        // The provider's token goes out as a Bearer credential.
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer header.payload.sig"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Idempotency-Key"), kLowerId);
        // The body is compared byte for byte, so both key order and the fixed status and
        // capture_source values are part of the contract.
        QCOMPARE(request.body, QByteArray(R"({"title":"Buy milk","client_request_id":")" + kLowerId
                                          + R"(","status":"to_do","capture_source":"quick_capture"})"));
        // A single fetch without forceRefresh: a request that succeeds never asks for a fresh
        // token.
        QCOMPARE(script->forceRefresh, QList<bool>{false});
    }

    void body_carriesTheTitleExactly_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QByteArray>("encodedTitle");
        QTest::newRow("quotes") << QStringLiteral("say \"hi\"") << QByteArray("\"say \\\"hi\\\"\"");
        QTest::newRow("backslashes") << QStringLiteral("C:\\tmp\\new") << QByteArray("\"C:\\\\tmp\\\\new\"");
        QTest::newRow("line breaks and tab") << QStringLiteral("a\nb\r\nc\td") << QByteArray("\"a\\nb\\r\\nc\\td\"");
        QTest::newRow("control character") << QString::fromUtf16(u"bell\u0007") << QByteArray("\"bell\\u0007\"");
        QTest::newRow("slash unescaped") << QStringLiteral("a/b") << QByteArray(R"("a/b")");
        QTest::newRow("non-Latin") << QString::fromUtf8("Купить молоко 牛乳 🥛 … ’")
                                   << QByteArray("\""
                                                 "Купить молоко 牛乳 🥛 … ’"
                                                 "\"");
    }
    void body_carriesTheTitleExactly()
    {
        QFETCH(QString, title);
        QFETCH(QByteArray, encodedTitle);
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        server.setResponse("POST", "/api/tasks", ScriptedResponse::withStatus(201));
        const LiveCaptureTransport transport(server.baseUrl(), scripted(tokens({token("t")})), 5s, 5s, &session);

        QCOMPARE(describe(attempt(transport, sampleCapture(title))), QStringLiteral("delivered"));
        // value(0) yields an empty request if nothing arrived, so the comparison fails instead of
        // reading past the end.
        const QByteArray body = server.requests().value(0).body;
        QCOMPARE(body, QByteArray(R"({"title":)" + encodedTitle + R"(,"client_request_id":")" + kLowerId
                                  + R"(","status":"to_do","capture_source":"quick_capture"})"));
        // The body also parses back to the same title, which guards against an encoding that is
        // exact in bytes but wrong in meaning.
        const QJsonDocument parsed = QJsonDocument::fromJson(body);
        QCOMPARE(parsed.object().value(QStringLiteral("title")).toString(), title);
    }

    // Columns are the status, the body, the Retry-After value, the expected description, and how
    // many requests the server should see.
    void classification_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("retryAfter");  // null: no header
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("requests");
        const QByteArray noHeader;
        // The fallback text used when a rejection gives no non-empty string under "error".
        const QString defaultRejection = QStringLiteral("rejected \"The server rejected this capture.\"");

        // Any 2xx counts as delivered, even with a body that is not JSON.
        QTest::newRow("200") << 200 << QByteArray("{}") << noHeader << "delivered" << 1;
        QTest::newRow("201") << 201 << QByteArray(R"({"id":"t_1"})") << noHeader << "delivered" << 1;
        QTest::newRow("204") << 204 << QByteArray() << noHeader << "delivered" << 1;
        QTest::newRow("299 with a broken body") << 299 << QByteArray("not json") << noHeader << "delivered" << 1;
        // A 3xx that was not followed is transient, with the status as its message.
        QTest::newRow("300") << 300 << QByteArray() << noHeader << "transient \"HTTP 300\"" << 1;
        // 400, 413 and 422 are rejections. The "error" field is used only when it is a non-empty
        // string. An empty string, null, a number, a missing field, an array or an empty body all
        // fall back to the default text.
        QTest::newRow("400 with message") << 400 << QByteArray(R"({"error":"Title is required"})") << noHeader
                                          << "rejected \"Title is required\"" << 1;
        QTest::newRow("413 not JSON") << 413 << QByteArray("<html>Too large</html>") << noHeader << defaultRejection
                                      << 1;
        QTest::newRow("422 with message")
            << 422 << QByteArray(R"({"error":"Title too long — 500 max","code":7})") << noHeader
            << QString::fromUtf8("rejected \"Title too long — 500 max\"") << 1;
        QTest::newRow("422 empty message") << 422 << QByteArray(R"({"error":""})") << noHeader << defaultRejection << 1;
        QTest::newRow("422 null message")
            << 422 << QByteArray(R"({"error":null})") << noHeader << defaultRejection << 1;
        QTest::newRow("422 number message") << 422 << QByteArray(R"({"error":5})") << noHeader << defaultRejection << 1;
        QTest::newRow("422 no message") << 422 << QByteArray(R"({"detail":"x"})") << noHeader << defaultRejection << 1;
        QTest::newRow("422 array") << 422 << QByteArray(R"(["error"])") << noHeader << defaultRejection << 1;
        QTest::newRow("422 empty body") << 422 << QByteArray() << noHeader << defaultRejection << 1;
        // A 401 brings one resend with a forced refresh. When the second try also gets a 401, the
        // answer is unauthorized after 2 requests.
        QTest::newRow("401 twice") << 401 << QByteArray() << noHeader << "unauthorized" << 2;
        // Other 4xx statuses, including a 407 sent by the server itself, are transient with "HTTP
        // N" as the message.
        QTest::newRow("403") << 403 << QByteArray(R"({"error":"forbidden"})") << noHeader << "transient \"HTTP 403\""
                             << 1;
        QTest::newRow("404") << 404 << QByteArray(R"({"error":"no"})") << noHeader << "transient \"HTTP 404\"" << 1;
        QTest::newRow("407 from the server") << 407 << QByteArray() << noHeader << "transient \"HTTP 407\"" << 1;
        QTest::newRow("409") << 409 << QByteArray() << noHeader << "transient \"HTTP 409\"" << 1;
        QTest::newRow("429 without Retry-After") << 429 << QByteArray() << noHeader << "rateLimited" << 1;
        // Retry-After is read in seconds and capped, so 1000 becomes 300. A value that is not a
        // number leaves the delay unset.
        QTest::newRow("429 Retry-After 7") << 429 << QByteArray() << QByteArray("7") << "rateLimited(7)" << 1;
        QTest::newRow("429 Retry-After 1000") << 429 << QByteArray() << QByteArray("1000") << "rateLimited(300)" << 1;
        QTest::newRow("429 Retry-After junk") << 429 << QByteArray() << QByteArray("soon") << "rateLimited" << 1;
        QTest::newRow("500") << 500 << QByteArray(R"({"error":"boom"})") << noHeader << "transient \"HTTP 500\"" << 1;
        // Retry-After on a 503 is ignored, since only a 429 gives a rate-limited delivery.
        QTest::newRow("503") << 503 << QByteArray() << QByteArray("5") << "transient \"HTTP 503\"" << 1;
    }
    void classification()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, expected);
        QFETCH(int, requests);
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        // The body from the row is served as is, even where it is not valid JSON.
        ScriptedResponse response = ScriptedResponse::json(status, body);
        if (!retryAfter.isNull())
            response.headers.append({"Retry-After", retryAfter});
        server.setResponse("POST", "/api/tasks", response);
        // Two tokens, so the resend after a 401 uses "second".
        auto script = tokens({token("first"), token("second")});
        const LiveCaptureTransport transport(server.baseUrl(), scripted(script), 5s, 5s, &session);

        QCOMPARE(describe(attempt(transport)), expected);
        // Never repeated for a 429, a 5xx or any other answer; only a 401 brings one resend.
        QCOMPARE(server.requestCount(), requests);
        // Each request comes with exactly one token fetch.
        QCOMPARE(script->forceRefresh.size(), requests);
    }

    void unauthorized_thenForcedRefresh_resendsOnceWithTheSameKey()
    {
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        // An enqueued answer is served before the standing one, so the first POST gets 401 and
        // every later POST gets 201.
        server.enqueue("POST", "/api/tasks", ScriptedResponse::withStatus(401));
        server.setResponse("POST", "/api/tasks", ScriptedResponse::withStatus(201));
        auto script = tokens({token("stale"), token("fresh")});
        const LiveCaptureTransport transport(server.baseUrl(), scripted(script), 5s, 5s, &session);

        QCOMPARE(describe(attempt(transport)), QStringLiteral("delivered"));
        // The first fetch is normal. The fetch after the 401 forces a refresh.
        QCOMPARE(script->forceRefresh, (QList<bool>{false, true}));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer stale"));
        QCOMPARE(requests[1].header("Authorization"), QByteArray("Bearer fresh"));
        QCOMPARE(requests[0].header("Idempotency-Key"), kLowerId);
        QCOMPARE(requests[1].header("Idempotency-Key"), kLowerId);
        // The resend differs only in its token. The idempotency key and body stay the same, so the
        // server can recognise the repeat.
        QCOMPARE(requests[1].body, requests[0].body);
    }

    void tokenFailures_endTheAttempt_data()
    {
        QTest::addColumn<QList<TokenAnswer>>("answers");
        QTest::addColumn<QList<int>>("statuses");  // server answers in order
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("tokenFetches");
        using tessaloom::support::unexpected;
        // Columns are the token answers in order, the server statuses in order, the expected
        // description, the number of requests and the number of token fetches. A failed token
        // fetch ends the attempt without a request. The error code "authentication_invalid" counts
        // as unauthorized. Other service and network errors are transient, and their code appears
        // in the message.
        QTest::newRow("nobody signed in")
            << QList<TokenAnswer>{nobody()} << QList<int>{201} << "unauthorized" << 0 << 1;
        QTest::newRow("fetch cancelled") << QList<TokenAnswer>{TokenAnswer(
            unexpected(FakeIdentityClient::cancelledError()))}
                                         << QList<int>{201} << "transient \"Token fetch cancelled\"" << 0 << 1;
        QTest::newRow("service error") << QList<TokenAnswer>{TokenAnswer(
            unexpected(FakeIdentityClient::serviceError("server_error")))}
                                       << QList<int>{201} << "transient \"Token fetch failed: server_error\"" << 0 << 1;
        QTest::newRow("session gone") << QList<TokenAnswer>{TokenAnswer(
            unexpected(FakeIdentityClient::serviceError("authentication_invalid")))}
                                      << QList<int>{201} << "unauthorized" << 0 << 1;
        QTest::newRow("401, then nobody signed in")
            << QList<TokenAnswer>{token("a"), nobody()} << QList<int>{401, 201} << "unauthorized" << 1 << 2;
        QTest::newRow("401, then a network error")
            << QList<TokenAnswer>{token("a"), TokenAnswer(unexpected(FakeIdentityClient::networkError(-1009)))}
            << QList<int>{401, 201} << "transient \"Token fetch failed: -1009\"" << 1 << 2;
        // When the token fetch after the 401 succeeds, the resend's own answer decides the
        // outcome, here the 422 rejection.
        QTest::newRow("401, then 422") << QList<TokenAnswer>{token("a"), token("b")} << QList<int>{401, 422}
                                       << "rejected \"The server rejected this capture.\"" << 2 << 2;
    }
    void tokenFailures_endTheAttempt()
    {
        QFETCH(QList<TokenAnswer>, answers);
        QFETCH(QList<int>, statuses);
        QFETCH(QString, expected);
        QFETCH(int, requests);
        QFETCH(int, tokenFetches);
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        // The statuses are queued in order, one per expected POST.
        for (int status : statuses)
            server.enqueue("POST", "/api/tasks", ScriptedResponse::withStatus(status));
        auto script = std::make_shared<ScriptedTokens>();
        script->answers.assign(answers.begin(), answers.end());
        const LiveCaptureTransport transport(server.baseUrl(), scripted(script), 5s, 5s, &session);

        QCOMPARE(describe(attempt(transport)), expected);
        QCOMPARE(server.requestCount(), requests);
        QCOMPARE(script->forceRefresh.size(), tokenFetches);
    }

    void noBaseURL_failsWithoutTokenOrRequest()
    {
        HttpSession session(makeCurlHttpEngine);
        auto script = tokens({token("t")});
        // Without a base URL the attempt fails as transient before any token is asked for.
        const LiveCaptureTransport transport(std::nullopt, scripted(script), 5s, 5s, &session);
        QCOMPARE(describe(attempt(transport)), QStringLiteral("transient \"No API base URL configured\""));
        QVERIFY(script->forceRefresh.isEmpty());
    }

    void networkError_isTransientWithItsDescription()
    {
        HttpSession session(makeCurlHttpEngine);
        const RefusingPort refusing;
        const QUrl closed(QStringLiteral("http://127.0.0.1:%1/").arg(refusing.port()));
        const LiveCaptureTransport transport(closed, scripted(tokens({token("t")})), 5s, 5s, &session);
        const CaptureDelivery delivery = attempt(transport);
        QCOMPARE(delivery.kind, Kind::Transient);
        // The session's refused-connection description passes through as the transient message.
        // QVERIFY2 prints that message if the check fails.
        QVERIFY2(delivery.message.contains(QStringLiteral("refused"), Qt::CaseInsensitive),
                 qPrintable(delivery.message));
    }

    // The server holds its 201 back for 400 ms. That is longer than the 100 ms interactive timeout
    // and shorter than the 5 s background one.
    void timeout_dependsOnTheInteractiveFlag_data()
    {
        QTest::addColumn<bool>("interactive");
        QTest::addColumn<QString>("expected");
        QTest::newRow("interactive: short timeout") << true << "transient \"The request timed out.\"";
        QTest::newRow("background: long timeout") << false << "delivered";
    }
    void timeout_dependsOnTheInteractiveFlag()
    {
        QFETCH(bool, interactive);
        QFETCH(QString, expected);
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        server.setResponse("POST", "/api/tasks", ScriptedResponse{201, {}, {}, "application/json", 400ms});
        const LiveCaptureTransport transport(server.baseUrl(), scripted(tokens({token("t")})), 100ms, 5s, &session);
        QCOMPARE(describe(attempt(transport, sampleCapture(), interactive)), expected);
        // One request in either case: a timed-out attempt is not retried within the attempt.
        QCOMPARE(server.requestCount(), 1);
    }

    // A redirected task would come back as a GET whose 200 reads as delivered: the 3xx is the answer,
    // the capture stays for a later attempt, and nothing reaches the other host.
    void redirect_isTransientAndNeverFollowed_data() { addRedirectRows(); }
    // The rows from addRedirectRows supply the status and whether the Location stays on the same
    // server.
    void redirect_isTransientAndNeverFollowed()
    {
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        TestHttpServer other;
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the servers: closes its connections first
        const QUrl landing = (sameOrigin ? server : other).url(QStringLiteral("/api/tasks/landed"));
        server.setResponse("POST", "/api/tasks", ScriptedResponse{status, {{"Location", landing.toEncoded()}}, {}});
        // Both servers answer GET and POST on the landing path, so any follow would succeed and be
        // counted.
        for (TestHttpServer *s : {&server, &other}) {
            s->setResponse("GET", "/api/tasks/landed", ScriptedResponse::withStatus(200));
            s->setResponse("POST", "/api/tasks/landed", ScriptedResponse::withStatus(201));
        }
        const LiveCaptureTransport transport(server.baseUrl(), scripted(tokens({token("t")})), 5s, 5s, &session);

        const QString expected = QStringLiteral("transient \"HTTP %1\"").arg(status);
        QCOMPARE(describe(attempt(transport, sampleCapture(), true)), expected);
        // The same holds for interactive and background attempts, which is why the server records
        // two POSTs.
        QCOMPARE(describe(attempt(transport, sampleCapture(), false)), expected);
        const auto received = server.requests();
        QCOMPARE(received.size(), 2);
        for (const RecordedRequest &request : received) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, QByteArray("/api/tasks"));
        }
        QCOMPARE(other.requestCount(), 0);
    }

    // Endless answers and trickling servers end within the attempt's timeout, as a transient failure.
    void hostileAnswer_isTransientWithinTheTimeout_data()
    {
        // The answer's status is 500 in both rows, so its body is read and capped. The endless row
        // has a 30 s timeout, so only the size limit can end it. The trickle row has 400 ms, so
        // only the timeout can.
        QTest::addColumn<StreamedBody>("stream");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("timeoutMs");
        QTest::newRow("endless body") << StreamedBody{QByteArray(8 * 1024, 'x'), 0ms, -1}
                                      << QStringLiteral("The answer is larger than the limit of %1 bytes.")
                                             .arg(LiveCaptureTransport::kMaxAnswerBytes)
                                      << 30000;
        QTest::newRow("one byte at a time")
            << StreamedBody{"x", 50ms, -1} << QStringLiteral("The request timed out.") << 400;
    }
    void hostileAnswer_isTransientWithinTheTimeout()
    {
        QFETCH(StreamedBody, stream);
        QFETCH(QString, message);
        QFETCH(int, timeoutMs);
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        server.setResponse("POST", "/api/tasks", ScriptedResponse::streamed(500, stream));
        const std::chrono::milliseconds timeout(timeoutMs);
        const LiveCaptureTransport transport(server.baseUrl(), scripted(tokens({token("t")})), timeout, timeout,
                                             &session);
        QCOMPARE(describe(attempt(transport)), QStringLiteral("transient \"%1\"").arg(message));
        // Only the flood row sends with no interval. There the client must close the stream, while
        // the trickle ends because its time runs out.
        if (stream.interval < 10ms)  // a flood is cut off as it arrives
            QTRY_COMPARE_WITH_TIMEOUT(server.streamsCutByClient(), 1, 10000);
    }

    // The whole road as the queue drives it: from its own thread, with the application's token provider.
    void attemptFromAnotherThread_usesTheIdentityClientAndResumesThere()
    {
        // The fake is installed as the shared identity client that fetchSessionToken reads. It
        // serves "stale" once and then "fresh".
        FakeIdentityClient identity;
        identity.installAsShared();
        identity.enqueueTokenAnswer(token("stale"));
        identity.setToken(QStringLiteral("fresh"));
        TestHttpServer server;
        HttpSession session(makeCurlHttpEngine);  // after the server: closes its connections first
        server.enqueue("POST", "/v1/api/tasks", ScriptedResponse::withStatus(401));
        server.setResponse("POST", "/v1/api/tasks", ScriptedResponse::withStatus(201));
        // The transport is held in a shared pointer so the lambda passed to the queue thread keeps
        // it alive.
        auto transport = std::make_shared<LiveCaptureTransport>(server.url(QStringLiteral("/v1")), fetchSessionToken,
                                                                5s, 5s, &session);

        QThread queueThread;
        queueThread.start();
        const auto run = runOnThread<CaptureDelivery>(
            queueThread, [transport] { return transport->attemptDelivery(sampleCapture(), false); });
        queueThread.quit();
        queueThread.wait();

        QVERIFY(run.result.has_value());
        QCOMPARE(describe(*run.result), QStringLiteral("delivered"));
        // The attempt resumes on the queue thread that started it.
        QCOMPARE(run.resumedOn, &queueThread);
        QCOMPARE(identity.forceRefreshFlags(), (QList<bool>{false, true}));
        // Each token call ran on the thread running this test, not on the queue thread, even
        // though the attempt itself ran there.
        for (const auto &call : identity.tokenCalls())
            QCOMPARE(call.thread, QThread::currentThread());
        // The resend after the 401 carried the refreshed token.
        QCOMPARE(server.requests().value(1).header("Authorization"), QByteArray("Bearer fresh"));
    }

    // classify needs only the status and the response. A fractional Retry-After of 2.5 is kept, an
    // informational 102 is transient, and a 413 uses the "error" field from the body.
    void classify_readsOnlyTheStatusAndTheAnswer()
    {
        HttpResponse response;
        response.headers = {{"Retry-After", "2.5"}};
        QVERIFY(LiveCaptureTransport::classify(429, response) == CaptureDelivery::rateLimited(2.5));
        QVERIFY(LiveCaptureTransport::classify(102, response)
                == CaptureDelivery::transient(QStringLiteral("HTTP 102")));
        response.body = R"({"error":"x"})";
        QVERIFY(LiveCaptureTransport::classify(413, response) == CaptureDelivery::rejected(QStringLiteral("x")));
    }
};

// Runs without a GUI, with a QCoreApplication event loop for the coroutines and servers.
QTEST_GUILESS_MAIN(TestLiveCaptureTransport)
#include "tst_livecapturetransport.moc"
