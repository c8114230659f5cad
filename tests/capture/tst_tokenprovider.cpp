/*
 * Tests the token provider. classifyTokenAnswer turns an identity client's token answer into a
 * token or a TokenFailure, Unauthorized or Transient with a message, and applyTokenFailureRule
 * applies the same rule in a caller's own outcome type. fetchSessionToken runs from a worker
 * thread against a FakeIdentityClient installed as the shared client. A call the cache cannot
 * answer must reach the client on the main thread and resume on the worker. A usable cached token
 * must be answered on the worker alone, and errors or a missing client must come back as failed
 * answers.
 */
#include "capture/TokenProvider.h"
#include "common/CoroTest.h"
#include "common/FakeIdentityClient.h"

#include <QSemaphore>
#include <QTest>

using namespace tessaloom::capture;
using namespace tessaloom::testing;
using tessaloom::platform::IdentityError;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH need these types registered as metatypes to carry them through the
// data table.
Q_DECLARE_METATYPE(TokenAnswer)
Q_DECLARE_METATYPE(TokenFailure)

namespace {
// Shared by the worker's coroutine and the test thread; the semaphore lets the test thread block
// for the answer without running its event loop.
struct WorkerFetch {
    std::optional<TokenAnswer> answer;
    QSemaphore done;
};

QCoro::Task<> fetchOnce(std::shared_ptr<WorkerFetch> state)
{
    state->answer = co_await fetchSessionToken(false);
    state->done.release();
}

// An outcome type of a transport, standing in for CaptureDelivery and the deck's outcome.
struct Outcome {
    QString name;
    friend bool operator==(const Outcome &, const Outcome &) = default;
};
}  // namespace

