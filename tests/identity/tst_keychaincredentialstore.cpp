// The Secret Service store where no Secret Service runs: every job fails or times out, and nothing
// falls back to a plain file.
#include "../common/AwaitTask.h"
#include "DevServerProcess.h"
#include "KeychainClient.h"

#include "platform/identity/KeychainCredentialStore.h"
#include "platform/identity/LiveIdentityClient.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaloom;
using namespace tessaloom::platform;
using tessaloom::testing::awaitTask;
using tessaloom::testing::DevServerProcess;
using namespace std::chrono_literals;

namespace {

// Lists every file under path, hidden and system files included, in every subdirectory; an empty
// list shows that nothing was written there.
QStringList filesUnder(const QString &path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

}  // namespace

class TestKeychainCredentialStore final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void withoutSecretService_storeAnswersInTime();
    void withoutSecretService_sessionLivesInMemoryOnly();

private:
    QTemporaryDir m_home;
    // A keychain service name used only by this test, so its entries cannot mix with another
    // client's.
    QString m_service = QStringLiteral("app.tessaloom.Tessaloom.keychain-test");
};

// initTestCase runs once, before the test functions, so every store created in them sees this
// environment.
void TestKeychainCredentialStore::initTestCase()
{
    QVERIFY(m_home.isValid());
    // No session bus and a private home: nothing here can reach the user's real keyring or files.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_home.filePath(QStringLiteral("no-bus")).toUtf8());
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.filePath(QStringLiteral("run")).toUtf8());
    qunsetenv("DISPLAY");
    qunsetenv("XDG_CURRENT_DESKTOP");
}

void TestKeychainCredentialStore::withoutSecretService_storeAnswersInTime()
{
    KeychainCredentialStore store(m_service);
    QElapsedTimer timer;
    timer.start();
    // awaitTask gives an outer value once the task has finished. The inner result is then either a
    // failure or a success holding no value.
    const auto read = awaitTask(store.read());
    QVERIFY(read);
    // Either an error or "nothing stored"; never a value, and within the bound.
    QVERIFY(!*read || !read->value());
    // Writing must fail too: the outer value exists, but the inner result is false.
    const auto written = awaitTask(store.write("secret"));
    QVERIFY(written);
    QVERIFY(!*written);
    // The read and the write together must finish in under 5 seconds, and they must leave no file
    // in the private home.
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(filesUnder(m_home.path()).isEmpty());
}

void TestKeychainCredentialStore::withoutSecretService_sessionLivesInMemoryOnly()
{
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
    DevServerProcess server;
    QVERIFY(server.start());
    const auto owned = tessaloom::testing::makeKeychainClient(server, m_service, 2000ms);
    LiveIdentityClient &client = *owned;
    // Loading has to finish, even though the store cannot answer, before sign-in starts.
    QTRY_VERIFY_WITH_TIMEOUT(client.isLoaded(), 5000);

    const QString email = QStringLiteral("ada@example.com");
    const auto begun = awaitTask(client.beginAuthAttempt(email));
    QVERIFY(begun && *begun);
    QVERIFY(awaitTask(client.requestEmailCode(**begun)).value());
    const auto code = server.nextCode(email);
    QVERIFY(code);
    QVERIFY(awaitTask(client.submitCode(**begun, *code)).value());
    QVERIFY(client.currentUser());
    // With no usable store the client reports that it does not persist sessions, yet sign-in and
    // tokens still work from memory.
    QVERIFY(!client.persistsSessions());
    const auto token = awaitTask(client.sessionToken(10s, false));
    QVERIFY(token && *token && (*token)->has_value());
    QVERIFY(awaitTask(client.signOut()).value());
    // Sign-in, token fetch and sign-out together still leave no file under the home; on failure,
    // the message lists any files found.
    QVERIFY2(filesUnder(m_home.path()).isEmpty(), qPrintable(filesUnder(m_home.path()).join(u',')));
}

QTEST_GUILESS_MAIN(TestKeychainCredentialStore)
#include "tst_keychaincredentialstore.moc"
