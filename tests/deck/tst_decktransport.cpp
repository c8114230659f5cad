/*
 * Tests the live deck transport and the deck service against a scripted local HTTP server and a
 * fake identity client. Each test queues token answers on the fake and replies on the server,
 * awaits one fetch to completion, then compares the classified outcome, the recorded requests and
 * the token calls. The rows cover HTTP status handling, decode failures, token failures, base-URL
 * joining, redirects, timeouts, the body size limit and which thread a fetch resumes on. Another
 * test checks that a dev server's real deck decodes field by field. The HTTP server lives for the
 * whole class, and init resets its recorded requests and the identity fake before every test.
 */
#include "deck/DeckService.h"
#include "deck/DeckTransport.h"

#include "DevServerProcess.h"
#include "capture/TokenProvider.h"
#include "common/CoroTest.h"
#include "common/FakeIdentityClient.h"
#include "common/RedirectRows.h"
#include "common/TestHttpServer.h"
#include "config/Config.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QTest>
#include <QThread>

using namespace tessaloom::deck;
using tessaloom::testing::FakeIdentityClient;
using tessaloom::testing::ScriptedResponse;
using tessaloom::testing::TestHttpServer;

// These registrations let QFETCH columns carry lists of scripted replies and streamed bodies as
// QVariant test data.
Q_DECLARE_METATYPE(QList<ScriptedResponse>)
Q_DECLARE_METATYPE(tessaloom::testing::StreamedBody)

namespace {

// This is the reference deck. It has one item with a known status and micro tag, and every test
// that expects a loaded outcome compares against this deck decoded.
const QByteArray kValidDeck = R"({"items":[{"id":"t1","title":"Write notes","status":"ready","microTag":"due-soon"}],
    "attentionCount":1,"completedToday":2,"remainingHours":0.5,"overflowCount":0,"generatedAt":"2024-03-05T10:00:00Z"})";
// The bytes match the valid deck except that the item's status is "done". The "200 unknown status"
// row expects a decode failure from them, so decodeDeck rejects that status.
const QByteArray kBadStatusDeck = R"({"items":[{"id":"t1","title":"x","status":"done"}],
    "attentionCount":1,"completedToday":2,"remainingHours":0.5,"overflowCount":0,"generatedAt":"2024-03-05T10:00:00Z"})";

// The transport decodes the same bytes, so a by-value comparison with this deck shows that the
// whole body was passed through unchanged.
Deck validDeck()
{
    return decodeDeck(kValidDeck).value();
}

// Builds the transient message the transport is expected to give when decoding fails. It reuses
// decodeDeck's own error description so the rows do not hard-code the decoder's wording.
QString decodeFailure(const QByteArray &body)
{
    return QStringLiteral("Decode failed: ") + decodeDeck(body).error().description;
}

// "tok:<text>", "none", "service:<code>", "network:<n>", "cancelled"
FakeIdentityClient::TokenAnswer tokenAnswer(const QString &script)
{
    // Each prefix is stripped with mid: "tok:a" gives the token "a", and "network:-1009" gives
    // network error -1009. Any script that matches no prefix, "cancelled" included, falls through
    // to a cancelled error.
    if (script.startsWith(u"tok:"))
        return FakeIdentityClient::TokenAnswer(std::optional<QString>(script.mid(4)));
    if (script == u"none")
        return FakeIdentityClient::TokenAnswer(std::optional<QString>());
    if (script.startsWith(u"service:"))
        return tessaloom::support::unexpected(FakeIdentityClient::serviceError(script.mid(8)));
    if (script.startsWith(u"network:"))
        return tessaloom::support::unexpected(FakeIdentityClient::networkError(script.mid(8).toInt()));
    return tessaloom::support::unexpected(FakeIdentityClient::cancelledError());
}

// Wraps a forced refresh in a Task<bool> so awaitTask has a value to return once the refresh has
// run to its end.
QCoro::Task<bool> refreshed(DeckService *service)
{
    co_await service->refresh(true);
    co_return true;
}

