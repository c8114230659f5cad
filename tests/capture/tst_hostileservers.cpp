// The capture POST, the deck GET and an identity request against loopback servers that never stop
// writing: each request ends by its cap (or its deadline) in time, closes its connection at once,
// and the process keeps its memory.
#include "capture/HttpSession.h"
#include "capture/LiveCaptureTransport.h"
#include "common/AwaitTask.h"
#include "common/RawServer.h"
#include "deck/DeckTransport.h"
#include "platform/identity/LiveIdentityClient.h"

#include <QTest>

using namespace tessaloom;
using namespace tessaloom::testing;
using namespace std::chrono_literals;

namespace {

// This is used as both transport deadlines and as the identity request timeout; each request may
// take at most one second more.
constexpr auto kDeadline = 3s;
// Resident memory may grow by under 20 × 1024 × 1024 = 20,971,520 bytes per row.
constexpr qint64 kMaxGrowth = 20 * 1024 * 1024;

// Whatever its flag, it answers "token" at once, so no request waits on a sign-in.
QCoro::Task<capture::TokenAnswer> aToken(bool)
{
    co_return capture::TokenAnswer(std::optional<QString>(QStringLiteral("token")));
}

// What the request came to, in words, for the table: "delivered", "failed", or another outcome.
QCoro::Task<QString> capturePost(QUrl base)
{
    capture::LiveCaptureTransport transport(base, aToken, kDeadline, kDeadline);
    const auto capture = capture::PendingCapture::create(QStringLiteral("Buy milk"), std::nullopt);
    // The send is marked interactive.
    const capture::CaptureDelivery delivery = co_await transport.attemptDelivery(capture, true);
    // Delivered maps to "delivered" and Transient to "failed"; every other kind maps to "other".
    switch (delivery.kind) {
    case capture::CaptureDelivery::Kind::Delivered:
        co_return QStringLiteral("delivered");
    case capture::CaptureDelivery::Kind::Transient:
        co_return QStringLiteral("failed");
    default:
        co_return QStringLiteral("other");
    }
}

QCoro::Task<QString> deckGet(QUrl base)
{
    deck::LiveDeckTransport transport({base, aToken, kDeadline, &capture::sharedSession()});
    const deck::DeckFetchOutcome outcome = co_await transport.fetchDeck();
    // Only a transient fetch outcome counts as "failed".
    co_return outcome.as<deck::DeckFetchOutcome::Transient>() ? QStringLiteral("failed") : QStringLiteral("other");
}

QCoro::Task<QString> identityRequest(QUrl base)
{
    platform::LiveIdentityClient::Config config;
    config.serviceUrl = base.toString();
    config.publishableKey = QStringLiteral("pk_test_hostile");
    config.requestTimeout = kDeadline;
    auto client = std::make_unique<platform::LiveIdentityClient>(std::move(config));
    const auto attempt = co_await client->beginAuthAttempt(QStringLiteral("ada@example.com"));
    // Any non-empty attempt is "other"; an empty one is "failed".
    co_return attempt ? QStringLiteral("other") : QStringLiteral("failed");
}

using Request = QCoro::Task<QString> (*)(QUrl);

// A status line and a content type, with no blank line to end the headers, so each flood appends
// its own header end or keeps the headers going.
const QByteArray kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

}  // namespace

// Lets the function pointer type serve as a QTest data column.
Q_DECLARE_METATYPE(Request)

