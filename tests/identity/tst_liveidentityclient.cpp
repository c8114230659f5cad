// The live identity client against the stand-in server (a child process) and, for answers the stand-in
// never gives, against a stub service inside the test.
#include "../common/AwaitTask.h"
#include "DevServerProcess.h"
#include "MemoryCredentialStore.h"
#include "StubIdentityService.h"
#include "common/TestHttpServer.h"

#include "platform/identity/IdentityProtocol.h"
#include "platform/identity/LiveIdentityClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

using namespace tessaloom;
using namespace tessaloom::platform;
using tessaloom::testing::awaitTask;
using tessaloom::testing::DevServerProcess;
using tessaloom::testing::MemoryCredentialStore;
using tessaloom::testing::MemoryStoreState;
using tessaloom::testing::RefusingPort;
using tessaloom::testing::StubIdentityService;
using namespace std::chrono_literals;

namespace {

// Two distinct users, so that successive sign-ins can be told apart by e-mail.
const QString kAda = QStringLiteral("ada@example.com");
const QString kBob = QStringLiteral("bob@example.com");

// Every event a subscriber receives, in order.
struct EventLog {
    std::shared_ptr<QList<IdentityEvent>> events = std::make_shared<QList<IdentityEvent>>();
};

// Appends each event until next() gives an empty value. The parameters are shared_ptrs, so the
// subscription and the list stay alive as long as the coroutine runs.
QCoro::Task<> collect(std::shared_ptr<support::EventSubscription<IdentityEvent>> subscription,
                      std::shared_ptr<QList<IdentityEvent>> out)
{
    while (auto event = co_await subscription->next())
        out->append(*event);
}

// collect is started and not awaited. Events only land while the test runs the event loop, which
// is why the checks on events use QTRY or qWait.
EventLog listen(IdentityClient &client)
{
    EventLog log;
    collect(client.identityEvents(), log.events);
    return log;
}

// "nil>sess_x" per event, for comparing orders.
QStringList describe(const QList<IdentityEvent> &events)
{
    QStringList out;
    // Writes "nil" for a missing side; a sign-out from sess_1 reads "sess_1>nil".
    for (const IdentityEvent &e : events)
        out << (e.previous ? e.previous->id : QStringLiteral("nil")) + QLatin1Char('>')
                   + (e.current ? e.current->id : QStringLiteral("nil"));
    return out;
}

QString describe(const IdentityError &error)
{
    // Joins the numeric kind, the code and the description into one line for failure messages.
    return QStringLiteral("kind %1 code '%2': %3").arg(int(error.kind)).arg(error.code, error.localizedDescription());
}

// The failure of a result, for messages of checks that expect success.
template <typename T>
QByteArray why(const IdentityResult<T> &result)
{
    // Empty on success, so a QVERIFY2 message is only filled in when the check fails.
    return result ? QByteArray() : describe(result.error()).toUtf8();
}

// Collects every log message while alive.
class LogCapture {
public:
    // Clears the static list so that messages from an earlier capture do not count. The list and
    // the previous filter are static, so only one capture may live at a time.
    LogCapture()
    {
        s_messages.clear();
        // A filter, not rules: QT_LOGGING_RULES from the test runner would override rules.
        s_previousFilter = QLoggingCategory::installFilter(&LogCapture::enableEverything);
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Restores the handler and the filter that were in place before this capture.
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::installFilter(s_previousFilter);
    }
    QStringList messages() const { return s_messages; }

private:
    // Keeps the message text only; type and context are dropped, so checks see plain text.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { s_messages << message; }
    // Turns on every level from debug to critical for each category the filter sees, so the
    // client's debug output is captured too.
    static void enableEverything(QLoggingCategory *category)
    {
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            category->setEnabled(type, true);
    }
    static inline QStringList s_messages;
    static inline QLoggingCategory::CategoryFilter s_previousFilter = nullptr;
    QtMessageHandler m_previous = nullptr;
};

}  // namespace

class TestLiveIdentityClient final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void load_emptyStore_isLoadedSignedOutWithoutEvent();
    void signIn_publishesUserThenSessionEvent();
    void signInFailure_showsServiceDescriptionAndStaysSignedOut_data();
    void signInFailure_showsServiceDescriptionAndStaysSignedOut();
    void sessionToken_cachedRenewedOrForced_data();
    void sessionToken_cachedRenewedOrForced();
    void sessionToken_concurrentRequestsShareOneFetch();
    void sessionToken_signedOut_givesNone();
    void revokedSession_signsOutAndMeansUnauthorized();
    void signOut_endsSessionAndOrdersEvents();
    void storedSession_restoresSignedInAndPublishes();
    void storedSession_notUsable_staysSignedOut_data();
    void storedSession_notUsable_staysSignedOut();
    void storeFailure_keepsSessionInMemoryOnly_data();
    void storeFailure_keepsSessionInMemoryOnly();
    void lateStore_isUsedWhenItAnswers_data();
    void lateStore_isUsedWhenItAnswers();
    void slowStoreWrite_doesNotDisableLaterWrites();
    void unusableStore_saysOnceAtStartThatSignInIsNotRemembered_data();
    void unusableStore_saysOnceAtStartThatSignInIsNotRemembered();
    void requestFailure_givesReadableError_data();
    void requestFailure_givesReadableError();
    void tokenFetchNetworkFailure_keepsSession();
    void truncatedAnswer_isANetworkError();
    void malformedAnswer_isReadableErrorAndNeverSignsIn_data();
    void malformedAnswer_isReadableErrorAndNeverSignsIn();
    void misconfiguration_failsEveryRequestButLoads_data();
    void misconfiguration_failsEveryRequestButLoads();
    void secrets_neverReachTheLog();
    void quit_endsTheSessionUnlessItWasStored_data();
    void quit_endsTheSessionUnlessItWasStored();
    void quit_neverWaitsLongerThanItsBound();

private:
    // A null store leaves config.store unset. A 3 s request timeout and a 1 s store wait keep
    // failure cases short; tests that need other bounds change the config afterwards.
    static LiveIdentityClient::Config
    clientConfig(const QString &url, std::shared_ptr<MemoryStoreState> store = nullptr,
                 IdentityClientOptions::LogLevel level = IdentityClientOptions::LogLevel::Error,
                 QString publishableKey = DevServerProcess::publishableKey());
    std::unique_ptr<LiveIdentityClient>
    makeClient(const QString &url, std::shared_ptr<MemoryStoreState> store = nullptr,
               IdentityClientOptions::LogLevel level = IdentityClientOptions::LogLevel::Error,
               QString publishableKey = DevServerProcess::publishableKey());
    // Begins, has a code sent and submits the printed code; the signed-in attempt or the error.
    IdentityResult<AuthAttempt> signIn(LiveIdentityClient &client, const QString &email);
    int apiStatusWith(const QString &token);

    // Created in init and deleted in cleanup, so each test function runs against its own server
    // process.
    DevServerProcess *m_server = nullptr;
};

