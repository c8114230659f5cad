// The credential store and the identity client against a real Secret Service: gnome-keyring-daemon on
// a private session bus, in a private home, with its login keyring unlocked by a known password.
#include "DevServerProcess.h"
#include "SecretServiceClient.h"
#include "common/CoroTest.h"
#include "common/PrivateSecretService.h"

#include "platform/identity/IdentityProtocol.h"
#include "platform/identity/LiveIdentityClient.h"
#include "platform/identity/SecretServiceCredentialStore.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QStandardPaths>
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

// Answers the 256 byte values 0 to 255 in order, one each. The result includes a NUL byte and
// sequences that are not UTF-8, so storing it only round-trips if the store treats the secret as
// binary.
QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

}  // namespace

class TestSecretService final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void store_keepsReplacesAndRemoves_data();
    void store_keepsReplacesAndRemoves();
    void store_readsWhatSecretToolStored();
    void secretTool_findsWhatTheStoreWrote();
    void store_lockedKeyringWithoutPrompter_answersAnError();
    void session_survivesARestartAndSignOutRemovesIt();

private:
    // The items of the test's keyring whose attributes include `attributes` (locked or not).
    int itemsMatching(const QMap<QString, QString> &attributes) const;
    // Runs secret-tool against the test's keyring; answers its standard output, or none when it failed.
    std::optional<QByteArray> secretTool(const QStringList &arguments, const QByteArray &input = {}) const;

    QTemporaryDir m_home;
    std::optional<tessaloom::testing::PrivateSecretService> m_secrets;
    // Each test appends its own suffix to this name, so its items never meet another test's items
    // in the shared keyring.
    QString m_service = QStringLiteral("app.tessaloom.Tessaloom.secret-service-test");
};

void TestSecretService::initTestCase()
{
    if (!tessaloom::testing::PrivateSecretService::programsFound())
        QSKIP("gnome-keyring-daemon or dbus-daemon is missing (scripts/setup installs them)");
    QVERIFY(m_home.isValid());
    // The default keyring is used here, unlike the Keyring::None bus in the other tests.
    m_secrets.emplace(m_home.path());
    QVERIFY2(m_secrets->isReady(), qPrintable(m_secrets->error()));
    // This process keeps nothing of its own outside the private home either.
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.filePath(QStringLiteral("runtime")).toUtf8());
    m_secrets->makeDefault();
    // Registering the map type lets QVariant::fromValue(attributes) in itemsMatching marshal as
    // the dictionary of strings that SearchItems expects.
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

void TestSecretService::cleanupTestCase()
{
    // Stops the private Secret Service at the end of the test case.
    m_secrets.reset();
}

// SearchItems answers two lists, the unlocked matches and the locked ones, and the count is their
// sum. For example, one unlocked match and one locked match give 2. An error reply, or a reply of
// another shape, answers -1, which no QCOMPARE against 0 or 1 accepts.
int TestSecretService::itemsMatching(const QMap<QString, QString> &attributes) const
{
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return -1;
    return int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size()
               + qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
}

std::optional<QByteArray> TestSecretService::secretTool(const QStringList &arguments, const QByteArray &input) const
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the bus address is overridden, so secret-tool reaches the private service and never the
    // user's keyring.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_secrets->address());
    tool.setProcessEnvironment(env);
    // secret-tool's error output goes straight to the test log, while standard output is kept as
    // the answer.
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(10000))
        return std::nullopt;
    // "secret-tool store" reads the secret from standard input until end of file, so the write
    // channel is closed right after writing. For lookup, the input is empty.
    tool.write(input);
    tool.closeWriteChannel();
    // A crash, a non-zero exit, or no finish within 30 s all count as failure.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

void TestSecretService::store_keepsReplacesAndRemoves_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    // Text with an escaped NUL sequence and non-ASCII bytes, followed by a shorter replacement.
    QTest::newRow("session text") << QByteArray("{\"secret\":\"\\u0000 and bytes \xc3\xa9\"}")
                                  << QByteArray("{\"secret\":\"renewed\"}");
    // The only zero byte in everyByteValue is at index 0, so the second value is 0xff, 0x01, …,
    // 0xff: it differs from the first in that one byte only, and a store that kept the old item
    // would fail the comparison.
    QTest::newRow("every byte value") << everyByteValue() << QByteArray(everyByteValue()).replace('\0', '\xff');
}

