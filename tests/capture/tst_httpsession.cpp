#include "capture/HttpSession.h"
#include "common/CoroTest.h"
#include "common/TestHttpServer.h"

#include <QNetworkReply>
#include <QTest>

using namespace tessaloom::capture;
using namespace tessaloom::testing;
using namespace std::chrono_literals;

class TestHttpSession final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void send_deliversMethodHeadersAndBody_andReturnsTheResponse()
    {
        TestHttpServer server;
        server.setResponse("PUT", "/echo",
                           ScriptedResponse{207, {{"X-Answer", "42"}, {"Retry-After", "7"}}, "{\"ok\":true}"});
        HttpSession session;
        HttpRequest request{"PUT", server.url(QStringLiteral("/echo")), {{"X-Custom", "value"}}, "body \x01 bytes", 5s};
        const auto result = awaitTask(session.send(request));
        QVERIFY(result.has_value());
        QVERIFY(result->hasValue());
        const HttpResponse &response = result->value();
        QCOMPARE(response.statusCode, 207);
        QCOMPARE(response.body, QByteArray("{\"ok\":true}"));
        QCOMPARE(response.header("x-answer"), QByteArray("42"));
        QCOMPARE(response.header("RETRY-AFTER"), QByteArray("7"));
        QVERIFY(response.header("Missing").isNull());

        const auto received = server.requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].method, QByteArray("PUT"));
        QCOMPARE(received[0].header("X-Custom"), QByteArray("value"));
        QCOMPARE(received[0].body, QByteArray("body \x01 bytes"));
    }

    void send_errorStatusIsAResponseNotAFailure_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {400, 401, 403, 404, 405, 407, 408, 409, 410, 413, 418, 422, 429, 500, 501, 503, 599})
            QTest::addRow("%d", status) << status;
    }
    void send_errorStatusIsAResponseNotAFailure()
    {
        QFETCH(int, status);
        TestHttpServer server;
        server.setResponse("GET", "/s", ScriptedResponse::json(status, "{\"error\":\"no\"}"));
        HttpSession session;
        const auto result = awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/s")), {}, {}, 5s}));
        QVERIFY(result && result->hasValue());
        QCOMPARE(result->value().statusCode, status);
        QCOMPARE(result->value().body, QByteArray("{\"error\":\"no\"}"));
    }

    void send_connectionRefused_isANetworkErrorAtOnce()
    {
        HttpSession session;
        const RefusingPort refusing;
        QUrl url(QStringLiteral("http://127.0.0.1:%1/x").arg(refusing.port()));
        const auto result = awaitTask(session.send(HttpRequest{"GET", url, {}, {}, 30s}), 5s);
        QVERIFY(result.has_value());
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::Network);
        QCOMPARE(result->error().code, int(QNetworkReply::ConnectionRefusedError));
        QVERIFY(!result->error().description.isEmpty());
    }

    void send_slowServer_timesOut()
    {
        TestHttpServer server;
        server.setResponse("GET", "/slow", ScriptedResponse{200, {}, "late", "text/plain", 1500ms});
        HttpSession session;
        const auto result = awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/slow")), {}, {}, 200ms}), 5s);
        QVERIFY(result.has_value());
        QVERIFY(!result->hasValue());
        QCOMPARE(result->error().kind, HttpError::Kind::Network);
        QCOMPARE(result->error().code, int(QNetworkReply::TimeoutError));
        QCOMPARE(result->error().description, QStringLiteral("The request timed out."));
    }

    void send_fromAnotherThread_resumesThereAndNotOnTheNetworkThread()
    {
        TestHttpServer server;
        server.setResponse("GET", "/t", ScriptedResponse::json(200, "{}"));
        HttpSession session;
        QThread worker;
        worker.start();
        const QUrl url = server.url(QStringLiteral("/t"));
        const auto run = runOnThread<HttpResult>(worker, [&session, url] {
            return session.send(HttpRequest{"GET", url, {}, {}, 5s});
        });
        worker.quit();
        worker.wait();
        QVERIFY(run.result.has_value());
        QVERIFY(run.result->hasValue());
        QCOMPARE(run.startedOn, &worker);
        QCOMPARE(run.resumedOn, &worker);
    }

    void send_manyConcurrentRequests_allAnswer()
    {
        TestHttpServer server;
        server.setHandler("GET", "/n", [](const RecordedRequest &request) {
            return ScriptedResponse::json(200, request.target);
        });
        HttpSession session;
        std::vector<std::optional<HttpResult>> results(20);
        int finished = 0;
        const auto one = [](HttpSession &s, QUrl url, std::optional<HttpResult> &out, int &count) -> QCoro::Task<> {
            // GCC 12 destroys a braced temporary inside a co_await expression twice: name it first.
            HttpRequest request{"GET", url, {}, {}, 5s};
            out.emplace(co_await s.send(std::move(request)));
            ++count;
        };
        for (int i = 0; i < 20; ++i) {
            QUrl url = server.url(QStringLiteral("/n"));
            url.setQuery(QStringLiteral("i=%1").arg(i));
            one(session, url, results[i], finished);
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished, 20, 10000);
        for (int i = 0; i < 20; ++i) {
            QVERIFY(results[i]->hasValue());
            QCOMPARE(results[i]->value().body, QByteArray("/n?i=") + QByteArray::number(i));
        }
    }

    void shutdown_cancelsWhatIsInFlight_andLaterSends()
    {
        TestHttpServer server;
        server.setResponse("GET", "/slow", ScriptedResponse{200, {}, "late", "text/plain", 800ms});
        HttpSession session;
        std::optional<HttpResult> inFlight;
        const auto start = [](HttpSession &s, QUrl url, std::optional<HttpResult> &out) -> QCoro::Task<> {
            HttpRequest request{"GET", url, {}, {}, 5s};
            out.emplace(co_await s.send(std::move(request)));
        };
        start(session, server.url(QStringLiteral("/slow")), inFlight);
        QTRY_COMPARE(server.requestCount(), 1);
        session.shutdown();
        QTRY_VERIFY(inFlight.has_value());
        QVERIFY(!inFlight->hasValue());
        QCOMPARE(inFlight->error().kind, HttpError::Kind::Cancelled);

        const auto later = awaitTask(session.send(HttpRequest{"GET", server.url(QStringLiteral("/slow")), {}, {}, 5s}), 1s);
        QVERIFY(later.has_value());
        QCOMPARE(later->error().kind, HttpError::Kind::Cancelled);
    }

    void appendingPathComponent_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no path") << "https://api.example.test" << "api/tasks" << "https://api.example.test/api/tasks";
        QTest::newRow("trailing slash") << "https://api.example.test/" << "api/tasks" << "https://api.example.test/api/tasks";
        QTest::newRow("prefix") << "http://127.0.0.1:8080/v1" << "api/deck" << "http://127.0.0.1:8080/v1/api/deck";
        QTest::newRow("prefix and slash") << "http://127.0.0.1:8080/v1/" << "api/user/timezone"
                                          << "http://127.0.0.1:8080/v1/api/user/timezone";
        QTest::newRow("query kept") << "https://h.test/v1?x=1" << "api/tasks" << "https://h.test/v1/api/tasks?x=1";
        QTest::newRow("odd characters encoded") << "https://h.test/" << "tasks/a b?c#d%e" << "https://h.test/tasks/a%20b%3Fc%23d%25e";
    }
    void appendingPathComponent()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(tessaloom::capture::appendingPathComponent(QUrl(base), path).toString(QUrl::FullyEncoded), expected);
    }

    void appendingPathSegment_encodesSlashes()
    {
        const QUrl tasks = tessaloom::capture::appendingPathComponent(QUrl(QStringLiteral("https://h.test/v1/")), QStringLiteral("tasks"));
        QCOMPARE(appendingPathSegment(tasks, QStringLiteral("t_1")).toString(QUrl::FullyEncoded), QStringLiteral("https://h.test/v1/tasks/t_1"));
        QCOMPARE(appendingPathSegment(tasks, QStringLiteral("a/../b")).toString(QUrl::FullyEncoded),
                 QStringLiteral("https://h.test/v1/tasks/a%2F..%2Fb"));
    }
};

QTEST_GUILESS_MAIN(TestHttpSession)
#include "tst_httpsession.moc"