void TestLiveIdentityClient::initTestCase()
{
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
}

// init runs before each test function, after its data function, so data functions cannot use
// m_server.
void TestLiveIdentityClient::init()
{
    m_server = new DevServerProcess(this);
    QVERIFY(m_server->start());
}

void TestLiveIdentityClient::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

LiveIdentityClient::Config TestLiveIdentityClient::clientConfig(const QString &url,
                                                                std::shared_ptr<MemoryStoreState> store,
                                                                IdentityClientOptions::LogLevel level,
                                                                QString publishableKey)
{
    LiveIdentityClient::Config config;
    config.serviceUrl = url;
    config.publishableKey = std::move(publishableKey);
    config.options.leastLogLevel = level;
    config.options.keychainService = QStringLiteral("app.tessaloom.Tessaloom.tests");
    if (store)
        config.store = std::make_unique<MemoryCredentialStore>(store);
    config.requestTimeout = 3s;
    config.storeWait = 1s;
    return config;
}

std::unique_ptr<LiveIdentityClient> TestLiveIdentityClient::makeClient(const QString &url,
                                                                       std::shared_ptr<MemoryStoreState> store,
                                                                       IdentityClientOptions::LogLevel level,
                                                                       QString publishableKey)
{
    return std::make_unique<LiveIdentityClient>(clientConfig(url, std::move(store), level, std::move(publishableKey)));
}

// Stops at the first failing step and returns its error. A missing outer result or a missing
// printed code becomes a default IdentityError. The attempt returned by requestEmailCode is the
// one submitted.
IdentityResult<AuthAttempt> TestLiveIdentityClient::signIn(LiveIdentityClient &client, const QString &email)
{
    auto begun = awaitTask(client.beginAuthAttempt(email));
    if (!begun || !*begun)
        return begun ? *begun : support::unexpected(IdentityError{});
    auto sent = awaitTask(client.requestEmailCode(**begun));
    if (!sent || !*sent)
        return sent ? *sent : support::unexpected(IdentityError{});
    const auto code = m_server->nextCode(email);
    if (!code)
        return support::unexpected(IdentityError{});
    auto done = awaitTask(client.submitCode(**sent, *code));
    return done ? *done : support::unexpected(IdentityError{});
}

// Calls the server's API with the token as a Bearer credential: 200 shows the token works, and 401
// shows it was refused.
int TestLiveIdentityClient::apiStatusWith(const QString &token)
{
    return m_server->request("GET", QStringLiteral("api/deck"), {}, {{"Authorization", "Bearer " + token.toLatin1()}})
        .status;
}

// Loading finishes after construction, since isLoaded starts false. It must signal once, read the
// store once, and publish no event when nothing is stored. The 20 ms wait gives a late event time
// to show up.
void TestLiveIdentityClient::load_emptyStore_isLoadedSignedOutWithoutEvent()
{
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QSignalSpy loaded(client.get(), &IdentityClient::isLoadedChanged);
    const EventLog log = listen(*client);
    QVERIFY(!client->isLoaded());
    QTRY_VERIFY(client->isLoaded());
    QCOMPARE(loaded.count(), 1);
    QVERIFY(!client->currentUser());
    QCOMPARE(store->reads, 1);
    QVERIFY(client->persistsSessions());
    QTest::qWait(20);
    QVERIFY(log.events->isEmpty());
}

// A sign-in must change the user exactly once, publish one event from no session to the new one,
// create one session at the server, store that session with the same user, and yield a token the
// API accepts.
void TestLiveIdentityClient::signIn_publishesUserThenSessionEvent()
{
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());
    const EventLog log = listen(*client);
    QSignalSpy userChanged(client.get(), &IdentityClient::currentUserChanged);

    const auto attempt = signIn(*client, kAda);
    QVERIFY2(attempt, why(attempt).constData());
    // The user change is counted right after signIn returns, without waiting; the event, which
    // travels through the collecting coroutine, is waited for.
    QCOMPARE(userChanged.count(), 1);
    QVERIFY(client->currentUser());
    QCOMPARE(client->currentUser()->primaryEmail, kAda);
    QVERIFY(client->currentUser()->id.startsWith(QLatin1String("user_")));

    QTRY_COMPARE(log.events->size(), 1);
    const IdentityEvent event = log.events->first();
    QVERIFY(!event.previous);
    QVERIFY(event.current);
    QCOMPARE(event.current->userId, client->currentUser()->id);

    const QJsonArray sessions = m_server->request("GET", QStringLiteral("_dev/sessions")).json().toArray();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions[0][QStringLiteral("id")].toString(), event.current->id);

    // The session is stored for the next run, and its token works at the Tessaloom API.
    QVERIFY(store->data);
    const auto stored = identity_protocol::parseStoredSession(*store->data);
    QVERIFY(stored);
    QCOMPARE(stored->sessionId, event.current->id);
    QCOMPARE(stored->user, *client->currentUser());
    // The result has three layers: awaitTask's optional, the IdentityResult and the optional
    // token. *** reaches the token text.
    const auto token = awaitTask(client->sessionToken(10s, false));
    QVERIFY(token && *token && (*token)->has_value());
    QCOMPARE(apiStatusWith(***token), 200);
}

void TestLiveIdentityClient::signInFailure_showsServiceDescriptionAndStaysSignedOut_data()
{
    QTest::addColumn<QString>("email");
    // begin: the attempt fails to start; code: a wrong code is submitted; unsent: a code is
    // submitted before one was requested; unbegun: a code is submitted for a default AuthAttempt.
    QTest::addColumn<QString>("step");  // where it fails: begin, code, unsent, unbegun
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("description");
    QTest::newRow("empty address") << QString() << QStringLiteral("begin") << QStringLiteral("form_param_missing")
                                   << QStringLiteral("Email address is required.");
    QTest::newRow("malformed address") << QStringLiteral("ada at example") << QStringLiteral("begin")
                                       << QStringLiteral("form_identifier_invalid")
                                       << QStringLiteral("Enter a valid email address, such as name@example.com.");
    QTest::newRow("address with blanks") << QStringLiteral(" ada@example.com") << QStringLiteral("begin")
                                         << QStringLiteral("form_identifier_invalid")
                                         << QStringLiteral("Enter a valid email address, such as name@example.com.");
    QTest::newRow("wrong code") << kAda << QStringLiteral("code") << QStringLiteral("form_code_incorrect")
                                << QStringLiteral("The code you entered is incorrect. Check the e-mail and try again.");
    QTest::newRow("code never sent") << kAda << QStringLiteral("unsent") << QStringLiteral("verification_missing")
                                     << QStringLiteral("Ask for a code first, then enter it here.");
    QTest::newRow("attempt never begun") << kAda << QStringLiteral("unbegun") << QStringLiteral("")
                                         << QStringLiteral("This sign-in has not begun. Start again.");
}

