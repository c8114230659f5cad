// The Secret Service store where none answers: no session bus at all, or a bus on which nobody owns
// org.freedesktop.secrets. Every operation is an error at once, and nothing falls back to a plain file.
#include "../common/AwaitTask.h"
#include "DevServerProcess.h"
#include "PrivateSecretService.h"
#include "SecretServiceClient.h"

#include "platform/identity/LiveIdentityClient.h"
#include "platform/identity/SecretServiceCredentialStore.h"

#include <QDBusConnection>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaloom;
using namespace tessaloom::platform;
using tessaloom::testing::awaitTask;
using tessaloom::testing::DevServerProcess;
using tessaloom::testing::PrivateSecretService;
using namespace std::chrono_literals;

namespace {

// Lists every file under path, hidden and system files included, descending into subdirectories.
// The tests use it to show that an operation left nothing on disk, so an empty list is the passing
// case, and the joined list becomes the failure message.
QStringList filesUnder(const QString &path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

}  // namespace

// m_home is the private home whose files are checked after each test. m_busHome keeps the empty
// bus's own files apart, so they never count as files left by the store.
class TestNoSecretService final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void store_answersAnErrorAtOnce_data();
    void store_answersAnErrorAtOnce();
    void client_keepsTheSessionInMemoryOnly();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_busHome;
    // Set only when PrivateSecretService::programsFound() is true. When it is unset, the row that
    // needs it is skipped.
    std::optional<PrivateSecretService> m_emptyBus;
    QString m_service = QStringLiteral("app.tessaloom.Tessaloom.no-secret-service-test");
};

void TestNoSecretService::initTestCase()
{
    QVERIFY(m_home.isValid() && m_busHome.isValid());
    // The session bus is one that is not there, in a private home: nothing here can reach the user's
    // real keyring or files.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_home.filePath(QStringLiteral("no-bus")).toUtf8());
    // HOME and each XDG directory point inside m_home, so any file the code under test might write
    // would land where filesUnder looks.
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.filePath(QStringLiteral("run")).toUtf8());
    qunsetenv("DISPLAY");
    qunsetenv("XDG_CURRENT_DESKTOP");
    if (PrivateSecretService::programsFound()) {
        // Keyring::None starts a bus on which nothing owns org.freedesktop.secrets. The connection
        // is registered under the name "empty-bus", which the second data row hands to the store.
        m_emptyBus.emplace(m_busHome.path(), PrivateSecretService::Keyring::None);
        QVERIFY2(m_emptyBus->isReady(), qPrintable(m_emptyBus->error()));
        QVERIFY(QDBusConnection::connectToBus(m_emptyBus->address(), QStringLiteral("empty-bus")).isConnected());
    }
}

void TestNoSecretService::store_answersAnErrorAtOnce_data()
{
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("error");
    // An empty connection name goes with the session bus, whose address set in initTestCase names
    // a socket nobody created.
    QTest::newRow("no session bus") << QString() << QStringLiteral("no session bus");
    QTest::newRow("a bus without a Secret Service")
        << QStringLiteral("empty-bus") << QStringLiteral("nothing answers as org.freedesktop.secrets");
}

void TestNoSecretService::store_answersAnErrorAtOnce()
{
    QFETCH(QString, connection);
    QFETCH(QString, error);
    // Only the "empty-bus" row needs the private bus, so only that row is skipped without
    // dbus-daemon.
    if (!connection.isEmpty() && !m_emptyBus)
        QSKIP("dbus-daemon is missing (scripts/setup installs it)");
    SecretServiceCredentialStore store(m_service, connection);
    QElapsedTimer timer;
    timer.start();
    // Each awaited result is empty only when no answer came at all. The first check below needs
    // all three answers, and the second needs each of them to be an error.
    const auto read = awaitTask(store.read());
    const auto written = awaitTask(store.write("s3cret-value"));
    const auto removed = awaitTask(store.remove());
    QVERIFY(read && written && removed);
    QVERIFY(!*read && !*written && !*removed);
    for (const QString &answer : {read->error(), written->error(), removed->error()}) {
        QVERIFY2(answer.contains(error), qPrintable(answer));
        // The error text must not echo the secret that was being written.
        QVERIFY(!answer.contains(QLatin1String("s3cret")));
    }
    // At once: no waiting for a timeout of the bus.
    QCOMPARE_LT(timer.elapsed(), 5000);
    // The whole private home still holds no file, so the failed write did not fall back to one.
    QVERIFY2(filesUnder(m_home.path()).isEmpty(), qPrintable(filesUnder(m_home.path()).join(u',')));
}

void TestNoSecretService::client_keepsTheSessionInMemoryOnly()
{
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
    DevServerProcess server;
    QVERIFY(server.start());
    // The same bus setup as the store rows applies here: no Secret Service can be reached.
    const auto owned = tessaloom::testing::makeSecretServiceClient(server, m_service, 2000ms);
    LiveIdentityClient &client = *owned;
    // Loading finishes asynchronously, so the check polls for up to five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(client.isLoaded(), 5000);

    const QString email = QStringLiteral("ada@example.com");
    const auto begun = awaitTask(client.beginAuthAttempt(email));
    QVERIFY(begun && *begun);
    QVERIFY(awaitTask(client.requestEmailCode(**begun)).value());
    const auto code = server.nextCode(email);
    QVERIFY(code);
    QVERIFY(awaitTask(client.submitCode(**begun, *code)).value());
    QVERIFY(client.currentUser());
    // With no store reachable, the client reports that sessions are not persisted, yet sign-in
    // above still succeeded.
    QVERIFY(!client.persistsSessions());
    // A token is still issued, from the session held in memory.
    const auto token = awaitTask(client.sessionToken(10s, false));
    QVERIFY(token && *token && (*token)->has_value());
    QVERIFY(awaitTask(client.signOut()).value());
    // Even after sign-in and sign-out, nothing was written under the private home.
    QVERIFY2(filesUnder(m_home.path()).isEmpty(), qPrintable(filesUnder(m_home.path()).join(u',')));
}

QTEST_GUILESS_MAIN(TestNoSecretService)
#include "tst_nosecretservice.moc"
