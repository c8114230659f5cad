// The credential store before a locked keyring's prompt: a small Secret Service of the test's own on
// a private bus, whose stored item is locked and whose Unlock asks for a prompt. The store waits for
// the prompt's Completed signal and reads the item once it is unlocked; a dismissed prompt, or a
// Secret Service that leaves the bus meanwhile, is an error.
#include "../common/AwaitTask.h"
#include "PrivateSecretService.h"

#include "platform/identity/SecretServiceCredentialStore.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaloom;
using namespace tessaloom::platform;
using tessaloom::testing::PrivateSecretService;
using tessaloom::testing::startTask;

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kItem = QStringLiteral("/org/freedesktop/secrets/collection/login/1");
const QString kPrompt = QStringLiteral("/org/freedesktop/secrets/prompt/1");
const QString kSession = QStringLiteral("/org/freedesktop/secrets/session/1");
// GetSecret below returns this value base64-encoded, so the read matches kStored only if the store
// decodes it.
const QByteArray kStored("remembered session");

// Answers what reading takes, with the one item locked until its prompt is completed.
class FakeSecretService final : public QDBusVirtualObject {
public:
    // Holds the unique bus name of the Prompt caller. The test waits for it to become non-empty.
    QString promptedBy;  // who called Prompt, once someone has

    QString introspect(const QString &) const override { return {}; }

    // Dispatches on the member name alone, whatever the path or interface. SearchItems reports the
    // one item as locked, Unlock unlocks nothing and hands back a prompt path, Prompt records its
    // caller, OpenSession answers an empty output with a session path, and GetSecret answers a
    // (session, parameters, value, content type) structure. Prompt and Close get empty replies.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        const auto paths = [](const QStringList &list) {
            QList<QDBusObjectPath> result;
            for (const QString &path : list)
                result << QDBusObjectPath(path);
            return QVariant::fromValue(result);
        };
        QVariantList answer;
        if (member == QLatin1String("SearchItems")) {
            answer = {paths({}), paths({kItem})};
        } else if (member == QLatin1String("Unlock")) {
            answer = {paths({}), QVariant::fromValue(QDBusObjectPath(kPrompt))};
        } else if (member == QLatin1String("Prompt")) {
            promptedBy = message.service();
        } else if (member == QLatin1String("OpenSession")) {
            answer = {QVariant::fromValue(QDBusVariant(QString())), QVariant::fromValue(QDBusObjectPath(kSession))};
        } else if (member == QLatin1String("GetSecret")) {
            QDBusArgument secret;
            secret.beginStructure();
            secret << QDBusObjectPath(kSession) << QByteArray() << kStored.toBase64() << QStringLiteral("text/plain");
            secret.endStructure();
            answer = {QVariant::fromValue(secret)};
        } else if (member != QLatin1String("Close")) {
            // Returning false for any other member leaves the reply to Qt.
            return false;
        }
        connection.send(message.createReply(answer));
        return true;
    }

    // Emits Completed from the prompt path with the dismissed flag and a variant holding the
    // unlocked paths. That list is empty when dismissed and holds the one item otherwise.
    static void complete(const QDBusConnection &connection, bool dismissed)
    {
        QDBusMessage completed = QDBusMessage::createSignal(kPrompt, QStringLiteral("org.freedesktop.Secret.Prompt"),
                                                            QStringLiteral("Completed"));
        const QList<QDBusObjectPath> unlocked = dismissed ? QList<QDBusObjectPath>() : QList{QDBusObjectPath(kItem)};
        completed << dismissed << QVariant::fromValue(QDBusVariant(QVariant::fromValue(unlocked)));
        connection.send(completed);
    }
};

}  // namespace

class TestSecretServicePrompt final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void read_waitsForThePrompt_data();
    void read_waitsForThePrompt();

private:
    QTemporaryDir m_busHome;
    std::optional<PrivateSecretService> m_bus;
    FakeSecretService m_fake;
    QString m_fakeConnection;
};

void TestSecretServicePrompt::initTestCase()
{
    if (!PrivateSecretService::programsFound())
        QSKIP("dbus-daemon is missing (scripts/setup installs it)");
    QVERIFY(m_busHome.isValid());
    m_bus.emplace(m_busHome.path(), PrivateSecretService::Keyring::None);
    QVERIFY2(m_bus->isReady(), qPrintable(m_bus->error()));
    // The store uses its own connection "store", so it and the fake are separate peers on the bus.
    QVERIFY(QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("store")).isConnected());
}

void TestSecretServicePrompt::init()
{
    // Each row gets a fresh fake connection, and cleanup disconnects it, which also releases the
    // org.freedesktop.secrets name before the next row registers it again.
    m_fakeConnection = QStringLiteral("fake-") + QString::fromLatin1(QTest::currentDataTag());
    QDBusConnection fake = QDBusConnection::connectToBus(m_bus->address(), m_fakeConnection);
    QVERIFY(fake.isConnected());
    QVERIFY(fake.registerVirtualObject(kRoot, &m_fake, QDBusConnection::SubPath));
    QVERIFY(fake.registerService(QStringLiteral("org.freedesktop.secrets")));
    // Cleared per row, so an earlier row's caller cannot satisfy the wait below.
    m_fake.promptedBy.clear();
}

void TestSecretServicePrompt::cleanup()
{
    QDBusConnection::disconnectFromBus(m_fakeConnection);
}

void TestSecretServicePrompt::read_waitsForThePrompt_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    QTest::newRow("unlocked") << QStringLiteral("unlock") << QString();
    QTest::newRow("dismissed") << QStringLiteral("dismiss") << QStringLiteral("the prompt was dismissed");
    QTest::newRow("service gone") << QStringLiteral("leave") << QStringLiteral("left the bus");
}

void TestSecretServicePrompt::read_waitsForThePrompt()
{
    QFETCH(QString, answer);
    QFETCH(QString, error);
    SecretServiceCredentialStore store(QStringLiteral("prompt-test"), QStringLiteral("store"));
    // startTask starts the read without waiting. *read stays empty until the store answers.
    const auto read = startTask(store.read());
    // The read has reached the Prompt call and is now waiting on the Completed signal.
    QTRY_VERIFY(!m_fake.promptedBy.isEmpty());
    // Until the prompt is answered, the store has nothing to say.
    QVERIFY(!*read);

    // Disconnecting makes the service leave the bus while the store waits on the prompt.
    if (answer == QLatin1String("leave"))
        QDBusConnection::disconnectFromBus(m_fakeConnection);
    else
        FakeSecretService::complete(QDBusConnection(m_fakeConnection), answer == QLatin1String("dismiss"));
    QTRY_VERIFY(*read);
    if (error.isEmpty()) {
        QVERIFY2(**read, **read ? "" : qPrintable((*read)->error()));
        QCOMPARE((*read)->value(), std::optional<QByteArray>(kStored));
    } else {
        QVERIFY(!**read);
        QVERIFY2((*read)->error().contains(error), qPrintable((*read)->error()));
    }
}

QTEST_GUILESS_MAIN(TestSecretServicePrompt)
#include "tst_secretserviceprompt.moc"