// An empty result from awaitTask means the fetch never finished. The test is failed here and a
// transient outcome is still returned, so the caller's QCOMPARE has a value to work with.
DeckFetchOutcome fetch(LiveDeckTransport &transport)
{
    auto outcome = tessaloom::testing::awaitTask(transport.fetchDeck());
    if (!outcome) {
        QTest::qFail("the fetch did not finish", __FILE__, __LINE__);
        return DeckFetchOutcome::transient(QStringLiteral("timed out in the test"));
    }
    return *outcome;
}

}  // namespace

namespace tessaloom::deck {
// QCOMPARE finds this overload through argument-dependent lookup and uses it to print mismatched
// outcomes. QTest frees the returned string with delete[], hence qstrdup. For example, a Loaded
// deck with one item prints "loaded(1 tasks)". Any alternative not matched above prints
// "unauthorized".
char *toString(const DeckFetchOutcome &outcome)
{
    QString text;
    if (const auto *loaded = outcome.as<DeckFetchOutcome::Loaded>())
        text = QStringLiteral("loaded(%1 tasks)").arg(loaded->deck.items.size());
    else if (const auto *limited = outcome.as<DeckFetchOutcome::RateLimited>())
        text =
            QStringLiteral("rateLimited(%1)").arg(limited->retryAfter ? QString::number(*limited->retryAfter) : "none");
    else if (const auto *transient = outcome.as<DeckFetchOutcome::Transient>())
        text = QStringLiteral("transient(%1)").arg(transient->message);
    else
        text = QStringLiteral("unauthorized");
    return qstrdup(text.toUtf8().constData());
}
}  // namespace tessaloom::deck

// Each slot builds its own transport. Only the HTTP server is shared across tests, and the
// identity fake is replaced before each test.
class TestDeckTransport final : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHttpServer> m_server;
    // This fake is recreated for every test, so queued token answers, forced-refresh flags and
    // token calls never carry over from one test to the next.
    std::unique_ptr<FakeIdentityClient> m_identity;

    // The token source is always fetchSessionToken, which reaches whichever identity fake is
    // installed as shared. The timeout defaults to 8 s, and the slow and hostile tests shorten it.
    // A nullopt base is passed only by the missing-URL test.
    std::unique_ptr<LiveDeckTransport> transportFor(std::optional<QUrl> base,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(8))
    {
        return std::make_unique<LiveDeckTransport>(
            LiveDeckTransport::Settings{std::move(base), tessaloom::capture::fetchSessionToken, timeout, nullptr});
    }

