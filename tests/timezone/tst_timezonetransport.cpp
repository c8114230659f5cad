/*
 * Exercises LiveTimezoneTransport against a local TestHttpServer and a FakeIdentityClient that
 * hands out scripted tokens. Each report posts a compact JSON object to api/user/timezone under
 * the base URL, with a bearer token. The rows cover when a 401 leads to one retry with a forced
 * token refresh, which statuses count as accepted, and when nothing is posted at all. Other tests
 * check that redirects are refused and never followed, and that hostile bodies end within the
 * timeout. One test wires the live transport into TimezoneReporter. The server lives for the whole
 * class, and its recorded requests are cleared before each test.
 */
#include "timezone/TimezoneReporter.h"
#include "timezone/TimezoneTransport.h"

#include "common/LogCapture.h"

#include "common/CoroTest.h"
#include "common/FakeIdentityClient.h"
#include "common/RedirectRows.h"
#include "common/TestHttpServer.h"

#include <nlohmann/json.hpp>

#include <QLoggingCategory>
#include <QTest>

using namespace tessaloom::timezone;
using tessaloom::testing::FakeIdentityClient;
using tessaloom::testing::ScriptedResponse;
using tessaloom::testing::TestHttpServer;

// Lets the QTest data columns hold response scripts and streamed bodies.
Q_DECLARE_METATYPE(QList<ScriptedResponse>)
Q_DECLARE_METATYPE(tessaloom::testing::StreamedBody)

namespace {

// "tok:<text>", "none", "service:<code>"
FakeIdentityClient::TokenAnswer tokenAnswer(const QString &script)
{
    // "tok:" is four characters, so "tok:a" yields token "a". "none" yields an empty optional,
    // which is nobody signed in. Any other script is read as "service:" followed by an error code,
    // so "service:oops" yields the code "oops".
    if (script.startsWith(u"tok:"))
        return FakeIdentityClient::TokenAnswer(std::optional<QString>(script.mid(4)));
    if (script == u"none")
        return FakeIdentityClient::TokenAnswer(std::optional<QString>());
    return tessaloom::support::unexpected(FakeIdentityClient::serviceError(script.mid(8)));
}

// The test environment turns debug lines off; this one category is the subject of a test.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;
// Chains to the previous filter, then forces debug lines on for the reporter's category alone, so
// the reporter test below can read its log line.
void enableReporterDebug(QLoggingCategory *category)
{
    if (g_previousFilter)
        g_previousFilter(category);
    if (QLatin1String(category->categoryName()) == QLatin1String(TESSALOOM_BUNDLE_ID ".TimezoneReporter"))
        category->setEnabled(QtDebugMsg, true);
}

}  // namespace

class TestTimezoneTransport final : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<FakeIdentityClient> m_identity;

    // A base of nullopt makes an unconfigured transport; tests of hostile servers pass a shorter
    // timeout than the eight-second default.
    std::unique_ptr<LiveTimezoneTransport> transportFor(std::optional<QUrl> base,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(8))
    {
        return std::make_unique<LiveTimezoneTransport>(
            LiveTimezoneTransport::Settings{std::move(base), tessaloom::capture::fetchSessionToken, timeout, nullptr});
    }

    // awaitTask yields an empty result when the task did not finish; that case warns and counts as
    // a failed report.
    bool report(LiveTimezoneTransport &transport, const QString &name)
    {
        const auto answer = tessaloom::testing::awaitTask(transport.reportTimezone(name));
        if (!answer)
            qWarning("the report did not finish");
        return answer.value_or(false);
    }

