// The credential store and the identity client against a real Secret Service: gnome-keyring-daemon on
// a private session bus, in a private home, with its login keyring unlocked by a known password.
#include "DevServerProcess.h"
#include "KeychainClient.h"
#include "common/CoroTest.h"
#include "common/PrivateSecretService.h"

#include "platform/identity/IdentityProtocol.h"
#include "platform/identity/KeychainCredentialStore.h"
#include "platform/identity/LiveIdentityClient.h"

#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace tessaloom;
using namespace tessaloom::platform;
using tessaloom::testing::awaitTask;
using tessaloom::testing::DevServerProcess;
using namespace std::chrono_literals;

namespace {
const QString kAda = QStringLiteral("ada@example.com");
}

class TestSecretService final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void store_writesReadsAndRemoves();
    void session_survivesARestartAndSignOutRemovesIt();

private:
    std::unique_ptr<LiveIdentityClient> makeClient(const DevServerProcess &server);

    QTemporaryDir m_home;
    std::optional<tessaloom::testing::PrivateSecretService> m_secrets;
    QString m_service = QStringLiteral("app.tessaloom.Tessaloom.secret-service-test");
};

void TestSecretService::initTestCase()
{
    if (!tessaloom::testing::PrivateSecretService::programsFound())
        QSKIP("gnome-keyring-daemon or dbus-daemon is missing (scripts/setup installs them)");
    QVERIFY(m_home.isValid());
    m_secrets.emplace(m_home.path());
    QVERIFY2(m_secrets->isReady(), qPrintable(m_secrets->error()));
    // This process keeps nothing of its own outside the private home either.
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.filePath(QStringLiteral("runtime")).toUtf8());
    m_secrets->makeDefault();
}

void TestSecretService::cleanupTestCase()
{
    m_secrets.reset();
}

std::unique_ptr<LiveIdentityClient> TestSecretService::makeClient(const DevServerProcess &server)
{
    return tessaloom::testing::makeKeychainClient(server, m_service);
}

void TestSecretService::store_writesReadsAndRemoves()
{
    KeychainCredentialStore store(m_service + QStringLiteral(".raw"));
    const auto empty = awaitTask(store.read());
    QVERIFY(empty && *empty);
    QVERIFY(!empty->value());

    const QByteArray data("{\"secret\":\"\\u0000 and bytes \xc3\xa9\"}");
    const auto written = awaitTask(store.write(data));
    QVERIFY(written && *written);
    KeychainCredentialStore again(m_service + QStringLiteral(".raw"));
    const auto read = awaitTask(again.read());
    QVERIFY2(read && *read, read && !*read ? qPrintable(read->error()) : "no answer");
    QCOMPARE(read->value(), std::optional<QByteArray>(data));

    QVERIFY(awaitTask(store.remove()).value_or(support::unexpected(QString())).hasValue());
    const auto gone = awaitTask(store.read());
    QVERIFY(gone && *gone && !gone->value());
    // Removing what is not there succeeds.
    QVERIFY(awaitTask(store.remove()).value_or(support::unexpected(QString())).hasValue());
}

void TestSecretService::session_survivesARestartAndSignOutRemovesIt()
{
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
    DevServerProcess server;
    QVERIFY(server.start());
    {
        auto client = makeClient(server);
        QTRY_VERIFY(client->isLoaded());
        QVERIFY(!client->currentUser());
        const auto begun = awaitTask(client->beginAuthAttempt(kAda));
        QVERIFY(begun && *begun);
        QVERIFY(awaitTask(client->requestEmailCode(**begun)).value_or(support::unexpected(IdentityError{})));
        const auto code = server.nextCode(kAda);
        QVERIFY(code);
        QVERIFY(awaitTask(client->submitCode(**begun, *code)).value_or(support::unexpected(IdentityError{})));
        QVERIFY(client->persistsSessions());
    }
    {
        auto restarted = makeClient(server);
        QTRY_VERIFY(restarted->isLoaded());
        QTRY_VERIFY(restarted->currentUser());
        QCOMPARE(restarted->currentUser()->primaryEmail, kAda);
        const auto token = awaitTask(restarted->sessionToken(10s, false));
        QVERIFY(token && *token && (*token)->has_value());
        QVERIFY(awaitTask(restarted->signOut()).value_or(support::unexpected(IdentityError{})));
    }
    KeychainCredentialStore store(m_service);
    const auto stored = awaitTask(store.read());
    QVERIFY(stored && *stored);
    QVERIFY(!stored->value());
    auto third = makeClient(server);
    QTRY_VERIFY(third->isLoaded());
    QVERIFY(!third->currentUser());
}

QTEST_GUILESS_MAIN(TestSecretService)
#include "tst_secretservice.moc"