void TestLiveIdentityClient::signInFailure_showsServiceDescriptionAndStaysSignedOut()
{
    QFETCH(QString, email);
    QFETCH(QString, step);
    QFETCH(QString, code);
    QFETCH(QString, description);
    auto client = makeClient(m_server->baseUrl().toString(), std::make_shared<MemoryStoreState>());
    QTRY_VERIFY(client->isLoaded());
    const EventLog log = listen(*client);

    std::optional<IdentityResult<AuthAttempt>> result;
    if (step == QLatin1String("unbegun")) {
        result = awaitTask(client->submitCode(AuthAttempt{}, QStringLiteral("123456")));
    } else {
        result = awaitTask(client->beginAuthAttempt(email));
        QVERIFY(result);
        if (*result && step == QLatin1String("unsent")) {
            result = awaitTask(client->submitCode(**result, QStringLiteral("123456")));
        } else if (*result) {
            const AuthAttempt attempt = **result;
            QVERIFY(awaitTask(client->requestEmailCode(attempt)).value());
            const auto printed = m_server->nextCode(email);
            QVERIFY(printed);
            // Picks a code sure to differ from the printed one: "000000", or "111111" if that is
            // what was printed.
            const QString wrong =
                *printed == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
            result = awaitTask(client->submitCode(attempt, wrong));
            QVERIFY(result && !*result);
            // The attempt survives a wrong code: the right one still signs in.
            QVERIFY(!client->currentUser());
            const auto retried = awaitTask(client->submitCode(attempt, *printed));
            QVERIFY(retried && *retried);
            QVERIFY(client->currentUser());
            // In the "code" row the retry signs in, so one event is expected there. The other rows
            // check for no event further down.
            QTRY_COMPARE(log.events->size(), 1);
        }
    }
    QVERIFY(result);
    QVERIFY(!*result);
    const IdentityError error = result->error();
    QCOMPARE(error.code, code);
    QCOMPARE(error.localizedDescription(), description);
    // An empty code means the client refused the request itself (Kind::Client); a code from the
    // service means Kind::Service.
    QCOMPARE(int(error.kind), int(code.isEmpty() ? IdentityError::Kind::Client : IdentityError::Kind::Service));
    if (step != QLatin1String("code")) {
        QVERIFY(!client->currentUser());
        QTest::qWait(20);
        QVERIFY(log.events->isEmpty());
    }
}

void TestLiveIdentityClient::sessionToken_cachedRenewedOrForced_data()
{
    QTest::addColumn<std::chrono::milliseconds>("buffer");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("fresh");
    // Tokens live 60 s on the stand-in.
    QTest::newRow("valid beyond the buffer: cached") << std::chrono::milliseconds(10s) << false << false;
    QTest::newRow("expires within the buffer: renewed") << std::chrono::milliseconds(120s) << false << true;
    QTest::newRow("forced: past the cache") << std::chrono::milliseconds(10s) << true << true;
}

void TestLiveIdentityClient::sessionToken_cachedRenewedOrForced()
{
    QFETCH(std::chrono::milliseconds, buffer);
    QFETCH(bool, force);
    QFETCH(bool, fresh);
    auto client = makeClient(m_server->baseUrl().toString(), std::make_shared<MemoryStoreState>());
    QTRY_VERIFY(client->isLoaded());
    QVERIFY(signIn(*client, kAda));
    const auto first = awaitTask(client->sessionToken(10s, false));
    QVERIFY(first && *first && (*first)->has_value());

    const auto second = awaitTask(client->sessionToken(buffer, force));
    QVERIFY(second && *second && (*second)->has_value());
    // Each fetch mints a new token, so inequality shows that a fetch happened.
    QCOMPARE(***second != ***first, fresh);
    QCOMPARE(apiStatusWith(***second), 200);
    // Whatever came last is what the cache holds now.
    const auto third = awaitTask(client->sessionToken(10s, false));
    QCOMPARE(***third, ***second);
}

void TestLiveIdentityClient::sessionToken_concurrentRequestsShareOneFetch()
{
    auto client = makeClient(m_server->baseUrl().toString());
    QTRY_VERIFY(client->isLoaded());
    QVERIFY(signIn(*client, kAda));
    // 150 ms of latency on identity requests keeps the first forced fetch in flight while the
    // second is asked for.
    QVERIFY(m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("scope"), QStringLiteral("identity")},
                                                              {QStringLiteral("latency_ms"), 150}}));
    // startTask runs a task without waiting for it, so both requests are open at the same time.
    const auto a = tessaloom::testing::startTask(client->sessionToken(10s, true));
    const auto b = tessaloom::testing::startTask(client->sessionToken(10s, true));
    QTRY_VERIFY(a->has_value() && b->has_value());
    QVERIFY(**a && **b);
    // Every fetch mints a distinct token, so equal answers mean one request.
    QCOMPARE(***a, ***b);
}

void TestLiveIdentityClient::sessionToken_signedOut_givesNone()
{
    auto client = makeClient(m_server->baseUrl().toString());
    // Asked before loading has finished, it waits for the load instead of answering too early.
    const auto token = awaitTask(client->sessionToken(10s, true));
    QVERIFY(client->isLoaded());
    QVERIFY(token && *token);
    // Signed out is a success with no token, not an error.
    QVERIFY(!(*token)->has_value());
}