void TestSecretService::store_keepsReplacesAndRemoves()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    // The data tag makes the service name unique per row, for example the suffix ".every byte
    // value", so rows never see each other's items.
    const QString service = m_service + QStringLiteral(".") + QString::fromLatin1(QTest::currentDataTag());
    // The attributes the store is expected to set on its item. itemsMatching counts the items
    // carrying them.
    const QMap<QString, QString> ours{{QStringLiteral("user"), QStringLiteral("identity-session")},
                                      {QStringLiteral("server"), service}};
    SecretServiceCredentialStore store(service);
    // Reading before any write succeeds with no value. An absent item is not an error.
    const auto empty = awaitTask(store.read());
    QVERIFY(empty && *empty);
    QVERIFY(!empty->value());

    for (const QByteArray &data : {first, second}) {
        const auto written = awaitTask(store.write(data));
        QVERIFY2(written && *written, written && !*written ? qPrintable(written->error()) : "no answer");
        // Another store (another run of the application) reads it back.
        const auto read = awaitTask(SecretServiceCredentialStore(service).read());
        QVERIFY2(read && *read, read && !*read ? qPrintable(read->error()) : "no answer");
        QCOMPARE(read->value(), std::optional<QByteArray>(data));
        // Still exactly 1 after the second write, so writing replaced the item rather than adding
        // one.
        QCOMPARE(itemsMatching(ours), 1);
    }

    const auto removed = awaitTask(store.remove());
    QVERIFY2(removed && *removed, removed && !*removed ? qPrintable(removed->error()) : "no answer");
    const auto gone = awaitTask(store.read());
    QVERIFY(gone && *gone && !gone->value());
    // The item is gone from the keyring, not just unreadable through the store.
    QCOMPARE(itemsMatching(ours), 0);
    // Removing what is not there succeeds.
    const auto removedAgain = awaitTask(store.remove());
    QVERIFY(removedAgain && *removedAgain);
}

void TestSecretService::store_readsWhatSecretToolStored()
{
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("secret-tool is missing (scripts/setup installs libsecret-tools)");
    const QString service = m_service + QStringLiteral(".stored-earlier");
    const QByteArray data = everyByteValue();
    // The shape in which an earlier build's library stored the session.
    QVERIFY(secretTool({QStringLiteral("store"), QStringLiteral("--label=x"), QStringLiteral("xdg:schema"),
                        QStringLiteral("org.qt.keychain"), QStringLiteral("user"), QStringLiteral("identity-session"),
                        QStringLiteral("server"), service, QStringLiteral("type"), QStringLiteral("base64")},
                       data.toBase64()));

    const auto read = awaitTask(SecretServiceCredentialStore(service).read());
    QVERIFY2(read && *read, read && !*read ? qPrintable(read->error()) : "no answer");
    QCOMPARE(read->value(), std::optional<QByteArray>(data));

    // Writing replaces it rather than adding a second item.
    SecretServiceCredentialStore store(service);
    // value_or turns a missing answer into an error value, so the check fails both when there was
    // no answer and when the answer was an error.
    QVERIFY(awaitTask(store.write("newer")).value_or(support::unexpected(QString())));
    QCOMPARE(itemsMatching({{QStringLiteral("server"), service}}), 1);
    // Removing also takes an item of the same user and service in another encoding (the library wrote
    // text as "plaintext"), so no session is left behind after a sign-out.
    QVERIFY(secretTool({QStringLiteral("store"), QStringLiteral("--label=x"), QStringLiteral("user"),
                        QStringLiteral("identity-session"), QStringLiteral("server"), service, QStringLiteral("type"),
                        QStringLiteral("plaintext")},
                       "older"));
    // Two items now: the store's base64 item and the plaintext one added just above.
    QCOMPARE(itemsMatching({{QStringLiteral("server"), service}}), 2);
    QVERIFY(awaitTask(store.remove()).value_or(support::unexpected(QString())));
    // One remove took both items, whatever their type attribute.
    QCOMPARE(itemsMatching({{QStringLiteral("server"), service}}), 0);
}