class TestTokenProvider final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tokenFailureRule_data()
    {
        QTest::addColumn<TokenAnswer>("answer");
        QTest::addColumn<QString>("token");  // null: no token
        QTest::addColumn<TokenFailure>("failure");
        using Kind = TokenFailure::Kind;
        const auto transient = [](const char *message) {
            return TokenFailure{Kind::Transient, QString::fromUtf8(message)};
        };
        const TokenFailure unauthorized{Kind::Unauthorized, {}};

        // The rows fix the rule: any present token, even an empty one, is a token; no token, or
        // the service codes authentication_invalid and resource_not_found, are Unauthorized; the
        // rest are Transient, with "Token fetch failed: " followed by the network code, the
        // service code or the client message, while cancellation has its own message.
        QTest::newRow("token") << TokenAnswer(std::optional<QString>(QStringLiteral("jwt.abc"))) << "jwt.abc"
                               << TokenFailure{};
        // QString("") is empty but not null, so the check against !token.isNull() below tells it
        // apart from the null QString() of the failing rows.
        QTest::newRow("empty token is still a token")
            << TokenAnswer(std::optional<QString>(QString(""))) << "" << TokenFailure{};
        QTest::newRow("nobody signed in") << TokenAnswer(std::optional<QString>()) << QString() << unauthorized;
        QTest::newRow("cancelled") << TokenAnswer(tessaloom::support::unexpected(FakeIdentityClient::cancelledError()))
                                   << QString() << transient("Token fetch cancelled");
        QTest::newRow("network error, sign kept")
            << TokenAnswer(tessaloom::support::unexpected(FakeIdentityClient::networkError(-1009, "offline")))
            << QString() << transient("Token fetch failed: -1009");
        QTest::newRow("session invalid") << TokenAnswer(
            tessaloom::support::unexpected(FakeIdentityClient::serviceError("authentication_invalid")))
                                         << QString() << unauthorized;
        QTest::newRow("session not found")
            << TokenAnswer(tessaloom::support::unexpected(FakeIdentityClient::serviceError("resource_not_found")))
            << QString() << unauthorized;
        // The message carries the service code, not the error's own "Slow down" text.
        QTest::newRow("other service code") << TokenAnswer(tessaloom::support::unexpected(
            FakeIdentityClient::serviceError("rate_limit_exceeded", "Slow down", "Too many requests")))
                                            << QString() << transient("Token fetch failed: rate_limit_exceeded");
        QTest::newRow("other error") << TokenAnswer(
            tessaloom::support::unexpected(FakeIdentityClient::clientError("The client is not loaded.")))
                                     << QString() << transient("Token fetch failed: The client is not loaded.");
    }
    void tokenFailureRule()
    {
        QFETCH(TokenAnswer, answer);
        QFETCH(QString, token);
        QFETCH(TokenFailure, failure);

        const auto classified = classifyTokenAnswer(answer);
        QCOMPARE(classified.hasValue(), !token.isNull());
        if (classified)
            QCOMPARE(classified.value(), token);
        else
            QVERIFY(classified.error() == failure);

        // The same rule in an outcome type of a transport's own.
        const auto applied =
            applyTokenFailureRule(answer, Outcome{QStringLiteral("unauthorized")},
                                  [](QString message) { return Outcome{QStringLiteral("transient: ") + message}; });
        // applyTokenFailureRule gets the Outcome for Unauthorized and a function that builds the
        // Transient Outcome from the message, so the expected name is built from the row's failure
        // the same way.
        QCOMPARE(applied.hasValue(), !token.isNull());
        if (!applied) {
            const QString expected = failure.kind == TokenFailure::Kind::Unauthorized
                                         ? QStringLiteral("unauthorized")
                                         : QStringLiteral("transient: ") + failure.message;
            QCOMPARE(applied.error().name, expected);
        }
    }

    // Each row leaves the cache unable to answer: it is empty, or its token expires inside the 10
    // s buffer (9 s), or forceRefresh bypasses a token still valid for 60 s. So every row must hop
    // to the main thread.
    void fetchSessionToken_fromAWorkerThread_asksOnTheMainThreadAndComesBack_data()
    {
        QTest::addColumn<bool>("forceRefresh");
        QTest::addColumn<std::chrono::milliseconds>("cachedFor");  // 0: nothing cached
        QTest::newRow("nothing cached") << false << std::chrono::milliseconds(0);
        QTest::newRow("cached token expires within 10 s") << false << std::chrono::milliseconds(9s);
        QTest::newRow("forced past a valid cached token") << true << std::chrono::milliseconds(60s);
    }
    void fetchSessionToken_fromAWorkerThread_asksOnTheMainThreadAndComesBack()
    {
        QFETCH(bool, forceRefresh);
        QFETCH(std::chrono::milliseconds, cachedFor);
        FakeIdentityClient identity;
        if (cachedFor.count() > 0)
            identity.setCachedToken(QStringLiteral("cached"), cachedFor);
        identity.installAsShared();
        identity.setToken(QStringLiteral("token-1"));
        // The 5 ms delay makes the client suspend before answering, so resumedOn records the
        // thread after a real suspension.
        identity.setTokenDelay(5ms);

        QThread worker;
        worker.start();
        // runOnThread runs this thread's event loop while it waits, which is what lets the hop to
        // the main thread be served.
        const auto run = runOnThread<TokenAnswer>(worker, [forceRefresh] { return fetchSessionToken(forceRefresh); });
        worker.quit();
        worker.wait();

        QVERIFY(run.result.has_value());
        QVERIFY(run.result->hasValue());
        QCOMPARE(run.result->value(), std::optional<QString>(QStringLiteral("token-1")));
        QCOMPARE(run.startedOn, &worker);
        QCOMPARE(run.resumedOn, &worker);
        const auto calls = identity.tokenCalls();
        QCOMPARE(calls.size(), 1);
        // The one call was made on the test's own thread, the main one, not on the worker.
        QCOMPARE(calls[0].thread, QThread::currentThread());
        QCOMPARE(calls[0].expiryBuffer, std::chrono::milliseconds(10s));
        QCOMPARE(calls[0].forceRefresh, forceRefresh);
    }

    void fetchSessionToken_validCachedToken_answersWithoutTheMainThread()
    {
        // 60 s is well past the 10 s buffer, so the cache alone can answer.
        FakeIdentityClient identity;
        identity.setCachedToken(QStringLiteral("cached"), 60s);
        identity.installAsShared();
        identity.setToken(QStringLiteral("from the client"));

        QThread worker;
        worker.start();
        auto state = std::make_shared<WorkerFetch>();
        auto *context = new QObject;
        context->moveToThread(&worker);
        // context lives on the worker, so this lambda is queued to the worker's event loop and
        // runs there.
        QMetaObject::invokeMethod(context, [state, context] {
            fetchOnce(state);
            context->deleteLater();
        });
        // The main thread runs no event loop while it waits: a hop to it could not be answered.
        const bool answeredWhileMainThreadBusy = state->done.tryAcquire(1, 5000);
        // After a miss, this thread's event loop runs up to 10 s more, so a hop queued to it can
        // still be answered and the worker's coroutine can finish before the thread is stopped;
        // the test then fails below.
        if (!answeredWhileMainThreadBusy)
            (void)QTest::qWaitFor([&] { return state->done.tryAcquire(); }, 10000);
        worker.quit();
        worker.wait();

        QVERIFY(answeredWhileMainThreadBusy);
        QVERIFY(state->answer && state->answer->hasValue());
        QCOMPARE(state->answer->value(), std::optional<QString>(QStringLiteral("cached")));
        QVERIFY(identity.tokenCalls().isEmpty());
    }

    void fetchSessionToken_passesErrorsThroughUnchanged()
    {
        FakeIdentityClient identity;
        identity.installAsShared();
        // Kind, code and longMessage must come back exactly as the client gave them.
        identity.enqueueTokenAnswer(tessaloom::support::unexpected(
            FakeIdentityClient::serviceError("resource_not_found", "gone", "The session is gone.")));
        const auto answer = awaitTask(fetchSessionToken(false));
        QVERIFY(answer.has_value());
        QVERIFY(!answer->hasValue());
        QCOMPARE(answer->error().kind, IdentityError::Kind::Service);
        QCOMPARE(answer->error().code, QStringLiteral("resource_not_found"));
        QCOMPARE(answer->error().longMessage, QStringLiteral("The session is gone."));
    }

    void fetchSessionToken_withoutAnIdentityClient_fails()
    {
        // With no shared client the answer is still a failed one, and the rule treats it like any
        // other error.
        tessaloom::platform::IdentityClient::setShared(nullptr);
        const auto answer = awaitTask(fetchSessionToken(false));
        QVERIFY(answer.has_value());
        QVERIFY(!answer->hasValue());
        QCOMPARE(classifyTokenAnswer(*answer).error().message,
                 QStringLiteral("Token fetch failed: No identity client"));
    }
};

QTEST_GUILESS_MAIN(TestTokenProvider)
#include "tst_tokenprovider.moc"