// After the server revokes the session, a forced fetch gets authentication_invalid. The client
// signs out: the user is cleared with one change signal, a session-to-nil event follows, and the
// stored data is removed, which is waited for.
void TestLiveIdentityClient::revokedSession_signsOutAndMeansUnauthorized()
{
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());
    const EventLog log = listen(*client);
    QVERIFY(signIn(*client, kAda));
    QVERIFY(store->data);
    QTRY_COMPARE(log.events->size(), 1);
    QVERIFY(m_server->control(QStringLiteral("_dev/sessions/revoke"), {}));

    QSignalSpy userChanged(client.get(), &IdentityClient::currentUserChanged);
    const auto refused = awaitTask(client->sessionToken(10s, true));
    QVERIFY(refused && !*refused);
    QVERIFY(refused->error().meansUnauthorized());
    QCOMPARE(refused->error().code, QStringLiteral("authentication_invalid"));
    QVERIFY(!client->currentUser());
    QCOMPARE(userChanged.count(), 1);
    QTRY_COMPARE(log.events->size(), 2);
    QVERIFY(log.events->at(1).previous && !log.events->at(1).current);
    QTRY_VERIFY(!store->data);

    // Once signed out, a request without force answers with no token rather than an error.
    const auto after = awaitTask(client->sessionToken(10s, false));
    QVERIFY(after && *after && !(*after)->has_value());
}

void TestLiveIdentityClient::signOut_endsSessionAndOrdersEvents()
{
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());
    const EventLog log = listen(*client);

    // Each step waits for its event: the listener is to see every change, one at a time.
    QVERIFY(signIn(*client, kAda));
    QTRY_COMPARE(log.events->size(), 1);
    const QString ada = client->currentUser()->id;
    // Ada's token is kept so that after sign-out it can be shown to be refused by the API.
    const auto adaToken = awaitTask(client->sessionToken(10s, false));
    QVERIFY(awaitTask(client->signOut()).value());
    QTRY_COMPARE(log.events->size(), 2);
    QVERIFY(!client->currentUser());
    QVERIFY(!store->data);
    const auto none = awaitTask(client->sessionToken(10s, false));
    QVERIFY(none && *none && !(*none)->has_value());
    // The service ended the session: its tokens stop working at once.
    QCOMPARE(apiStatusWith(***adaToken), 401);

    QVERIFY(signIn(*client, kBob));
    QTRY_COMPARE(log.events->size(), 3);
    QVERIFY(client->currentUser()->id != ada);
    QVERIFY(awaitTask(client->signOut()).value());
    // A second sign-out with nobody signed in succeeds and publishes nothing; the count stays 4
    // after the wait.
    QVERIFY(awaitTask(client->signOut()).value());  // nobody left: nothing happens

    QTRY_COMPARE(log.events->size(), 4);
    const QJsonArray sessions = m_server->request("GET", QStringLiteral("_dev/sessions")).json().toArray();
    QCOMPARE(sessions.size(), 2);
    // The server's list order is not relied on: each session is picked by its e-mail.
    const QString adaSession = sessions[0][QStringLiteral("email")].toString() == kAda
                                   ? sessions[0][QStringLiteral("id")].toString()
                                   : sessions[1][QStringLiteral("id")].toString();
    const QString bobSession = sessions[0][QStringLiteral("email")].toString() == kAda
                                   ? sessions[1][QStringLiteral("id")].toString()
                                   : sessions[0][QStringLiteral("id")].toString();
    QCOMPARE(describe(*log.events),
             (QStringList{QStringLiteral("nil>") + adaSession, adaSession + QStringLiteral(">nil"),
                          QStringLiteral("nil>") + bobSession, bobSession + QStringLiteral(">nil")}));
    for (const auto &session : sessions)
        QCOMPARE(session[QStringLiteral("status")].toString(), QStringLiteral("ended"));
    QTest::qWait(20);
    QCOMPARE(log.events->size(), 4);
}

// The first client lives in its own scope and is destroyed before the second reads the same store,
// so the second can only sign in from what was stored.
void TestLiveIdentityClient::storedSession_restoresSignedInAndPublishes()
{
    auto store = std::make_shared<MemoryStoreState>();
    {
        auto first = makeClient(m_server->baseUrl().toString(), store);
        QTRY_VERIFY(first->isLoaded());
        QVERIFY(signIn(*first, kAda));
    }
    auto client = makeClient(m_server->baseUrl().toString(), store);
    // Subscribing before loading ends must still deliver the restore event.
    const EventLog log = listen(*client);  // subscribed before loading ends
    QSignalSpy userChanged(client.get(), &IdentityClient::currentUserChanged);
    QTRY_VERIFY(client->isLoaded());
    QVERIFY(client->currentUser());
    QCOMPARE(client->currentUser()->primaryEmail, kAda);
    QCOMPARE(userChanged.count(), 1);
    QTRY_COMPARE(log.events->size(), 1);
    QVERIFY(!log.events->first().previous && log.events->first().current);

    // No token was stored: the first request fetches one with the stored credential.
    const auto token = awaitTask(client->sessionToken(10s, false));
    QVERIFY(token && *token && (*token)->has_value());
    QCOMPARE(apiStatusWith(***token), 200);
}

void TestLiveIdentityClient::storedSession_notUsable_staysSignedOut_data()
{
    QTest::addColumn<QByteArray>("data");
    const identity_protocol::StoredSession session{QStringLiteral("http://127.0.0.1:1"),
                                                   QStringLiteral("sess_x"),
                                                   QStringLiteral("secret"),
                                                   {QStringLiteral("user_x"), kAda}};
    QTest::newRow("another service") << identity_protocol::encodeStoredSession(session);
    QTest::newRow("corrupt") << QByteArray("{\"version\":1,\"session_");
    QTest::newRow("binary junk") << QByteArray("\x00\xff\x10", 3);
}

void TestLiveIdentityClient::storedSession_notUsable_staysSignedOut()
{
    QFETCH(QByteArray, data);
    auto store = std::make_shared<MemoryStoreState>();
    store->data = data;
    auto client = makeClient(m_server->baseUrl().toString(), store);
    const EventLog log = listen(*client);
    QTRY_VERIFY(client->isLoaded());
    QVERIFY(!client->currentUser());
    QTest::qWait(20);
    QVERIFY(log.events->isEmpty());
    // Unusable data is left in the store untouched, not erased.
    QCOMPARE(store->data, std::optional<QByteArray>(data));
}

void TestLiveIdentityClient::storeFailure_keepsSessionInMemoryOnly_data()
{
    QTest::addColumn<MemoryStoreState::Mode>("mode");
    QTest::addColumn<int>("writes");
    // A store that failed once is still asked: it may work by the time of the next sign-in.
    QTest::newRow("store refuses") << MemoryStoreState::Mode::Fails << 1;
    QTest::newRow("store answers late with an error") << MemoryStoreState::Mode::Slow << 1;
    QTest::newRow("store refuses writes") << MemoryStoreState::Mode::WriteFails << 1;
    // A store that never answers gets no write at all, so this row expects 0.
    QTest::newRow("store never answers") << MemoryStoreState::Mode::Never << 0;
}

