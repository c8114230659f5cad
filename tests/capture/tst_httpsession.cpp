/*
 * Tests HttpSession with the curl engine against local servers: TestHttpServer plays back scripted
 * answers and records what arrives, RawServer writes raw bytes, and RefusingPort refuses every
 * connection. Each test builds a session from makeCurlHttpEngine, sends an HttpRequest and awaits
 * the task through awaitTask, often with a deadline of its own. The result has two layers. The
 * outer optional is empty only when the await did not finish. The inner value holds either an
 * HttpResponse or an HttpError whose kind the tests compare. The last tests check the URL helpers
 * appendingPathComponent and appendingPathSegments, which need no session.
 */
#include "capture/HttpEngine.h"
#include "capture/HttpSession.h"
#include "common/CoroTest.h"
#include "common/RawServer.h"
#include "common/TestHttpServer.h"

#include <QMutex>
#include <QScopeGuard>
#include <QTest>

// QFETCH can only read column types that are known to the meta-type system, so each custom column
// type used below is declared here.
Q_DECLARE_METATYPE(tessaloom::capture::HttpRedirects)

using namespace tessaloom::capture;
using namespace tessaloom::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(tessaloom::testing::ScriptedResponse)
Q_DECLARE_METATYPE(tessaloom::capture::HttpHeaders)