void TestSecretService::secretTool_findsWhatTheStoreWrote()
{
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("secret-tool is missing (scripts/setup installs libsecret-tools)");
    const QString service = m_service + QStringLiteral(".written");
    const QByteArray data = everyByteValue();
    SecretServiceCredentialStore store(service);
    const auto written = awaitTask(store.write(data));
    QVERIFY2(written && *written, written && !*written ? qPrintable(written->error()) : "no answer");

    const auto found =
        secretTool({QStringLiteral("lookup"), QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"),
                    QStringLiteral("user"), QStringLiteral("identity-session"), QStringLiteral("server"), service,
                    QStringLiteral("type"), QStringLiteral("base64")});
    QVERIFY(found);
    // trimmed drops surrounding whitespace, such as a trailing newline from secret-tool, which
    // base64 text never contains.
    QCOMPARE(QByteArray::fromBase64(found->trimmed()), data);
    QVERIFY(awaitTask(store.remove()).value_or(support::unexpected(QString())));
}

void TestSecretService::store_lockedKeyringWithoutPrompter_answersAnError()
{
    const QString service = m_service + QStringLiteral(".locked");
    SecretServiceCredentialStore store(service);
    QVERIFY(awaitTask(store.write("kept")).value_or(support::unexpected(QString())));
    // An empty string from lockDefaultCollection means the lock succeeded.
    QCOMPARE(m_secrets->lockDefaultCollection(), QString());
    // The keyring asks for its password through a prompter, and there is none here: the prompt is
    // dismissed and every operation that needs the locked items says so.
    const auto read = awaitTask(store.read(), 10s);
    const auto written = awaitTask(store.write("newer"), 10s);
    const auto removed = awaitTask(store.remove(), 10s);
    // Unlocking comes before any check, because a failing QVERIFY returns at once and would
    // otherwise leave the keyring locked for the tests that follow.
    QCOMPARE(m_secrets->unlockDefaultCollection(), QString());
    QVERIFY(read && !*read);
    // Only the read's error text is checked for "dismissed"; the write and remove just have to
    // fail.
    QVERIFY2(read->error().contains(QLatin1String("dismissed")), qPrintable(read->error()));
    QVERIFY(written && !*written);
    QVERIFY(removed && !*removed);
    // Nothing was lost or changed.
    const auto unlockedRead = awaitTask(store.read());
    QVERIFY(unlockedRead && *unlockedRead);
    QCOMPARE(unlockedRead->value(), std::optional<QByteArray>("kept"));
    QVERIFY(awaitTask(store.remove()).value_or(support::unexpected(QString())));
}

void TestSecretService::session_survivesARestartAndSignOutRemovesIt()
{
    if (DevServerProcess::program().isEmpty())
        QSKIP("TESSALOOM_DEVSERVER is not set");
    DevServerProcess server;
    QVERIFY(server.start());
    {
        // Each client lives in its own block, so it is destroyed before the next one starts, as in
        // a restart.
        auto client = tessaloom::testing::makeSecretServiceClient(server, m_service);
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
        auto restarted = tessaloom::testing::makeSecretServiceClient(server, m_service);
        QTRY_VERIFY(restarted->isLoaded());
        // The user is restored from the stored session after loading, so this check polls as well.
        QTRY_VERIFY(restarted->currentUser());
        QCOMPARE(restarted->currentUser()->primaryEmail, kAda);
        const auto token = awaitTask(restarted->sessionToken(10s, false));
        QVERIFY(token && *token && (*token)->has_value());
        QVERIFY(awaitTask(restarted->signOut()).value_or(support::unexpected(IdentityError{})));
    }
    SecretServiceCredentialStore store(m_service);
    const auto stored = awaitTask(store.read());
    QVERIFY(stored && *stored);
    // Sign-out left the store answering no value rather than an error.
    QVERIFY(!stored->value());
    auto third = tessaloom::testing::makeSecretServiceClient(server, m_service);
    QTRY_VERIFY(third->isLoaded());
    // A client started after sign-out finds no one signed in.
    QVERIFY(!third->currentUser());
}

QTEST_GUILESS_MAIN(TestSecretService)
#include "tst_secretservice.moc"