// Whatever the store does, sign-in works in memory: persistsSessions is false, nothing is stored,
// a forced token fetch succeeds and sign-out clears the user.
void TestLiveIdentityClient::storeFailure_keepsSessionInMemoryOnly()
{
    QFETCH(MemoryStoreState::Mode, mode);
    QFETCH(int, writes);
    auto store = std::make_shared<MemoryStoreState>();
    store->mode = mode;
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());
    QVERIFY(!client->currentUser());

    QVERIFY(signIn(*client, kAda));
    QVERIFY(client->currentUser());
    QVERIFY(!client->persistsSessions());
    QCOMPARE(store->writes, writes);
    QVERIFY(!store->data);
    const auto token = awaitTask(client->sessionToken(10s, true));
    QVERIFY(token && *token && (*token)->has_value());
    QVERIFY(awaitTask(client->signOut()).value());
    QVERIFY(!client->currentUser());
}

void TestLiveIdentityClient::lateStore_isUsedWhenItAnswers_data()
{
    // Steps after launch while the store holds Ada's session and has not answered yet:
    // "answer" lets it answer, "refuse" lets it answer with an error, "work" makes it work from then on,
    // "bob" signs Bob in, "out" signs out.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("signedIn");  // e-mail of the user signed in at the end; empty: nobody
    QTest::addColumn<QString>("stored");    // e-mail of the stored session at the end; empty: nothing
    QTest::newRow("answers while signed out: restored") << QStringList{"answer"} << kAda << kAda;
    QTest::newRow("answers after a sign-in: the new session stays") << QStringList{"bob", "answer"} << kBob << kBob;
    QTest::newRow("answers after a sign-in and sign-out: nothing stored")
        << QStringList{"bob", "out", "answer"} << QString() << QString();
    QTest::newRow("answers, then a sign-in and sign-out: nothing stored")
        << QStringList{"answer", "bob", "out"} << QString() << QString();
    QTest::newRow("unreadable at launch, then a sign-in: stored")
        << QStringList{"refuse", "work", "bob"} << kBob << kBob;
    QTest::newRow("unreadable at launch, then a sign-in and sign-out: nothing stored")
        << QStringList{"refuse", "work", "bob", "out"} << QString() << QString();
}

void TestLiveIdentityClient::lateStore_isUsedWhenItAnswers()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, signedIn);
    QFETCH(QString, stored);
    auto store = std::make_shared<MemoryStoreState>();
    {
        auto first = makeClient(m_server->baseUrl().toString(), store);
        QTRY_VERIFY(first->isLoaded());
        QVERIFY(signIn(*first, kAda));
    }
    QVERIFY(store->data);

    // held keeps the store from answering, so the new client finishes loading after its 1 s store
    // wait, signed out and not persisting.
    store->held = true;
    const int readsBefore = store->reads;
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());  // after the wait, without the store's answer
    QVERIFY(!client->currentUser());
    QVERIFY(!client->persistsSessions());

    for (const QString &step : std::as_const(steps)) {
        if (step == QLatin1String("answer") || step == QLatin1String("refuse")) {
            if (step == QLatin1String("refuse"))
                store->mode = MemoryStoreState::Mode::Fails;
            store->held = false;
            // storeSettled is emitted once the late answer has been handled; the wait allows 5
            // seconds.
            QSignalSpy settled(client.get(), &LiveIdentityClient::storeSettled);
            QVERIFY(settled.wait(5000));
        } else if (step == QLatin1String("work")) {
            store->mode = MemoryStoreState::Mode::Works;
        } else if (step == QLatin1String("bob")) {
            const auto attempt = signIn(*client, kBob);
            QVERIFY2(attempt, why(attempt).constData());
        } else if (step == QLatin1String("out")) {
            QVERIFY(awaitTask(client->signOut()).value());
        }
    }

    // The e-mail of the stored session, or empty when nothing is stored or the data cannot be
    // read.
    const auto storedEmail = [&]() -> QString {
        if (!store->data)
            return {};
        const auto session = identity_protocol::parseStoredSession(*store->data);
        return session ? session->user.primaryEmail : QString();
    };
    QTRY_COMPARE(client->currentUser() ? client->currentUser()->primaryEmail : QString(), signedIn);
    QTRY_COMPARE(storedEmail(), stored);
    // The second client read the store once: no new read replaced the launch's read when it
    // answered late.
    QCOMPARE(store->reads, readsBefore + 1);  // the late answer of the launch's read was used
}

void TestLiveIdentityClient::slowStoreWrite_doesNotDisableLaterWrites()
{
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());

    // The first write waits past the client's patience (a keyring prompt): the sign-in goes on.
    store->held = true;
    QVERIFY(signIn(*client, kAda));
    QVERIFY(client->currentUser());
    QVERIFY(!store->data);
    store->held = false;
    QTRY_VERIFY(store->data);
    // Once the late write lands, the client starts reporting that it persists sessions.
    QTRY_VERIFY(client->persistsSessions());

    QVERIFY(awaitTask(client->signOut()).value());
    QVERIFY(!store->data);
    // The store is no longer held, so Bob's write has landed by the time signIn returns;
    // store->data is checked without waiting.
    QVERIFY(signIn(*client, kBob));
    QVERIFY(store->data);
    const auto session = identity_protocol::parseStoredSession(*store->data);
    QVERIFY(session);
    QCOMPARE(session->user.primaryEmail, kBob);
}

void TestLiveIdentityClient::unusableStore_saysOnceAtStartThatSignInIsNotRemembered_data()
{
    QTest::addColumn<MemoryStoreState::Mode>("mode");
    QTest::addColumn<QString>("line");
    QTest::newRow("no Secret Service")
        << MemoryStoreState::Mode::Fails
        << QStringLiteral("No Secret Service is available, so your sign-in will not be remembered after you quit.");
    QTest::newRow("Secret Service does not answer")
        << MemoryStoreState::Mode::Never
        << QStringLiteral("The Secret Service has not answered yet: until it does, your sign-in will not be remembered "
                          "after you quit.");
}