private Q_SLOTS:
    // One server for the class: stopping one waits out the client's kept-alive connections.
    void initTestCase()
    {
        m_server = std::make_unique<TestHttpServer>();
        g_previousFilter = QLoggingCategory::installFilter(enableReporterDebug);
    }
    void cleanupTestCase() { m_server.reset(); }

    void init()
    {
        // Each test counts only the requests it caused on the shared server.
        m_server->clearRequests();
        m_identity = std::make_unique<FakeIdentityClient>();
        m_identity->installAsShared();
    }
    void cleanup() { m_identity.reset(); }

    // Columns: token answers in the order they are fetched, server answers in order, the report's
    // result, the forceRefresh flag of each token fetch, and the POSTs that reach the server. For
    // example, "401, then nobody signed in" fetches "a", gets 401, then fetches again with a
    // forced refresh and gets no token, so there are flags {false, true} and one POST.
    void report_data()
    {
        QTest::addColumn<QStringList>("tokens");
        QTest::addColumn<QList<ScriptedResponse>>("responses");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QList<bool>>("forceRefreshFlags");
        QTest::addColumn<int>("posts");

        using R = ScriptedResponse;
        const QStringList one{"tok:a"};
        const QStringList two{"tok:a", "tok:b"};
        const QList<bool> first{false};
        const QList<bool> both{false, true};

        QTest::newRow("200") << one << QList<R>{R::withStatus(200)} << true << first << 1;
        QTest::newRow("204") << one << QList<R>{R::withStatus(204)} << true << first << 1;
        QTest::newRow("401, then 2xx with a fresh token")
            << two << QList<R>{R::withStatus(401), R::withStatus(200)} << true << both << 2;
        QTest::newRow("401 twice") << two << QList<R>{R::withStatus(401), R::withStatus(401)} << false << both << 2;
        QTest::newRow("401, then 500") << two << QList<R>{R::withStatus(401), R::withStatus(500)} << false << both << 2;
        QTest::newRow("401, then nobody signed in")
            << QStringList{"tok:a", "none"} << QList<R>{R::withStatus(401)} << false << both << 1;
        QTest::newRow("401, then a token error")
            << QStringList{"tok:a", "service:oops"} << QList<R>{R::withStatus(401)} << false << both << 1;
        QTest::newRow("500, no retry") << one << QList<R>{R::withStatus(500)} << false << first << 1;
        // A 429 fails at once, even with Retry-After present; only a 401 leads to another attempt.
        QTest::newRow("429, no retry") << one << QList<R>{R{429, {{"Retry-After", "1"}}, {}}} << false << first << 1;
        QTest::newRow("nobody signed in") << QStringList{"none"} << QList<R>{} << false << first << 0;
        // Without a token nothing is posted; there is one fetch, and it is not forced.
        QTest::newRow("session gone") << QStringList{"service:resource_not_found"} << QList<R>{} << false << first << 0;
    }

    void report()
    {
        QFETCH(QStringList, tokens);
        QFETCH(QList<ScriptedResponse>, responses);
        QFETCH(bool, accepted);
        QFETCH(QList<bool>, forceRefreshFlags);
        QFETCH(int, posts);

        // Token answers and server responses are queued before the transport is made, and each is
        // consumed in order.
        for (const QString &token : tokens)
            m_identity->enqueueTokenAnswer(tokenAnswer(token));
        for (const ScriptedResponse &response : responses)
            m_server->enqueue("POST", "/api/user/timezone", response);

        auto transport = transportFor(m_server->baseUrl());
        QCOMPARE(report(*transport, QStringLiteral("Europe/Berlin")), accepted);
        QCOMPARE(m_identity->forceRefreshFlags(), forceRefreshFlags);
        const auto recorded = m_server->requests();
        QCOMPARE(recorded.size(), posts);
        for (int i = 0; i < recorded.size(); ++i) {
            QCOMPARE(recorded[i].method, QByteArray("POST"));
            QCOMPARE(recorded[i].path, QByteArray("/api/user/timezone"));
            // Request i carries the token of script i, so the rows with POSTs list "tok:" scripts
            // first; rows with no POST skip the loop.
            QCOMPARE(recorded[i].header("Authorization"), "Bearer " + tokens[i].mid(4).toUtf8());
            QCOMPARE(recorded[i].header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(recorded[i].body, QByteArray(R"({"timezone":"Europe/Berlin"})"));
        }
    }

    // Names that need JSON escaping (quote, backslash), non-ASCII text, and the empty name.
    void body_isOneEscapedMember_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("America/Argentina/Buenos_Aires");
        QTest::newRow("quotes and backslash") << QStringLiteral("Odd\"Zone\\Name");
        QTest::newRow("non-ASCII") << QStringLiteral("Europe/Z\u00fcrich");
        QTest::newRow("empty") << QString();
    }

    void body_isOneEscapedMember()
    {
        QFETCH(QString, name);
        // The body is parsed back rather than compared as text, so any valid escaping passes; it
        // must hold exactly one member and contain no spaces.
        const QByteArray body = LiveTimezoneTransport::requestBody(name);
        const auto parsed = nlohmann::json::parse(body.toStdString());
        QVERIFY(parsed.is_object());
        QCOMPARE(parsed.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(parsed.at("timezone").get<std::string>()), name);
        QVERIFY(!body.contains(' '));
    }

    // With a base of /v2/ the request goes to /v2/api/user/timezone: the path is appended to the
    // base, not substituted for it.
    void baseWithPath_keepsIt()
    {
        m_identity->setToken(QStringLiteral("t"));
        m_server->enqueue("POST", "/v2/api/user/timezone", ScriptedResponse::withStatus(200));
        auto transport = transportFor(m_server->url(QStringLiteral("/v2/")));
        QVERIFY(report(*transport, QStringLiteral("UTC")));
    }

    // End to end: u1 is signed in at start, the "old" token draws a 401, and the retry with a
    // freshly fetched "new" token is accepted. The reporter then records Perth and logs one line.
    void reporter_signedInAtLaunch_postsOnceWithAFreshTokenAfter401()
    {
        tessaloom::testing::LogCapture log;
        m_identity->setCurrentUser(tessaloom::platform::IdentityUser{QStringLiteral("u1"), {}});
        m_identity->enqueueTokenAnswer(FakeIdentityClient::TokenAnswer(std::optional<QString>("old")));
        m_identity->enqueueTokenAnswer(FakeIdentityClient::TokenAnswer(std::optional<QString>("new")));
        m_server->enqueue("POST", "/api/user/timezone", ScriptedResponse::withStatus(401));
        m_server->enqueue("POST", "/api/user/timezone", ScriptedResponse::withStatus(200));

        // The unique_ptr converts into the shared_ptr the reporter takes.
        TimezoneReporter reporter(std::shared_ptr<TimezoneTransport>(transportFor(m_server->baseUrl())),
                                  [] { return QStringLiteral("Australia/Perth"); });
        reporter.start();
        QTRY_COMPARE(reporter.lastReported(), QStringLiteral("Australia/Perth"));
        const auto posts = m_server->requests();
        QCOMPARE(posts.size(), 2);
        QCOMPARE(posts[1].header("Authorization"), QByteArray("Bearer new"));
        QCOMPARE(posts[1].body, QByteArray(R"({"timezone":"Australia/Perth"})"));
        const QStringList lines = log.messages(QtDebugMsg, QStringLiteral(TESSALOOM_BUNDLE_ID ".TimezoneReporter"));
        QCOMPARE(lines, QStringList{"reported timezone Australia/Perth"});
    }

    // A redirect would turn the report into a GET whose 200 reads as reported: the 3xx is a failed
    // report, and nothing reaches the other host.
    void redirect_isAFailedReportAndNeverFollowed_data() { tessaloom::testing::addRedirectRows(); }
    // Rows from addRedirectRows give the status and whether Location points at the same server or
    // another one.
    void redirect_isAFailedReportAndNeverFollowed()
    {
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        m_identity->setToken(QStringLiteral("t"));
        TestHttpServer other;
        const QUrl landing = (sameOrigin ? *m_server : other).url(QStringLiteral("/landed"));
        m_server->enqueue("POST", "/api/user/timezone",
                          ScriptedResponse{status, {{"Location", landing.toEncoded()}}, {}});
        for (TestHttpServer *s : {m_server.get(), &other}) {
            // Both servers answer 200 at /landed for GET and POST, so a followed redirect would
            // look like success.
            s->setResponse("GET", "/landed", ScriptedResponse::withStatus(200));
            s->setResponse("POST", "/landed", ScriptedResponse::withStatus(200));
        }
        auto transport = transportFor(m_server->baseUrl());
        QVERIFY(!report(*transport, QStringLiteral("UTC")));
        const auto received = m_server->requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].method, QByteArray("POST"));
        QCOMPARE(other.requestCount(), 0);
    }

    // Endless answers and trickling servers end within the report's timeout. The body of a 2xx is
    // never read, so however it goes on the report stands; any other answer is a failed report.
    void hostileAnswer_endsWithinTheTimeout_data()
    {
        // An endless body sends 8 KiB blocks with no pause; a trickle sends one byte every 50 ms.
        QTest::addColumn<tessaloom::testing::StreamedBody>("stream");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reported");
        const tessaloom::testing::StreamedBody endless{QByteArray(8 * 1024, 'x'), std::chrono::milliseconds(0), -1};
        const tessaloom::testing::StreamedBody trickle{"x", std::chrono::milliseconds(50), -1};
        QTest::newRow("2xx, endless body") << endless << 200 << true;
        QTest::newRow("2xx, one byte at a time") << trickle << 200 << true;
        QTest::newRow("error status, endless body") << endless << 500 << false;
        QTest::newRow("error status, one byte at a time") << trickle << 500 << false;
    }
    void hostileAnswer_endsWithinTheTimeout()
    {
        QFETCH(tessaloom::testing::StreamedBody, stream);
        QFETCH(int, status);
        QFETCH(bool, reported);
        m_identity->setToken(QStringLiteral("t"));
        TestHttpServer server;
        server.setResponse("POST", "/api/user/timezone", ScriptedResponse::streamed(status, stream));
        // A 1.5 s timeout keeps the trickling rows short.
        auto transport = transportFor(server.baseUrl(), std::chrono::milliseconds(1500));
        const auto answer = tessaloom::testing::awaitTask(transport->reportTimezone(QStringLiteral("UTC")));
        QVERIFY(answer.has_value());
        QCOMPARE(*answer, reported);
        if (stream.interval < std::chrono::milliseconds(10))  // a flood is cut off as it arrives
            QTRY_COMPARE_WITH_TIMEOUT(server.streamsCutByClient(), 1, 10000);
    }

    // One transport points at a port that refuses connections; the other has no base URL at all.
    void unreachableOrUnconfigured_isFalse()
    {
        m_identity->setToken(QStringLiteral("t"));
        QUrl refused = m_server->baseUrl();
        const tessaloom::testing::RefusingPort refusing;
        refused.setPort(refusing.port());
        auto unreachable = transportFor(refused);
        QVERIFY(!report(*unreachable, QStringLiteral("UTC")));

        auto unconfigured = transportFor(std::nullopt);
        QVERIFY(!report(*unconfigured, QStringLiteral("UTC")));
        // Both attempts fail, and the unconfigured transport fails before asking for a token.
        QCOMPARE(m_identity->tokenCalls().size(), 1);  // only the unreachable one asked
    }
};

// No GUI application is needed for network coroutines.
QTEST_GUILESS_MAIN(TestTimezoneTransport)
#include "tst_timezonetransport.moc"