class TestHttpSession final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A round trip through one request: the method, a custom header and a body with a control byte
    // go out unchanged, and the status, body and headers come back.
    void send_deliversMethodHeadersAndBody_andReturnsTheResponse()
    {
        TestHttpServer server;
        server.setResponse("PUT", "/echo",
                           ScriptedResponse{207, {{"X-Answer", "42"}, {"Retry-After", "7"}}, "{\"ok\":true}"});
        // The engine factory itself is handed to the session rather than an engine, so the session
        // decides when to build the engine.
        HttpSession session(makeCurlHttpEngine);
        // The fields go in the order method, URL, headers, body, timeout. This order holds for
        // every request built in both test files.
        HttpRequest request{"PUT", server.url(QStringLiteral("/echo")), {{"X-Custom", "value"}}, "body \x01 bytes", 5s};
        const auto result = awaitTask(session.send(request));
        QVERIFY(result.has_value());
        QVERIFY(result->hasValue());
        const HttpResponse &response = result->value();
        QCOMPARE(response.statusCode, 207);
        QCOMPARE(response.body, QByteArray("{\"ok\":true}"));
        // The two lookups use a different case from the one the server sent, so header names must
        // match without regard to case.
        QCOMPARE(response.header("x-answer"), QByteArray("42"));
        QCOMPARE(response.header("RETRY-AFTER"), QByteArray("7"));
        // A missing header gives a null byte array, which is not the same as a header that is
        // present with an empty value.
        QVERIFY(response.header("Missing").isNull());

        // Exactly one recorded request shows that the session made no retry and no second request
        // of its own.
        const auto received = server.requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].method, QByteArray("PUT"));
        QCOMPARE(received[0].header("X-Custom"), QByteArray("value"));
        QCOMPARE(received[0].body, QByteArray("body \x01 bytes"));
    }

    // Client and server error statuses, up to 599 at the top of the range. Each row is named by
    // its status number.
    void send_errorStatusIsAResponseNotAFailure_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {400, 401, 403, 404, 405, 407, 408, 409, 410, 413, 418, 422, 429, 500, 501, 503, 599})
            QTest::addRow("%d", status) << status;
    }
    // Any status the server sends is a successful result carrying that status and its body. Only
    // failures of the transfer itself become HttpError.
    void send_errorStatusIsAResponseNotAFailure()
    {
        QFETCH(int, status);
        TestHttpServer server;
        server.setResponse("GET", "/s", ScriptedResponse::json(status, "{\"error\":\"no\"}"));
        HttpSession session(makeCurlHttpEngine);
        const auto result = awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/s")), {}, {}, 5s}));
        QVERIFY(result && result->hasValue());
        QCOMPARE(result->value().statusCode, status);
        QCOMPARE(result->value().body, QByteArray("{\"error\":\"no\"}"));
    }

    void send_connectionRefused_isANetworkErrorAtOnce()
    {
        // The request timeout is 30 s, but the await gives up after 5 s, so the refusal has to be
        // reported as soon as it happens rather than when the timeout runs out.
        HttpSession session(makeCurlHttpEngine);
        const RefusingPort refusing;
        QUrl url(QStringLiteral("http://127.0.0.1:%1/x").arg(refusing.port()));
        const auto result = awaitTask(session.send(HttpRequest{"GET", url, {}, {}, 30s}), 5s);
        QVERIFY(result.has_value());
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::Refused);
        // The kind alone is not enough: a refused request must also carry a description that a
        // person can read.
        QVERIFY(!result->error().description.isEmpty());
    }

    // The timeout bounds the whole request: a silent server, and one that keeps the line busy with a
    // byte now and then, are both cut off when the time is up.
    void send_timeoutBoundsTheWholeRequest_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        // The last field holds the answer back for 1500 ms, well past the 400 ms timeout set in
        // the test below.
        QTest::newRow("silent") << ScriptedResponse{200, {}, "late", "text/plain", 1500ms};
        // One byte every 50 ms. The count -1, used for the endless rows elsewhere too, keeps it
        // going forever, so the bytes keep the line alive but never finish the answer.
        QTest::newRow("one byte at a time") << ScriptedResponse::streamed(200, {"x", 50ms, -1});
    }
    void send_timeoutBoundsTheWholeRequest()
    {
        QFETCH(ScriptedResponse, answer);
        TestHttpServer server;
        server.setResponse("GET", "/slow", answer);
        HttpSession session(makeCurlHttpEngine);
        // The request allows 400 ms, and the await allows 20 s. The slack shows that the session
        // ended the request itself and was not cut off by the test harness.
        const auto result =
            awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/slow")), {}, {}, 400ms}), 20s);
        QVERIFY(result.has_value());
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::Timeout);
        // The exact wording is checked because LiveCaptureTransport passes this text on in its own
        // messages.
        QCOMPARE(result->error().description, QStringLiteral("The request timed out."));
    }

    // A server that closes before the body it announced has all come: the caller learns of a broken
    // connection, never of an answer with part of its body.
    void send_answerCutOffBeforeItsLength_isANetworkError_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("readsSuccessBody");
        // Each row names the method, the bytes that follow the header, and whether the caller
        // reads a successful body. The sent part is either empty or 5 bytes, both far short of the
        // 100 that Content-Length announces.
        QTest::newRow("GET, headers only") << QByteArray("GET") << QByteArray() << true;
        QTest::newRow("GET, part of the body") << QByteArray("GET") << QByteArray("{\"cut") << true;
        QTest::newRow("POST, headers only") << QByteArray("POST") << QByteArray() << true;
        QTest::newRow("POST, part of the body") << QByteArray("POST") << QByteArray("{\"cut") << true;
        // Even where the body would not be read: a broken connection is no answer.
        QTest::newRow("POST, body unread, headers only") << QByteArray("POST") << QByteArray() << false;
        QTest::newRow("POST, body unread, part of it") << QByteArray("POST") << QByteArray("{\"cut") << false;
    }
    void send_answerCutOffBeforeItsLength_isANetworkError()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, sent);
        QFETCH(bool, readsSuccessBody);
        // The handler writes a 201 header that promises 100 bytes, then only the bytes from the
        // row, and does no more.
        RawServer server([sent](RawConnection &connection) {
            connection.write("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                             + sent);
        });
        HttpSession session(makeCurlHttpEngine);
        const QUrl url = server.url(QStringLiteral("/cut"));
        // Twenty attempts run on the same session. Every one must report ClosedEarly, so a
        // connection that broke earlier cannot turn a later attempt into a partial answer.
        for (int attempt = 0; attempt < 20; ++attempt) {
            HttpRequest request{method, url, {}, "{}", 5s};
            // Even when the caller skips the body of a 2xx answer, a cut-off answer is still an
            // error and not a success.
            request.readsSuccessBody = readsSuccessBody;
            const auto result = awaitTask(session.send(request));
            QVERIFY(result.has_value());
            QVERIFY(!result->hasValue());
            QCOMPARE(result->error().kind, HttpError::Kind::ClosedEarly);
        }
    }

    // runOnThread starts the send on the worker thread and records which thread the coroutine
    // started on and which thread it resumed on.
    void send_fromAnotherThread_resumesThereAndNotOnTheNetworkThread()
    {
        TestHttpServer server;
        server.setResponse("GET", "/t", ScriptedResponse::json(200, "{}"));
        HttpSession session(makeCurlHttpEngine);
        QThread worker;
        worker.start();
        const QUrl url = server.url(QStringLiteral("/t"));
        const auto run = runOnThread<HttpResult>(worker, [&session, url] {
            return session.send(HttpRequest{"GET", url, {}, {}, 5s});
        });
        // The worker is stopped and joined before the checks, so the recorded run can no longer
        // change.
        worker.quit();
        worker.wait();
        QVERIFY(run.result.has_value());
        QVERIFY(run.result->hasValue());
        QCOMPARE(run.startedOn, &worker);
        QCOMPARE(run.resumedOn, &worker);
    }

    // Twenty sends are started together on one session before any of them is awaited. The handler
    // echoes each request target as the body, so every result can be matched to the request that
    // produced it.
    void send_manyConcurrentRequests_allAnswer()
    {
        TestHttpServer server;
        server.setHandler("GET", "/n",
                          [](const RecordedRequest &request) { return ScriptedResponse::json(200, request.target); });
        HttpSession session(makeCurlHttpEngine);
        std::vector<std::optional<HttpResult>> results(20);
        int finished = 0;
        // The lambda captures nothing and takes everything as parameters. Each coroutine frame
        // therefore owns its copy of the URL, and holds references to the results, counter and
        // session, all of which outlive the wait below.
        const auto one = [](HttpSession &s, QUrl url, std::optional<HttpResult> &out, int &count) -> QCoro::Task<> {
            // GCC 12 destroys a braced temporary inside a co_await expression twice: name it first.
            HttpRequest request{"GET", url, {}, {}, 5s};
            out.emplace(co_await s.send(std::move(request)));
            ++count;
        };
        for (int i = 0; i < 20; ++i) {
            QUrl url = server.url(QStringLiteral("/n"));
            url.setQuery(QStringLiteral("i=%1").arg(i));
            // The returned task is dropped, not awaited. Each coroutine finishes on the event
            // loop, which QTRY_COMPARE_WITH_TIMEOUT keeps running.
            one(session, url, results[i], finished);
        }
        // The test waits up to 10 s for all 20 to finish, which it learns from the shared counter.
        QTRY_COMPARE_WITH_TIMEOUT(finished, 20, 10000);
        for (int i = 0; i < 20; ++i) {
            QVERIFY(results[i]->hasValue());
            // For i = 3, the URL is /n?i=3, so the body must be exactly "/n?i=3". A swapped or
            // merged answer would fail here.
            QCOMPARE(results[i]->value().body, QByteArray("/n?i=") + QByteArray::number(i));
        }
    }

    // The server delays its answer by 800 ms, which leaves a request still in flight when
    // shutdown() is called.
    void shutdown_cancelsWhatIsInFlight_andLaterSends()
    {
        TestHttpServer server;
        server.setResponse("GET", "/slow", ScriptedResponse{200, {}, "late", "text/plain", 800ms});
        HttpSession session(makeCurlHttpEngine);
        std::optional<HttpResult> inFlight;
        const auto start = [](HttpSession &s, QUrl url, std::optional<HttpResult> &out) -> QCoro::Task<> {
            HttpRequest request{"GET", url, {}, {}, 5s};
            out.emplace(co_await s.send(std::move(request)));
        };
        start(session, server.url(QStringLiteral("/slow")), inFlight);
        // Waiting until the server has seen the request makes sure shutdown cancels a request that
        // is truly on the wire, not one that has not started yet.
        QTRY_COMPARE(server.requestCount(), 1);
        session.shutdown();
        QTRY_VERIFY(inFlight.has_value());
        QVERIFY(!inFlight->hasValue());
        // The in-flight send completes with Cancelled rather than being left hanging or waiting
        // for the late answer.
        QCOMPARE(inFlight->error().kind, HttpError::Kind::Cancelled);

        // After shutdown, a new send must resolve to Cancelled within 1 s, which is sooner than
        // the server's 800 ms answer plus the time to connect and send would reliably allow.
        const auto later =
            awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/slow")), {}, {}, 5s}), 1s);
        QVERIFY(later.has_value());
        QCOMPARE(later->error().kind, HttpError::Kind::Cancelled);
    }

    // A 3xx to a POST is its answer: following it would re-send the request as a GET without its
    // body. A GET follows within its origin only, so the token never reaches another host; a GET
    // that carries no credentials may ask to follow to any origin (the update feed does).
    void send_redirects_data()
    {
        // The columns are the method, the redirect status, whether the Location points to the same
        // server, and the redirect policy the request asks for.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sameOrigin");
        QTest::addColumn<HttpRedirects>("redirects");
        // Every method, status and origin combination under SameOrigin, which makes 3 × 5 × 2 = 30
        // rows.
        for (const QByteArray &method : {QByteArray("POST"), QByteArray("PUT"), QByteArray("GET")})
            for (int status : {301, 302, 303, 307, 308})
                for (bool sameOrigin : {true, false})
                    QTest::addRow("%s %d %s", method.constData(), status, sameOrigin ? "same origin" : "other origin")
                        << method << status << sameOrigin << HttpRedirects::SameOrigin;
        // Eight more rows (2 methods × 2 statuses × 2 origins) ask for NoLessSafe, the policy that
        // allows following to another origin.
        for (const QByteArray &method : {QByteArray("POST"), QByteArray("GET")})
            for (int status : {302, 307})
                for (bool sameOrigin : {true, false})
                    QTest::addRow("%s %d %s, any origin asked", method.constData(), status,
                                  sameOrigin ? "same origin" : "other origin")
                        << method << status << sameOrigin << HttpRedirects::NoLessSafe;
    }
    // Each row's outcome follows the rule in the comment above. For example, GET 302 to the other
    // origin under SameOrigin gives RedirectRefused, while POST 307 to the same origin returns the
    // 307 itself with its {"moved":true} body.
    void send_redirects()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        QFETCH(HttpRedirects, redirects);
        // The two servers differ at least in port, so to the session they are two different
        // origins.
        TestHttpServer other;
        TestHttpServer server;
        const TestHttpServer &target = sameOrigin ? server : other;
        // The Location header carries an absolute, encoded URL on the chosen target server.
        const QByteArray location = target.url(QStringLiteral("/landed")).toEncoded();
        server.setResponse(method, "/start", ScriptedResponse{status, {{"Location", location}}, "{\"moved\":true}"});
        // /landed answers every method on both servers. A redirect that was wrongly followed would
        // then succeed and be counted, instead of failing on a missing route.
        for (TestHttpServer *s : {&server, &other})
            for (const QByteArray &m : {QByteArray("GET"), QByteArray("POST"), QByteArray("PUT")})
                s->setResponse(m, "/landed", ScriptedResponse::json(200, "{\"landed\":true}"));
        HttpSession session(makeCurlHttpEngine);

        // Only the GET has no body. POST and PUT send "{}", which a followed redirect would drop.
        const QByteArray body = method == "GET" ? QByteArray() : QByteArray("{}");
        HttpRequest request{
            method, server.url(QStringLiteral("/start")), {{"Authorization", "Bearer secret"}}, body, 5s};
        request.redirects = redirects;
        const auto result = awaitTask(session.send(request));
        QVERIFY(result.has_value());

        // This mirrors the session's rule: only a GET follows, and only to the same origin unless
        // NoLessSafe is asked for.
        const bool follows = method == "GET" && (sameOrigin || redirects == HttpRedirects::NoLessSafe);
        if (follows) {
            QVERIFY(result->hasValue());
            QCOMPARE(result->value().statusCode, 200);
            QCOMPARE(result->value().body, QByteArray("{\"landed\":true}"));
            QCOMPARE(target.requests("GET", "/landed").size(), 1);
            if (sameOrigin) {
                QCOMPARE(other.requestCount(), 0);
                // Within the same origin, the bearer token goes along to the new location.
                QCOMPARE(server.requests("GET", "/landed")[0].header("Authorization"), QByteArray("Bearer secret"));
            } else {
                // When a NoLessSafe request is followed to another origin, the Authorization
                // header is dropped before the request leaves.
                QVERIFY(!other.requests("GET", "/landed")[0].hasHeader("Authorization"));
            }
            return;
        }
        QCOMPARE(other.requestCount(), 0);
        // In every case that does not follow, /start is hit exactly once, so nothing is resent.
        QCOMPARE(server.requests(method, "/start").size(), 1);
        if (method == "GET") {
            // Refused by the session rather than followed: the other host hears nothing.
            QVERIFY(!result->hasValue());
            QCOMPARE(result->error().kind, HttpError::Kind::RedirectRefused);
            QCOMPARE(server.requestCount(), 1);
        } else {
            // A POST or PUT gets the 3xx back as an ordinary response, with its status and body
            // intact.
            QVERIFY(result->hasValue());
            QCOMPARE(result->value().statusCode, status);
            QCOMPARE(result->value().body, QByteArray("{\"moved\":true}"));
            QCOMPARE(server.requestCount(), 1);
        }
    }

    // With Never, even a relative Location on the same server is not followed: the 302 comes back,
    // and /landed is never asked for.
    void send_getWithRedirectsNever_answersTheRedirect()
    {
        TestHttpServer server;
        server.setResponse("GET", "/start", ScriptedResponse{302, {{"Location", "/landed"}}, {}});
        server.setResponse("GET", "/landed", ScriptedResponse::json(200, "{}"));
        HttpSession session(makeCurlHttpEngine);
        HttpRequest request{"GET", server.url(QStringLiteral("/start")), {}, {}, 5s};
        request.redirects = HttpRedirects::Never;
        const auto result = awaitTask(session.send(request));
        QVERIFY(result && result->hasValue());
        QCOMPARE(result->value().statusCode, 302);
        QCOMPARE(server.requestCount(), 1);
    }

    // The rows are the answer, the byte limit, and whether the answer must fail. Four 1 KiB pieces
    // are 4096 bytes, exactly at the limit, and one extra byte makes 4097. The chunked rows send 4
    // chunks, so 4 × 1024 = 4096 passes and 4 × 1025 = 4100 fails. A 500 answer is capped as well.
    void send_bodyLimit_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("tooLarge");
        const QByteArray kib(1024, 'x');
        QTest::newRow("declared length at the limit")
            << ScriptedResponse::json(200, kib.repeated(4)) << qint64(4096) << false;
        QTest::newRow("declared length one over")
            << ScriptedResponse::json(200, kib.repeated(4) + "x") << qint64(4096) << true;
        QTest::newRow("error status too") << ScriptedResponse::json(500, kib.repeated(8)) << qint64(4096) << true;
        QTest::newRow("chunked at the limit")
            << ScriptedResponse::streamed(200, {kib, 0ms, 4}) << qint64(4096) << false;
        QTest::newRow("chunked one over")
            << ScriptedResponse::streamed(200, {kib + "x", 0ms, 4}) << qint64(4096) << true;
    }
    void send_bodyLimit()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(qint64, limit);
        QFETCH(bool, tooLarge);
        TestHttpServer server;
        server.setResponse("GET", "/big", answer);
        HttpSession session(makeCurlHttpEngine);
        HttpRequest request{"GET", server.url(QStringLiteral("/big")), {}, {}, 5s};
        // maxResponseBytes bounds the body. A body of exactly that size still passes.
        request.maxResponseBytes = limit;
        const auto result = awaitTask(session.send(request));
        QVERIFY(result.has_value());
        if (!tooLarge) {
            QVERIFY(result->hasValue());
            // Both passing rows deliver exactly 4096 bytes, so the whole body arrived and nothing
            // was cut.
            QCOMPARE(result->value().body.size(), limit);
            return;
        }
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::TooLarge);
        // The error text must name the limit, here "4096".
        QVERIFY(result->error().description.contains(QString::number(limit)));
    }

    // The header block has a cap of its own, whatever the body's is.
    void send_headerBlockLimit_data()
    {
        // The header-block cap lies somewhere between these two sizes, 61440 and 71680 bytes, and
        // does not depend on maxResponseBytes.
        QTest::addColumn<int>("headerBytes");
        QTest::addColumn<bool>("tooLarge");
        QTest::newRow("60 KiB of headers") << 60 * 1024 << false;
        QTest::newRow("70 KiB of headers") << 70 * 1024 << true;
    }
    void send_headerBlockLimit()
    {
        QFETCH(int, headerBytes);
        QFETCH(bool, tooLarge);
        QByteArray headers;
        // Each header line is about 115 bytes. The loop stops at the first line that reaches
        // headerBytes, so the block is at most one line larger than asked.
        for (int i = 0; headers.size() < headerBytes; ++i)
            headers += "X-Header-" + QByteArray::number(i) + ": " + QByteArray(100, 'h') + "\r\n";
        // The body is a correct 2-byte "{}", so only the size of the header block can decide the
        // outcome.
        RawServer server([headers](RawConnection &connection) {
            connection.write("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\n{}");
        });
        HttpSession session(makeCurlHttpEngine);
        const auto result = awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/h")), {}, {}, 5s}));
        QVERIFY(result.has_value());
        // The result is an error exactly when the row expects the header block to be too large.
        QCOMPARE(!result->hasValue(), tooLarge);
        if (tooLarge)
            QCOMPARE(result->error().kind, HttpError::Kind::TooLarge);
        else
            QCOMPARE(result->value().body, QByteArray("{}"));
    }

    // A caller that never reads a 2xx body gets the answer however large that body is; any other
    // status keeps the cap, since its body is read.
    void send_unreadSuccessBody_isNoFailure_data()
    {
        // The rows cover an announced 8 KiB 2xx body over the 4096 cap, an endless 200, a 204, and
        // a 201 still trickling when the 1 s timeout runs out. All of these succeed. A 422 of 8
        // KiB fails, because a non-2xx body is read and so is capped.
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<bool>("tooLarge");
        const QByteArray kib(1024, 'x');
        QTest::newRow("201, announced length over the cap") << ScriptedResponse::json(201, kib.repeated(8)) << false;
        QTest::newRow("200, endless chunks") << ScriptedResponse::streamed(200, {kib, 0ms, -1}) << false;
        QTest::newRow("204, no body") << ScriptedResponse::withStatus(204) << false;
        QTest::newRow("201, body still coming at the deadline")
            << ScriptedResponse::streamed(201, {"x", 50ms, -1}) << false;
        QTest::newRow("422, over the cap") << ScriptedResponse::json(422, kib.repeated(8)) << true;
    }
    void send_unreadSuccessBody_isNoFailure()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(bool, tooLarge);
        TestHttpServer server;
        server.setResponse("POST", "/tasks", answer);
        HttpSession session(makeCurlHttpEngine);
        // A 1 s timeout: in the trickling row, the success is reported before the deadline, so the
        // rest of the body never matters.
        HttpRequest request{"POST", server.url(QStringLiteral("/tasks")), {}, "{}", 1s};
        request.maxResponseBytes = 4096;
        request.readsSuccessBody = false;
        const auto result = awaitTask(session.send(request));
        QVERIFY(result.has_value());
        if (tooLarge) {
            QVERIFY(!result->hasValue());
            QCOMPARE(result->error().kind, HttpError::Kind::TooLarge);
            return;
        }
        QVERIFY(result->hasValue());
        QCOMPARE(result->value().statusCode, answer.status);
        // When the body is not read, the response carries no body at all, even where the server
        // sent kilobytes.
        QVERIFY(result->value().body.isEmpty());
    }

    // What the session never sends: plain http to another computer, another scheme, a header that
    // would split into two. Refused before any connection.
    void send_refusesWhatItDoesNotSpeak_data()
    {
        // Rows with an empty URL send to the local test server, so only their headers decide the
        // outcome. The other rows name a target the session must refuse by itself.
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<HttpHeaders>("headers");
        QTest::newRow("plain http to another host") << QUrl(QStringLiteral("http://192.0.2.7/api")) << HttpHeaders{};
        QTest::newRow("another scheme") << QUrl(QStringLiteral("ftp://127.0.0.1/x")) << HttpHeaders{};
        QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/passwd")) << HttpHeaders{};
        QTest::newRow("line break in a value") << QUrl() << HttpHeaders{{"Authorization", "Bearer t\r\nX-Injected: 1"}};
        QTest::newRow("line break in a name") << QUrl() << HttpHeaders{{"X-A\nB", "1"}};
    }
    void send_refusesWhatItDoesNotSpeak()
    {
        QFETCH(QUrl, url);
        QFETCH(HttpHeaders, headers);
        TestHttpServer server;
        server.setResponse("GET", "/x", ScriptedResponse::json(200, "{}"));
        HttpSession session(makeCurlHttpEngine);
        // The 30 s timeout against a 5 s await shows the refusal comes without any attempt to
        // connect.
        const auto result = awaitTask(
            session.send(HttpRequest{"GET", url.isEmpty() ? server.url(QStringLiteral("/x")) : url, headers, {}, 30s}),
            5s);
        QVERIFY(result.has_value());
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::NotAllowed);
        // The local server sees nothing, even for header rows that point at it, so the checks come
        // before any connection.
        QCOMPARE(server.requestCount(), 0);
    }

    // The usual proxy variables are honoured, but never for this computer.
    void send_proxyVariables_honouredButNeverForLoopback()
    {
        // The proxy handler can run off the test thread. The shared list and mutex are captured by
        // value so they stay alive inside the handler, and every access is locked.
        auto seen = std::make_shared<QList<QByteArray>>();
        auto mutex = std::make_shared<QMutex>();
        RawServer proxy([seen, mutex](RawConnection &connection) {
            {
                QMutexLocker lock(mutex.get());
                // Only the first line of each request is recorded: the request line a proxy
                // receives.
                seen->append(connection.request().split('\r').value(0));
            }
            // The proxy refuses everything with 403, so any request sent through it fails.
            connection.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        });
        TestHttpServer server;
        server.setResponse("GET", "/direct", ScriptedResponse::json(200, "{}"));
        const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
        // Every proxy variable that could steer the session is saved and cleared, so the test
        // starts from a known environment whatever the machine has set.
        const QByteArray names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
        QHash<QByteArray, std::optional<QByteArray>> saved;
        for (const QByteArray &name : names) {
            saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
            qunsetenv(name);
        }
        // The guard puts back each saved value, or unsets the variable, on every way out of the
        // test, including a failed check that returns early.
        const auto restore = qScopeGuard([&] {
            for (const QByteArray &name : names)
                saved[name] ? qputenv(name, *saved[name]) : qunsetenv(name);
        });
        // Only the lowercase http and https variables are set, and no no_proxy is set, so
        // bypassing loopback must be the session's own rule.
        qputenv("http_proxy", proxyUrl);
        qputenv("https_proxy", proxyUrl);

        HttpSession session(makeCurlHttpEngine);
        const auto direct =
            awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/direct")), {}, {}, 5s}));
        QVERIFY(direct && direct->hasValue());
        QCOMPARE(direct->value().statusCode, 200);
        // The loopback request was answered directly, and the proxy saw no connection at all.
        QCOMPARE(proxy.connections(), 0);

        // An https URL on a reserved .invalid name goes through the proxy. The proxy's 403 to the
        // tunnel request makes it fail.
        const auto proxied = awaitTask(
            session.send(HttpRequest{"GET", QUrl(QStringLiteral("https://tessaloom.invalid/api/deck")), {}, {}, 5s}));
        QVERIFY(proxied && !proxied->hasValue());
        QMutexLocker lock(mutex.get());
        // Exactly one tunnel request was seen, for that host on port 443.
        QCOMPARE(*seen, QList<QByteArray>{"CONNECT tessaloom.invalid:443 HTTP/1.1"});
    }

    // The transfer is aborted as the bytes arrive: the endless answer ends because the client hung up.
    void send_endlessBody_isAbortedAtTheLimit()
    {
        // 16 KiB chunks arrive forever against a 256 KiB limit, so the limit is crossed after
        // about 16 chunks, well before the 30 s timeout.
        TestHttpServer server;
        server.setResponse("GET", "/endless", ScriptedResponse::streamed(200, {QByteArray(16 * 1024, 'x'), 0ms, -1}));
        HttpSession session(makeCurlHttpEngine);
        HttpRequest request{"GET", server.url(QStringLiteral("/endless")), {}, {}, 30s};
        request.maxResponseBytes = 256 * 1024;
        const auto result = awaitTask(session.send(request), 20s);
        QVERIFY(result.has_value());
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::TooLarge);
        // The server counts a stream that the client closed. This shows the session hung up as
        // soon as the limit was crossed, and did not keep draining.
        QTRY_COMPARE_WITH_TIMEOUT(server.streamsCutByClient(), 1, 10000);
    }

    // The rows show that exactly one slash joins base and path whether or not the base ends in
    // one, that a base path prefix stays, and that the query moves after the new path. Reserved
    // characters in the path become path data: "a b?c#d%e" turns into "a%20b%3Fc%23d%25e". A slash
    // in the path still separates segments.
    void appendingPathComponent_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no path") << "https://api.example.test"
                                 << "api/tasks"
                                 << "https://api.example.test/api/tasks";
        QTest::newRow("trailing slash") << "https://api.example.test/"
                                        << "api/tasks"
                                        << "https://api.example.test/api/tasks";
        QTest::newRow("prefix") << "http://127.0.0.1:8080/v1"
                                << "api/deck"
                                << "http://127.0.0.1:8080/v1/api/deck";
        QTest::newRow("prefix and slash") << "http://127.0.0.1:8080/v1/"
                                          << "api/user/timezone"
                                          << "http://127.0.0.1:8080/v1/api/user/timezone";
        QTest::newRow("query kept") << "https://h.test/v1?x=1"
                                    << "api/tasks"
                                    << "https://h.test/v1/api/tasks?x=1";
        QTest::newRow("odd characters encoded") << "https://h.test/"
                                                << "tasks/a b?c#d%e"
                                                << "https://h.test/tasks/a%20b%3Fc%23d%25e";
    }
    void appendingPathComponent()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // The comparison uses the fully encoded form, so any percent-escapes show up as they would
        // on the wire.
        QCOMPARE(tessaloom::capture::appendingPathComponent(QUrl(base), path).toString(QUrl::FullyEncoded), expected);
    }

    // Unlike appendingPathComponent, each segment is encoded on its own, so a slash inside a
    // segment becomes %2F. "a/../b" therefore cannot climb out of /tasks.
    void appendingPathSegments_encodesSlashesWithinASegment()
    {
        const QUrl base(QStringLiteral("https://h.test/v1/"));
        QCOMPARE(
            appendingPathSegments(base, {QStringLiteral("tasks"), QStringLiteral("t_1")}).toString(QUrl::FullyEncoded),
            QStringLiteral("https://h.test/v1/tasks/t_1"));
        QCOMPARE(appendingPathSegments(base, {QStringLiteral("tasks"), QStringLiteral("a/../b")})
                     .toString(QUrl::FullyEncoded),
                 QStringLiteral("https://h.test/v1/tasks/a%2F..%2Fb"));
        // A base with no trailing slash still gets one separator: "/id" plus "a/b?c" gives
        // "/id/a%2Fb%3Fc".
        QCOMPARE(appendingPathSegments(QUrl(QStringLiteral("https://e.com/id")), {QStringLiteral("a/b?c")})
                     .toString(QUrl::FullyEncoded),
                 QStringLiteral("https://e.com/id/a%2Fb%3Fc"));
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so an event loop exists without any
// GUI.
QTEST_GUILESS_MAIN(TestHttpSession)
#include "tst_httpsession.moc"