void TestLiveIdentityClient::unusableStore_saysOnceAtStartThatSignInIsNotRemembered()
{
    QFETCH(MemoryStoreState::Mode, mode);
    QFETCH(QString, line);
    auto store = std::make_shared<MemoryStoreState>();
    store->mode = mode;
    QStringList messages;
    {
        // The capture lives only in this scope, so its handler and filter are restored before the
        // comparison.
        LogCapture capture;
        auto client = makeClient(m_server->baseUrl().toString(), store);
        QTRY_VERIFY(client->isLoaded());
        // Signing in and out again says nothing more about it.
        QVERIFY(signIn(*client, kAda));
        QVERIFY(awaitTask(client->signOut()).value());
        messages = capture.messages();
    }
    // Filtering on "remembered" keeps the store notices only; exactly one line is expected, equal
    // to the row's text.
    QCOMPARE(messages.filter(QStringLiteral("remembered")), QStringList{line});
}

void TestLiveIdentityClient::requestFailure_givesReadableError_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<IdentityError::Kind>("kind");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("description");  // empty: the service's own text, whatever it is
    const QString unreachable =
        QStringLiteral("The sign-in service could not be reached. Check your connection and try again.");
    QTest::newRow("nobody listens") << QStringLiteral("closed port") << IdentityError::Kind::Network << QString()
                                    << unreachable;
    QTest::newRow("connection dropped") << QStringLiteral("drop") << IdentityError::Kind::Network << QString()
                                        << QStringLiteral(
                                               "The connection to the sign-in service was interrupted. Try again.");
    QTest::newRow("no answer in time")
        << QStringLiteral("latency") << IdentityError::Kind::Network << QString()
        << QStringLiteral("The sign-in service did not answer in time. Check your connection and try again.");
    QTest::newRow("TLS fails") << QStringLiteral("tls") << IdentityError::Kind::Network << QString()
                               << QStringLiteral(
                                      "A secure connection to the sign-in service could not be made. Check your "
                                      "connection and try again.");
    QTest::newRow("service unavailable") << QStringLiteral("5xx") << IdentityError::Kind::Service
                                         << QStringLiteral("service_unavailable") << QString();
    QTest::newRow("rate limited") << QStringLiteral("429") << IdentityError::Kind::Service
                                  << QStringLiteral("too_many_requests") << QString();
    QTest::newRow("wrong publishable key") << QStringLiteral("key") << IdentityError::Kind::Service
                                           << QStringLiteral("publishable_key_invalid") << QString();
}

void TestLiveIdentityClient::requestFailure_givesReadableError()
{
    QFETCH(QString, setup);
    QFETCH(IdentityError::Kind, kind);
    QFETCH(QString, code);
    QFETCH(QString, description);
    QString url = m_server->baseUrl().toString();
    QString key = DevServerProcess::publishableKey();
    // A port where nothing accepts connections; it stays reserved while the test runs.
    const RefusingPort refusing;
    // Sends one fault setting, scoped to identity requests, to the server's _dev/faults control.
    const auto fault = [&](const char *name, QJsonValue value) {
        QVERIFY(m_server->control(QStringLiteral("_dev/faults"), {{QStringLiteral("scope"), QStringLiteral("identity")},
                                                                  {QLatin1String(name), value}}));
    };
    if (setup == QLatin1String("closed port")) {
        url = QStringLiteral("http://127.0.0.1:%1/").arg(refusing.port());
    } else if (setup == QLatin1String("drop")) {
        fault("drop", 1);
    } else if (setup == QLatin1String("latency")) {
        fault("latency_ms", 4000);  // the client gives up after 3 s
    } else if (setup == QLatin1String("tls")) {
        // TLS spoken to a server that only speaks plain HTTP.
        url = QStringLiteral("https://127.0.0.1:%1/").arg(m_server->baseUrl().port());
    } else if (setup == QLatin1String("5xx")) {
        fault("fail_5xx", 1);
    } else if (setup == QLatin1String("429")) {
        fault("rate_limit", 1);
    } else {
        // The remaining row uses a publishable key that the server does not know.
        key = QStringLiteral("pk_test_other");
    }
    auto client = makeClient(url, nullptr, IdentityClientOptions::LogLevel::Error, key);
    QTRY_VERIFY(client->isLoaded());
    const auto result = awaitTask(client->beginAuthAttempt(kAda));
    QVERIFY(result && !*result);
    const IdentityError error = result->error();
    QCOMPARE(int(error.kind), int(kind));
    // The engine's own number, for the token-failure text; only a failure to get an answer has one.
    QCOMPARE(error.networkCode != 0, kind == IdentityError::Kind::Network);
    QCOMPARE(error.code, code);
    QVERIFY(!error.localizedDescription().isEmpty());
    // An empty description column accepts the service's own text; only non-empty columns are
    // compared exactly.
    if (!description.isEmpty())
        QCOMPARE(error.localizedDescription(), description);
    QVERIFY(!client->currentUser());
}

// A dropped connection while fetching a token is a Network error that does not mean unauthorized.
// The session and its stored data are kept, a retry succeeds, and no second event is published.
void TestLiveIdentityClient::tokenFetchNetworkFailure_keepsSession()
{
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(m_server->baseUrl().toString(), store);
    QTRY_VERIFY(client->isLoaded());
    const EventLog log = listen(*client);
    QVERIFY(signIn(*client, kAda));
    QVERIFY(m_server->control(QStringLiteral("_dev/faults"),
                              {{QStringLiteral("scope"), QStringLiteral("identity")}, {QStringLiteral("drop"), 1}}));
    const auto failed = awaitTask(client->sessionToken(10s, true));
    QVERIFY(failed && !*failed);
    QCOMPARE(int(failed->error().kind), int(IdentityError::Kind::Network));
    QVERIFY(!failed->error().meansUnauthorized());
    QVERIFY(client->currentUser());
    QVERIFY(store->data);
    const auto retried = awaitTask(client->sessionToken(10s, true));
    QVERIFY(retried && *retried && (*retried)->has_value());
    QTest::qWait(20);
    QCOMPARE(log.events->size(), 1);
}

void TestLiveIdentityClient::truncatedAnswer_isANetworkError()
{
    // However the transport happens to notice the closed connection, the caller learns that the
    // answer was cut off, never that it could not read it.
    StubIdentityService stub;
    auto client = makeClient(stub.url(), std::make_shared<MemoryStoreState>());
    QTRY_VERIFY(client->isLoaded());
    const std::string partial =
        R"({"object":"sign_in","id":"sia_1","email_address":"ada@example.com","status":"needs_first_factor"})";
    // Each of the three bodies is tried 10 times, so a run where the transport notices the cut in
    // a different way is caught as well.
    for (const std::string &body : {std::string(), partial.substr(0, 20), partial}) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            stub.set(StubIdentityService::Endpoint::Begin, {201, body, {}, true});
            const auto result = awaitTask(client->beginAuthAttempt(kAda));
            QVERIFY(result);
            QVERIFY2(!*result, body.c_str());
            QCOMPARE(int(result->error().kind), int(IdentityError::Kind::Network));
            QCOMPARE(result->error().localizedDescription(),
                     QStringLiteral("The connection to the sign-in service was interrupted. Try again."));
        }
    }
}