class TestHostileServers final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // One-time costs (TLS library, resolver, the network thread) are not what is measured.
        RawServer polite([](RawConnection &connection) {
            // The answer is 204 with a zero length, so each request gets a complete, short answer.
            connection.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        });
        // Only that an answer came is checked here, not which outcome it was.
        QVERIFY(awaitTask(capturePost(polite.url(QStringLiteral("/")))).has_value());
        QVERIFY(awaitTask(deckGet(polite.url(QStringLiteral("/")))).has_value());
        QVERIFY(awaitTask(identityRequest(polite.url(QStringLiteral("/")))).has_value());
    }

    void endlessAnswer_endsInTimeClosesTheConnectionAndKeepsMemory_data()
    {
        QTest::addColumn<Request>("request");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<QString>("outcome");

        struct Flood {
            const char *name;
            QByteArray head, piece;
            bool bodyOfASuccess;  // the task POST never reads it: delivered
        };
        const QByteArray kib(16 * 1024, 'x');
        // 16 × 1024 = 16384 bytes is 0x4000, so each chunk reads "4000", CRLF, 16384 bytes of x,
        // CRLF.
        const QByteArray chunk = QByteArray::number(kib.size(), 16) + "\r\n" + kib + "\r\n";
        const Flood floods[] = {
            {"chunked body", kOkHead + "Transfer-Encoding: chunked\r\n\r\n", chunk, true},
            {"announced body", kOkHead + "Content-Length: 1000000000000\r\n\r\n", kib, true},
            {"error status, endless body", "HTTP/1.1 500 Oops\r\nContent-Length: 1000000000000\r\n\r\n", kib, false},
            {"header lines", kOkHead, "X-Flood: " + QByteArray(100, 'y') + "\r\n", false},
            {"one header value", kOkHead + "X-Flood: ", kib, false},
            {"status line", "HTTP/1.1 200 ", kib, false},
        };
        const struct {
            const char *name;
            Request request;
        } requests[] = {{"task POST", capturePost}, {"deck GET", deckGet}, {"identity request", identityRequest}};
        for (const auto &request : requests)
            for (const Flood &flood : floods) {
                // "delivered" is expected only for the capture POST on floods whose head announces
                // a success body; every other pairing is "failed".
                const bool delivered = flood.bodyOfASuccess && request.request == capturePost;
                // 3 requests × 6 floods give 18 rows.
                QTest::addRow("%s, %s", request.name, flood.name)
                    << request.request << flood.head << flood.piece
                    << (delivered ? QStringLiteral("delivered") : QStringLiteral("failed"));
            }
    }
    void endlessAnswer_endsInTimeClosesTheConnectionAndKeepsMemory()
    {
        QFETCH(Request, request);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, piece);
        QFETCH(QString, outcome);
        // The server writes the head once and then repeats the piece for as long as the connection
        // is open.
        RawServer server(RawServer::endless(head, piece));
        const qint64 before = residentBytes();

        const auto start = RawServer::Clock::now();
        // The 30 s outer limit sits far above the deadline, so a request that never ends shows up
        // as an empty answer.
        const auto answer = awaitTask(request(server.url(QStringLiteral("/"))), 30s);
        const auto ended = RawServer::Clock::now();
        QVERIFY(answer.has_value());
        QCOMPARE(*answer, outcome);
        // With a 3 s deadline, the request must end within 4 s.
        QVERIFY2(ended - start <= kDeadline + 1s, qPrintable(QStringLiteral("took %1 ms").arg((ended - start) / 1ms)));

        // This waits up to 10 s for the server to see the client close the connection.
        QTRY_VERIFY_WITH_TIMEOUT(server.lastClosedByClient().has_value(), 10000);
        // The close must come within one second of the answer.
        QVERIFY2(*server.lastClosedByClient() - ended <= 1s, "the connection stayed open after the answer");
        const qint64 growth = residentBytes() - before;
        QVERIFY2(growth < kMaxGrowth, qPrintable(QStringLiteral("grew by %1 bytes").arg(growth)));
    }

    // The task POST reads no body of a 2xx: one larger than the cap is still delivered, and the capture
    // does not stay queued to be sent again and again.
    void taskCreatedWithABodyOverTheCap_isDelivered()
    {
        // The body is 1024 bytes over the transport's answer cap.
        const QByteArray body(capture::LiveCaptureTransport::kMaxAnswerBytes + 1024, 'z');
        RawServer server([body](RawConnection &connection) {
            connection.write("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
        const auto answer = awaitTask(capturePost(server.url(QStringLiteral("/"))));
        QCOMPARE(answer, std::optional(QStringLiteral("delivered")));
    }
};

QTEST_GUILESS_MAIN(TestHostileServers)
#include "tst_hostileservers.moc"