private Q_SLOTS:
    // One server for the class: stopping one waits out the client's kept-alive connections.
    void initTestCase() { m_server = std::make_unique<TestHttpServer>(); }
    // Destroying the server at the end of the class, rather than per test, avoids waiting out the
    // client's kept-alive connections after every test.
    void cleanupTestCase() { m_server.reset(); }

    // The shared server keeps recording requests across tests, so its log is cleared here before
    // any counts are taken.
    void init()
    {
        m_server->clearRequests();
        m_identity = std::make_unique<FakeIdentityClient>();
        m_identity->installAsShared();
        // "token-1" is the default answer for tests that queue no token scripts. The plain-GET and
        // redirect tests expect it in the Authorization header.
        m_identity->setToken(QStringLiteral("token-1"));
    }

    void cleanup() { m_identity.reset(); }

    // Each token script is consumed by one token request, in order. The replies are served to the
    // GETs in order. forceRefreshFlags lists the force flag of each token call, and requests is
    // how many GETs the server saw.
    void fetch_classifiesEveryAnswer_data()
    {
        QTest::addColumn<QStringList>("tokens");  // scripted token answers, in order
        QTest::addColumn<QList<ScriptedResponse>>("responses");
        QTest::addColumn<DeckFetchOutcome>("expected");
        QTest::addColumn<QList<bool>>("forceRefreshFlags");
        QTest::addColumn<int>("requests");

        using R = ScriptedResponse;
        // A 401 leads to exactly one more token call with force set, then at most one retry. So
        // the two-token rows expect the flags false then true.
        const QStringList one{"tok:a"};
        const QStringList two{"tok:a", "tok:b"};
        const QList<bool> first{false};
        const QList<bool> both{false, true};

        QTest::newRow("200 with a deck") << one << QList<R>{R::json(200, kValidDeck)}
                                         << DeckFetchOutcome::loaded(validDeck()) << first << 1;
        // An empty 204 body is decoded and fails like any bad body, becoming transient rather than
        // loaded.
        QTest::newRow("204 empty body") << one << QList<R>{R::withStatus(204)}
                                        << DeckFetchOutcome::transient(decodeFailure({})) << first << 1;
        QTest::newRow("200 not JSON") << one << QList<R>{R::json(200, "<html>")}
                                      << DeckFetchOutcome::transient(decodeFailure("<html>")) << first << 1;
        QTest::newRow("200 unknown status") << one << QList<R>{R::json(200, kBadStatusDeck)}
                                            << DeckFetchOutcome::transient(decodeFailure(kBadStatusDeck)) << first << 1;
        // The retry after the forced refresh succeeds, so only the second request's reply decides
        // the outcome.
        QTest::newRow("401, fresh token, 200") << two << QList<R>{R::withStatus(401), R::json(200, kValidDeck)}
                                               << DeckFetchOutcome::loaded(validDeck()) << both << 2;
        QTest::newRow("401 twice") << two << QList<R>{R::withStatus(401), R::withStatus(401)}
                                   << DeckFetchOutcome::unauthorized() << both << 2;
        // If the forced refresh finds nobody signed in, the retry is never sent, so only one
        // request is recorded.
        QTest::newRow("401, then nobody signed in") << QStringList{"tok:a", "none"} << QList<R>{R::withStatus(401)}
                                                    << DeckFetchOutcome::unauthorized() << both << 1;
        // A failed forced refresh becomes transient with the error code in the message, and no
        // retry is sent.
        QTest::newRow("401, then the refresh fails")
            << QStringList{"tok:a", "network:-1009"} << QList<R>{R::withStatus(401)}
            << DeckFetchOutcome::transient("Token fetch failed: -1009") << both << 1;
        QTest::newRow("401, then 500") << two << QList<R>{R::withStatus(401), R::withStatus(500)}
                                       << DeckFetchOutcome::transient("HTTP 500") << both << 2;
        // A numeric Retry-After of 30 is reported as 30.0 seconds.
        QTest::newRow("429 with 30 s") << one << QList<R>{R{429, {{"Retry-After", "30"}}, {}}}
                                       << DeckFetchOutcome::rateLimited(30.0) << first << 1;
        // An HTTP-date already in the past yields 0.0, so a negative delay is not reported.
        QTest::newRow("429 with a past date")
            << one << QList<R>{R{429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, {}}}
            << DeckFetchOutcome::rateLimited(0.0) << first << 1;
        // A 429 with no Retry-After header carries no delay at all (nullopt), which is different
        // from a delay of zero.
        QTest::newRow("429 without delay")
            << one << QList<R>{R::withStatus(429)} << DeckFetchOutcome::rateLimited(std::nullopt) << first << 1;
        QTest::newRow("500") << one << QList<R>{R::withStatus(500)} << DeckFetchOutcome::transient("HTTP 500") << first
                             << 1;
        QTest::newRow("404") << one << QList<R>{R::withStatus(404)} << DeckFetchOutcome::transient("HTTP 404") << first
                             << 1;
        // When the first token answer is no token, the transport sends no request, so the requests
        // column is 0.
        QTest::newRow("nobody signed in")
            << QStringList{"none"} << QList<R>{} << DeckFetchOutcome::unauthorized() << first << 0;
        // Only these two service codes, meaning the session is gone or invalid, map to
        // unauthorized. The rate-limit row shows that any other code is transient and keeps the
        // code in its message.
        QTest::newRow("session gone") << QStringList{"service:resource_not_found"} << QList<R>{}
                                      << DeckFetchOutcome::unauthorized() << first << 0;
        QTest::newRow("session invalid") << QStringList{"service:authentication_invalid"} << QList<R>{}
                                         << DeckFetchOutcome::unauthorized() << first << 0;
        QTest::newRow("other service error")
            << QStringList{"service:rate_limit_exceeded"} << QList<R>{}
            << DeckFetchOutcome::transient("Token fetch failed: rate_limit_exceeded") << first << 0;
        // Cancelling the token fetch is transient, not unauthorized, and sends no request.
        QTest::newRow("token fetch cancelled") << QStringList{"cancelled"} << QList<R>{}
                                               << DeckFetchOutcome::transient("Token fetch cancelled") << first << 0;
    }

    // One data row per run. Each run builds a fresh transport over the shared server and the
    // freshly installed fake.
    void fetch_classifiesEveryAnswer()
    {
        QFETCH(QStringList, tokens);
        QFETCH(QList<ScriptedResponse>, responses);
        QFETCH(DeckFetchOutcome, expected);
        QFETCH(QList<bool>, forceRefreshFlags);
        QFETCH(int, requests);

        for (const QString &token : tokens)
            m_identity->enqueueTokenAnswer(tokenAnswer(token));
        for (const ScriptedResponse &response : responses)
            m_server->enqueue("GET", "/api/deck", response);

        auto transport = transportFor(m_server->baseUrl());
        QCOMPARE(fetch(*transport), expected);
        QCOMPARE(m_identity->forceRefreshFlags(), forceRefreshFlags);
        // The token check below relies on the first entries of tokens being "tok:" scripts. That
        // holds for every row, since the rows with requests start with one.
        const auto recorded = m_server->requests();
        QCOMPARE(recorded.size(), requests);
        // Each request carries the token of the fetch before it.
        for (int i = 0; i < recorded.size(); ++i)
            QCOMPARE(recorded[i].header("Authorization"), "Bearer " + tokens[i].mid(4).toUtf8());
    }

    // Both "/v1" and "/v1/" join to "/v1/api/deck", and an empty base path or "/" gives
    // "/api/deck". The base path is treated as a directory whether or not it ends in a slash.
    void request_isAPlainGetOnTheBaseURL_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QByteArray>("expectedPath");
        QTest::newRow("no path") << QString() << QByteArray("/api/deck");
        QTest::newRow("trailing slash") << QStringLiteral("/") << QByteArray("/api/deck");
        QTest::newRow("version prefix") << QStringLiteral("/v1") << QByteArray("/v1/api/deck");
        QTest::newRow("version prefix with slash") << QStringLiteral("/v1/") << QByteArray("/v1/api/deck");
    }

    void request_isAPlainGetOnTheBaseURL()
    {
        QFETCH(QString, basePath);
        QFETCH(QByteArray, expectedPath);

        // The deck is registered only at the expected path, and the recorded path is compared
        // below as well.
        m_server->setResponse("GET", expectedPath, ScriptedResponse::json(200, kValidDeck));
        auto transport = transportFor(m_server->url(basePath));
        QCOMPARE(fetch(*transport), DeckFetchOutcome::loaded(validDeck()));

        const auto recorded = m_server->requests();
        QCOMPARE(recorded.size(), 1);
        QCOMPARE(recorded[0].method, QByteArray("GET"));
        QCOMPARE(recorded[0].path, expectedPath);
        // The request carries init's default token, asks for JSON and has no body.
        QCOMPARE(recorded[0].header("Authorization"), QByteArray("Bearer token-1"));
        QCOMPARE(recorded[0].header("Accept"), QByteArray("application/json"));
        QVERIFY(recorded[0].body.isEmpty());
    }

    // A missing base URL is caught before the token is fetched, so neither the identity fake nor
    // the server sees anything.
    void noBaseURL_failsWithoutTokenOrRequest()
    {
        auto transport = transportFor(std::nullopt);
        QCOMPARE(fetch(*transport),
                 DeckFetchOutcome::transient(QString::fromLatin1(tessaloom::config::kMissingAPIBaseURLMessage)));
        QVERIFY(m_identity->tokenCalls().isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
    }

    void networkFailures_areTransientWithTheirDescription_data()
    {
        QTest::addColumn<bool>("refused");  // else: the server is slower than the timeout
        QTest::newRow("connection refused") << true;
        QTest::newRow("timeout") << false;
    }

    // A refused connection points the base at RefusingPort's port. A timeout has the server wait
    // 1500 ms against a 200 ms client timeout.
    void networkFailures_areTransientWithTheirDescription()
    {
        QFETCH(bool, refused);
        QUrl base = m_server->baseUrl();
        const tessaloom::testing::RefusingPort refusing;
        if (refused) {
            base.setPort(refusing.port());
        } else {
            ScriptedResponse slow = ScriptedResponse::json(200, kValidDeck);
            slow.delay = std::chrono::milliseconds(1500);
            m_server->setResponse("GET", "/api/deck", slow);
        }
        auto transport = transportFor(base, std::chrono::milliseconds(200));
        const DeckFetchOutcome outcome = fetch(*transport);
        const auto *transient = outcome.as<DeckFetchOutcome::Transient>();
        QVERIFY2(transient, QTest::toString(outcome));
        QVERIFY(!transient->message.isEmpty());
        // A network failure must not read like an HTTP status failure. Its single unforced token
        // call shows that no refresh-and-retry follows.
        QVERIFY(!transient->message.startsWith(u"HTTP "));
        QCOMPARE(m_identity->forceRefreshFlags(), QList<bool>{false});
    }

    // The deck follows a redirect within its origin; a redirect elsewhere fails the fetch and the
    // other host never sees the token.
    void redirect_isFollowedWithinTheOriginOnly_data() { tessaloom::testing::addRedirectRows(); }
    // The landing URL has the same path on either server, and both serve the deck there, so only
    // the redirect policy decides the outcome.
    void redirect_isFollowedWithinTheOriginOnly()
    {
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        TestHttpServer other;
        const QUrl landing = (sameOrigin ? *m_server : other).url(QStringLiteral("/v2/api/deck"));
        m_server->setResponse("GET", "/api/deck", ScriptedResponse{status, {{"Location", landing.toEncoded()}}, {}});
        for (TestHttpServer *s : {m_server.get(), &other})
            s->setResponse("GET", "/v2/api/deck", ScriptedResponse::json(200, kValidDeck));

        auto transport = transportFor(m_server->baseUrl());
        const DeckFetchOutcome outcome = fetch(*transport);
        // The other server gets no request in either case, which shows the token never left the
        // origin.
        QCOMPARE(other.requestCount(), 0);
        if (sameOrigin) {
            QCOMPARE(outcome, DeckFetchOutcome::loaded(validDeck()));
            const auto landed = m_server->requests("GET", "/v2/api/deck");
            QCOMPARE(landed.size(), 1);
            QCOMPARE(landed[0].header("Authorization"), QByteArray("Bearer token-1"));
        } else {
            QVERIFY2(outcome.as<DeckFetchOutcome::Transient>(), QTest::toString(outcome));
            // A cross-origin redirect is not followed, so only the first request reached the main
            // server.
            QCOMPARE(m_server->requestCount(), 1);
        }
    }

    // Endless answers and trickling servers end within the fetch's timeout, as a transient failure.
    void hostileAnswer_isTransientWithinTheTimeout_data()
    {
        // The flood row sends 64 KiB chunks with no pause under a 30 s timeout, so the size limit,
        // not the timer, ends it. The trickle row sends one byte every 50 ms and hits its 1.5 s
        // timeout first.
        QTest::addColumn<tessaloom::testing::StreamedBody>("stream");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("timeoutMs");
        QTest::newRow("endless body")
            << tessaloom::testing::StreamedBody{QByteArray(64 * 1024, ' '), std::chrono::milliseconds(0), -1}
            << QStringLiteral("The answer is larger than the limit of %1 bytes.").arg(LiveDeckTransport::kMaxDeckBytes)
            << 30000;
        QTest::newRow("one byte at a time") << tessaloom::testing::StreamedBody{" ", std::chrono::milliseconds(50), -1}
                                            << QStringLiteral("The request timed out.") << 1500;
    }
    // Each run uses its own server rather than the shared one, and that server counts the streams
    // the client closed.
    void hostileAnswer_isTransientWithinTheTimeout()
    {
        QFETCH(tessaloom::testing::StreamedBody, stream);
        QFETCH(QString, message);
        QFETCH(int, timeoutMs);
        TestHttpServer server;
        server.setResponse("GET", "/api/deck", ScriptedResponse::streamed(200, stream));
        auto transport = transportFor(server.baseUrl(), std::chrono::milliseconds(timeoutMs));
        QCOMPARE(fetch(*transport), DeckFetchOutcome::transient(message));
        // Only the flood row has an interval under 10 ms. For that row, the client's close of the
        // stream is polled for up to 10 s.
        if (stream.interval < std::chrono::milliseconds(10))  // a flood is cut off as it arrives
            QTRY_COMPARE_WITH_TIMEOUT(server.streamsCutByClient(), 1, 10000);
    }

    // The transport is held in a shared_ptr so the lambda that runs it on the worker thread can
    // keep its own copy.
    void fetch_resumesOnTheCallersThread()
    {
        m_server->setResponse("GET", "/api/deck", ScriptedResponse::json(200, kValidDeck));
        std::shared_ptr<LiveDeckTransport> transport = transportFor(m_server->baseUrl());
        QThread worker;
        worker.start();
        const auto run =
            tessaloom::testing::runOnThread<DeckFetchOutcome>(worker, [transport] { return transport->fetchDeck(); });
        worker.quit();
        worker.wait();
        QVERIFY(run.result);
        QCOMPARE(*run.result, DeckFetchOutcome::loaded(validDeck()));
        // The fetch resumes on the worker thread that started it, but its one token call ran on
        // the main thread.
        QCOMPARE(run.resumedOn, &worker);
        // The identity client is asked on the main thread only.
        QCOMPARE(m_identity->tokenCalls().size(), 1);
        QCOMPARE(m_identity->tokenCalls().first().thread, QThread::currentThread());
    }

    // Four replies are queued, one per GET: a success, a 500, and two 401s for the third refresh
    // and its retry.
    void service_keepsTheLastGoodDeck_whenTheServerFails()
    {
        m_server->enqueue("GET", "/api/deck", ScriptedResponse::json(200, kValidDeck));
        m_server->enqueue("GET", "/api/deck", ScriptedResponse::withStatus(500));
        m_server->enqueue("GET", "/api/deck", ScriptedResponse::withStatus(401));
        m_server->enqueue("GET", "/api/deck", ScriptedResponse::withStatus(401));
        std::shared_ptr<LiveDeckTransport> transport = transportFor(m_server->baseUrl());
        // The clock passed here returns the current UTC time.
        DeckService service(
            transport, std::nullopt, [] { return QDateTime::currentDateTimeUtc(); }, 45.0);

        QVERIFY(tessaloom::testing::awaitTask(refreshed(&service)));
        QCOMPARE(service.state(), DeckService::State::loaded(validDeck()));
        // A 500 after a good load leaves the state at the last good deck and raises flaggedCount
        // to 1.
        QVERIFY(tessaloom::testing::awaitTask(refreshed(&service)));
        QCOMPARE(service.state(), DeckService::State::loaded(validDeck()));
        QCOMPARE(service.flaggedCount(), 1);
        // The 401, forced refresh and second 401 end as unauthorized. That resets the state to
        // idle and clears the last good deck, using the fourth request.
        QVERIFY(tessaloom::testing::awaitTask(refreshed(&service)));
        QCOMPARE(service.state(), DeckService::State::idle());
        QCOMPARE(service.lastGood(), std::nullopt);
        QCOMPARE(m_server->requestCount(), 4);
    }

    // The stand-in server's deck must be one this client accepts, field by field.
    void devServerDeck_decodes()
    {
        // Two users are signed in on the dev server. The first gets five tasks and the second
        // none.
        tessaloom::testing::DevServerProcess server;
        QVERIFY(server.start());
        const auto ada = server.signIn(QStringLiteral("ada@example.com"));
        const auto bob = server.signIn(QStringLiteral("bob@example.com"));
        QVERIFY(ada && bob);
        // The titles include hashtags, escaped quotes and non-ASCII characters, so decoding is
        // tested on text that needs escaping.
        const QStringList titles{QStringLiteral("Pay rent today #home"), QStringLiteral("Tea \"now\" \u00e9\u2019"),
                                 QStringLiteral("Waiting for the #infra-2 review of the deploy script"),
                                 QStringLiteral("Unblock the release for the mobile team"),
                                 QStringLiteral("Plan the offsite agenda with the whole team")};
        // Each POST gets a distinct Idempotency-Key, so none of the five tasks is treated as a
        // repeat, and each must return 201.
        for (int i = 0; i < titles.size(); ++i) {
            const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("title"), titles[i]},
                                                              {QStringLiteral("status"), QStringLiteral("to_do")}})
                                        .toJson(QJsonDocument::Compact);
            const auto reply = server.request(
                "POST", QStringLiteral("api/tasks"), body,
                {{"Authorization", "Bearer " + ada->token.toLatin1()}, {"Idempotency-Key", QByteArray::number(i)}});
            QCOMPARE(reply.status, 201);
        }

        // One transport serves both users. Only the fake's token changes between the two fetches.
        auto transport = transportFor(server.baseUrl());
        m_identity->setToken(ada->token);
        const DeckFetchOutcome outcome = fetch(*transport);
        const auto *loaded = outcome.as<DeckFetchOutcome::Loaded>();
        QVERIFY2(loaded, QTest::toString(outcome));
        const Deck &deck = loaded->deck;
        // The items come back in creation order, which the index-by-index title check below
        // depends on.
        QCOMPARE(deck.items.size(), titles.size());
        for (int i = 0; i < titles.size(); ++i)
            QCOMPARE(deck.items[i].title, titles[i]);
        // These checks pin down what the dev server derives from the titles: "#home" and
        // "#infra-2" become project names, and the third task is Waiting although it was posted as
        // to_do.
        QCOMPARE(deck.items[0].projectName, std::optional<QString>("home"));
        QCOMPARE(deck.items[0].microTag, std::optional(DeckMicroTag::DueSoon));
        QCOMPARE(deck.items[1].projectName, std::nullopt);
        QCOMPARE(deck.items[1].microTag, std::optional(DeckMicroTag::QuickWin));
        QCOMPARE(deck.items[2].status, DeckItemStatus::Waiting);
        QCOMPARE(deck.items[2].projectName, std::optional<QString>("infra-2"));
        QCOMPARE(deck.items[3].microTag, std::optional(DeckMicroTag::Blocks));
        QCOMPARE(deck.items[4].microTag, std::nullopt);
        QCOMPARE(deck.attentionCount, 2);
        QCOMPARE(deck.overflowCount, 0);
        QVERIFY(deck.remainingHours > 0);
        // generatedAt must fall within a minute of now, which shows the timestamp was decoded as
        // UTC.
        QVERIFY(qAbs(deck.generatedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);

        // A user without tasks gets an empty deck with zero hours.
        m_identity->setToken(bob->token);
        // The second user has no tasks, so this fetch must still load, with an empty deck and zero
        // remaining hours.
        const DeckFetchOutcome empty = fetch(*transport);
        const auto *emptyDeck = empty.as<DeckFetchOutcome::Loaded>();
        QVERIFY2(emptyDeck, QTest::toString(empty));
        QVERIFY(emptyDeck->deck.items.isEmpty());
        QCOMPARE(emptyDeck->deck.remainingHours, 0.0);
    }

    // The coroutine records the thread it is on right after the background decode, so the test can
    // check that it came back to the calling thread.
    void decodeInBackground_resumesOnTheCallersThread()
    {
        QThread *caller = QThread::currentThread();
        QThread *resumedOn = nullptr;
        auto run = [](QThread **resumed) -> QCoro::Task<DeckDecodeResult> {
            auto result = co_await decodeDeckInBackground(kValidDeck);
            *resumed = QThread::currentThread();
            co_return result;
        };
        const auto result = tessaloom::testing::awaitTask(run(&resumedOn));
        // The outer optional shows the task finished, and hasValue shows the decode itself
        // succeeded.
        QVERIFY(result && result->hasValue());
        QCOMPARE(resumedOn, caller);
        QCOMPARE(result->value(), validDeck());
    }
};

// A QCoreApplication without a GUI gives awaitTask and the network code the event loop they run
// on.
QTEST_GUILESS_MAIN(TestDeckTransport)
#include "tst_decktransport.moc"