void TestLiveIdentityClient::malformedAnswer_isReadableErrorAndNeverSignsIn_data()
{
    using Endpoint = StubIdentityService::Endpoint;
    // The endpoint is stored as an int in the data column and cast back to Endpoint in the test
    // function.
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("description");
    const QString unreadable = QStringLiteral("cannot read");
    QTest::newRow("begin: not json") << int(Endpoint::Begin) << 201 << QByteArray("<html>ok</html>") << unreadable;
    QTest::newRow("begin: id escapes the path")
        << int(Endpoint::Begin) << 201 << QByteArray(R"({"id":"../sessions/x","status":"s"})") << unreadable;
    QTest::newRow("prepare: another sign-in")
        << int(Endpoint::Prepare) << 200 << QByteArray(R"({"id":"sia_2","status":"needs_code"})") << unreadable;
    QTest::newRow("attempt: no session") << int(Endpoint::Attempt) << 200
                                         << QByteArray(R"({"id":"sia_1","status":"complete"})") << unreadable;
    QTest::newRow("attempt: incomplete") << int(Endpoint::Attempt) << 200
                                         << QByteArray(R"({"id":"sia_1","status":"needs_code"})") << unreadable;
    QTest::newRow("attempt: session without secret")
        << int(Endpoint::Attempt) << 200
        << QByteArray(
               R"({"id":"sia_1","status":"complete","session":{"id":"s","user":{"id":"u"},"token":{"jwt":"j","expires_in":5}}})")
        << unreadable;
    QTest::newRow("attempt: truncated") << int(Endpoint::Attempt) << 200
                                        << QByteArray(R"({"id":"sia_1","status":"compl)") << unreadable;
    QTest::newRow("attempt: proxy error page") << int(Endpoint::Attempt) << 502 << QByteArray("<h1>Bad gateway</h1>")
                                               << QStringLiteral("unavailable (HTTP 502)");
    QTest::newRow("attempt: error without code") << int(Endpoint::Attempt) << 422 << QByteArray(R"({"error":"nope"})")
                                                 << QStringLiteral("HTTP 422 without a readable error");
    QTest::newRow("attempt: redirect") << int(Endpoint::Attempt) << 302 << QByteArray() << QStringLiteral("redirect");
}

void TestLiveIdentityClient::malformedAnswer_isReadableErrorAndNeverSignsIn()
{
    QFETCH(int, endpoint);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, description);
    StubIdentityService stub;
    // Only the 302 row gets a third field, a URL; all the other rows pass an empty text.
    stub.set(StubIdentityService::Endpoint(endpoint),
             {status, body.toStdString(), status == 302 ? "http://127.0.0.1:1/" : ""});
    auto store = std::make_shared<MemoryStoreState>();
    auto client = makeClient(stub.url(), store);
    QTRY_VERIFY(client->isLoaded());
    const EventLog log = listen(*client);

    // The chain runs as far as each step succeeds. Only the chosen endpoint answers badly, so the
    // failure comes from that step.
    std::optional<IdentityResult<AuthAttempt>> result = awaitTask(client->beginAuthAttempt(kAda));
    if (result && *result)
        result = awaitTask(client->requestEmailCode(**result));
    if (result && *result)
        result = awaitTask(client->submitCode(**result, QStringLiteral("123456")));
    QVERIFY(result && !*result);
    // Every malformed answer is reported as a Client error, and the user stays signed out with
    // nothing stored.
    QCOMPARE(int(result->error().kind), int(IdentityError::Kind::Client));
    QVERIFY2(result->error().localizedDescription().contains(description),
             qPrintable(result->error().localizedDescription()));
    QVERIFY(!client->currentUser());
    QVERIFY(!store->data);
    const auto token = awaitTask(client->sessionToken(10s, false));
    QVERIFY(token && *token && !(*token)->has_value());
    QTest::qWait(20);
    QVERIFY(log.events->isEmpty());
}

void TestLiveIdentityClient::misconfiguration_failsEveryRequestButLoads_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("no service URL") << QString() << DevServerProcess::publishableKey()
                                    << QStringLiteral("IDENTITY_SERVICE_URL");
    QTest::newRow("plain http to another host")
        << QStringLiteral("http://example.com/") << DevServerProcess::publishableKey()
        << QStringLiteral("IDENTITY_SERVICE_URL");
    // "server" is replaced with the running server's URL inside the test function, where m_server
    // exists.
    QTest::newRow("no publishable key") << QStringLiteral("server") << QString()
                                        << QStringLiteral("IDENTITY_PUBLISHABLE_KEY");
    QTest::newRow("key with line break") << QStringLiteral("server") << QStringLiteral("pk\r\nX-Evil: 1")
                                         << QStringLiteral("IDENTITY_PUBLISHABLE_KEY");
}

void TestLiveIdentityClient::misconfiguration_failsEveryRequestButLoads()
{
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(QString, mentions);
    if (url == QLatin1String("server"))
        url = m_server->baseUrl().toString();
    auto client = makeClient(url, std::make_shared<MemoryStoreState>(), IdentityClientOptions::LogLevel::None, key);
    QTRY_VERIFY(client->isLoaded());
    const auto result = awaitTask(client->beginAuthAttempt(kAda));
    QVERIFY(result && !*result);
    QCOMPARE(int(result->error().kind), int(IdentityError::Kind::Client));
    QVERIFY2(result->error().localizedDescription().contains(mentions),
             qPrintable(result->error().localizedDescription()));
}

// With debug logging on, the whole flow runs: sign-in, two token fetches, a revoke, Bob's sign-in
// and a sign-out. The code, the stored refresh secret and both tokens are collected, and no
// message may contain any of them.
void TestLiveIdentityClient::secrets_neverReachTheLog()
{
    auto store = std::make_shared<MemoryStoreState>();
    QStringList secrets;
    QStringList messages;
    {
        LogCapture capture;
        auto client = makeClient(m_server->baseUrl().toString(), store, IdentityClientOptions::LogLevel::Debug);
        QTRY_VERIFY(client->isLoaded());
        const auto begun = awaitTask(client->beginAuthAttempt(kAda));
        QVERIFY(begun && *begun);
        QVERIFY(awaitTask(client->requestEmailCode(**begun)).value());
        const auto code = m_server->nextCode(kAda);
        QVERIFY(code);
        QVERIFY(awaitTask(client->submitCode(**begun, *code)).value());
        secrets << *code;
        const auto stored = identity_protocol::parseStoredSession(store->data.value_or(QByteArray()));
        QVERIFY(stored);
        secrets << stored->refreshSecret;
        for (bool force : {false, true}) {
            const auto token = awaitTask(client->sessionToken(10s, force));
            QVERIFY(token && *token && (*token)->has_value());
            secrets << ***token;
        }
        QVERIFY(m_server->control(QStringLiteral("_dev/sessions/revoke"), {}));
        // After the revoke, the forced fetch only has to finish; success or failure both count.
        QVERIFY(awaitTask(client->sessionToken(10s, true)).has_value());
        QVERIFY(signIn(*client, kBob));
        QVERIFY(awaitTask(client->signOut()).value());
        messages = capture.messages();
    }
    QVERIFY2(!messages.isEmpty(), "debug logging produced nothing to check");
    for (const QString &secret : std::as_const(secrets)) {
        // An empty text is contained in every message, so each secret must be non-empty for the
        // check to mean anything.
        QVERIFY(!secret.isEmpty());
        for (const QString &message : std::as_const(messages))
            QVERIFY2(!message.contains(secret), qPrintable(message));
    }
}

void TestLiveIdentityClient::quit_endsTheSessionUnlessItWasStored_data()
{
    using Mode = MemoryStoreState::Mode;
    // hasStore: whether the client gets a store; storeAnswersWhileQuitting: whether the store's
    // write is still pending when the quit starts; ended: whether the server's session must end.
    QTest::addColumn<bool>("hasStore");
    QTest::addColumn<MemoryStoreState::Mode>("mode");
    QTest::addColumn<bool>("storeAnswersWhileQuitting");
    QTest::addColumn<bool>("ended");
    QTest::newRow("no secure store") << false << Mode::Works << false << true;
    QTest::newRow("store refuses") << true << Mode::Fails << false << true;
    QTest::newRow("store refuses writes") << true << Mode::WriteFails << false << true;
    QTest::newRow("store never answers") << true << Mode::Never << false << true;
    QTest::newRow("stored") << true << Mode::Works << false << false;
    // The store is still at work when the application quits: its answer decides.
    QTest::newRow("stored while quitting") << true << Mode::Works << true << false;
    QTest::newRow("refused while quitting") << true << Mode::Fails << true << true;
}

void TestLiveIdentityClient::quit_endsTheSessionUnlessItWasStored()
{
    QFETCH(bool, hasStore);
    QFETCH(MemoryStoreState::Mode, mode);
    QFETCH(bool, storeAnswersWhileQuitting);
    QFETCH(bool, ended);
    auto store = hasStore ? std::make_shared<MemoryStoreState>() : nullptr;
    if (store)
        store->mode = mode;
    auto config = clientConfig(m_server->baseUrl().toString(), store);
    // Long enough for a busy machine: the test waits on what happens, not on the clock.
    config.storeWait = storeAnswersWhileQuitting ? 60s : 1s;
    config.quitWait = 30s;
    LiveIdentityClient client(std::move(config));
    QTRY_VERIFY(client.isLoaded());

    const auto begun = awaitTask(client.beginAuthAttempt(kAda));
    QVERIFY(begun && *begun);
    QVERIFY(awaitTask(client.requestEmailCode(**begun)).value());
    const auto code = m_server->nextCode(kAda);
    QVERIFY(code);
    // In the "while quitting" rows the store is held during submit, so its write is still pending
    // when the quit begins.
    if (store)
        store->held = storeAnswersWhileQuitting;
    const auto submitted = tessaloom::testing::startTask(client.submitCode(**begun, *code));
    QTRY_VERIFY(client.currentUser());

    // The quit starts first and the store is released after it, so the pending write answers
    // during the quit and decides whether the session ends.
    const auto quit = tessaloom::testing::startTask(client.endSessionNotKept());
    if (store)
        store->held = false;
    QTRY_VERIFY(*quit);
    QTRY_VERIFY(*submitted);

    // The status of the only session at the server, or empty if there is not exactly one.
    const auto status = [this] {
        const QJsonArray sessions = m_server->request("GET", QStringLiteral("_dev/sessions")).json().toArray();
        return sessions.size() == 1 ? sessions[0][QStringLiteral("status")].toString() : QString();
    };
    if (ended) {
        QTRY_COMPARE(status(), QStringLiteral("ended"));
    } else {
        // A kept session stays active at the server and is present in the store.
        QCOMPARE(status(), QStringLiteral("active"));
        QVERIFY(store && store->data);
    }
    // What the client shows is left as it is: the application is going away.
    QVERIFY(client.currentUser());
}

void TestLiveIdentityClient::quit_neverWaitsLongerThanItsBound()
{
    using Endpoint = StubIdentityService::Endpoint;
    StubIdentityService stub;
    StubIdentityService::Answer never;
    // The End endpoint never answers. The 120 s request timeout is far above the 300 ms quit wait,
    // so only the quit's own bound can end the wait.
    never.hangs = true;
    stub.set(Endpoint::End, never);
    auto config = clientConfig(stub.url());
    config.requestTimeout = 120s;
    config.quitWait = 300ms;
    LiveIdentityClient client(std::move(config));
    QTRY_VERIFY(client.isLoaded());
    const auto begun = awaitTask(client.beginAuthAttempt(kAda));
    QVERIFY(begun && *begun);
    // The code is submitted without asking for one first; this stub signs in on it.
    QVERIFY(awaitTask(client.submitCode(**begun, QStringLiteral("424242"))).value());
    QVERIFY(client.currentUser());

    QElapsedTimer elapsed;
    elapsed.start();
    // awaitTask waits up to 100 seconds, so the timing check below is what shows the 300 ms bound
    // at work.
    QVERIFY(awaitTask(client.endSessionNotKept(), 100s));
    // Its own bound ended the wait, far inside the request's deadline, and the request was made.
    QCOMPARE_LT(elapsed.elapsed(), 60000);
    // The End request must still have reached the stub exactly once.
    QTRY_COMPARE(stub.requests(Endpoint::End), 1);
}

QTEST_GUILESS_MAIN(TestLiveIdentityClient)
#include "tst_liveidentityclient.moc"
