/*
 * Keeps one credential in the freedesktop Secret Service over D-Bus, each operation a coroutine
 * built from small steps that each wrap one Secret Service method. `call` sends a method and waits
 * for its reply. Any prompt path in an answer is driven through runPrompt and PromptWaiter. The
 * object paths that come back feed the next step. read searches by attributes, unlocks only when
 * no copy is already unlocked, opens a plain TransferSession and base64-decodes the first item's
 * secret. write finds or creates the default collection, unlocks it and creates the item. remove
 * deletes every item matching without regard to its type attribute.
 */
#include "platform/identity/SecretServiceCredentialStore.h"

#include "support/DeleteLater.h"

#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMap>

#include <memory>

namespace tessaloom::platform::secret_service {

// A secret as the Secret Service hands it over: (oayays).
struct Secret {
    // The transfer session the value is encoded for; with a plain session, parameters stays empty
    // and value carries the bytes as they are.
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// Fields go out in declaration order, which must match the (oayays) signature that read checks on
// GetSecret's answer.
QDBusArgument &operator<<(QDBusArgument &argument, const Secret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Reads in the same order as the writer; a mismatch would shift every field.
const QDBusArgument &operator>>(const QDBusArgument &argument, Secret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

}  // namespace tessaloom::platform::secret_service

// Lets QVariant and qdbus_cast carry a Secret; the D-Bus marshalling itself is registered in
// registerTypes.
Q_DECLARE_METATYPE(tessaloom::platform::secret_service::Secret)

namespace tessaloom::platform {
namespace {

using secret_service::Secret;
using Attributes = QMap<QString, QString>;
using Paths = QList<QDBusObjectPath>;
template <typename T>
using Result = support::Expected<T, QString>;
using Reply = support::Expected<QDBusMessage, QDBusError>;

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
// The Secret Service answers "/" for "no object": nothing made yet, no prompt needed, or no alias
// set.
const QString kNoPath = QStringLiteral("/");

// Every error string of this store carries the same prefix, so a caller's message shows where it
// came from.
support::Unexpected<QString> failure(QString what)
{
    return support::unexpected(QStringLiteral("Secret Service: ") + what);
}

// A missing service or bus gets a fixed message whatever `what` was; anything else names the
// method. For example, a ServiceUnknown error on SearchItems reads "Secret Service: nothing
// answers as org.freedesktop.secrets on the session bus".
support::Unexpected<QString> failure(const QString &what, const QDBusError &error)
{
    if (error.type() == QDBusError::ServiceUnknown
        || error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return failure(QStringLiteral("nothing answers as %1 on the session bus").arg(kSecrets));
    if (error.type() == QDBusError::Disconnected)
        return failure(QStringLiteral("no session bus (%1)").arg(error.message()));
    return failure(QStringLiteral("%1 failed: %2 (%3)").arg(what, error.message(), error.name()));
}

// For replies that arrived but lack an argument or carry one of another signature.
support::Unexpected<QString> malformed(const QString &what)
{
    return failure(QStringLiteral("%1 gave an answer of the wrong shape").arg(what));
}

// The value of `variant` when it holds a `T` sent as `signature`; none when it holds anything else.
template <typename T>
std::optional<T> valueOf(const QVariant &variant, QLatin1String signature)
{
    // Compound D-Bus values stay a QDBusArgument until demarshalled; comparing the signature first
    // keeps qdbus_cast from reading a value of another shape.
    if (variant.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const auto argument = qvariant_cast<QDBusArgument>(variant);
        if (argument.currentSignature() != signature)
            return std::nullopt;
        return qdbus_cast<T>(argument);
    }
    // Plain values such as an object path may already arrive converted to their own type.
    if (variant.metaType() == QMetaType::fromType<T>())
        return variant.value<T>();
    return std::nullopt;
}

template <typename T>
std::optional<T> argumentAt(const QDBusMessage &reply, qsizetype index, QLatin1String signature)
{
    const QVariantList arguments = reply.arguments();
    // An index past the end gives none, so a short reply counts as malformed rather than failing.
    return index < arguments.size() ? valueOf<T>(arguments.at(index), signature) : std::nullopt;
}

std::optional<QDBusObjectPath> pathAt(const QDBusMessage &reply, qsizetype index)
{
    auto path = argumentAt<QDBusObjectPath>(reply, index, QLatin1String("o"));
    // An empty path is treated like a missing one, so callers only see real paths or "/".
    return path && !path->path().isEmpty() ? path : std::nullopt;
}

QDBusConnection connectionNamed(const QString &name)
{
    return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

support::Unexpected<QString> noBus(const QDBusConnection &bus)
{
    return failure(QStringLiteral("no session bus (%1)").arg(bus.lastError().message()));
}

bool isNone(const QDBusObjectPath &path)
{
    return path.path() == kNoPath;
}

// An object a coroutine waits on is resumed from inside that object's own event: it may only go once
// that event is over.
using support::LaterOwned;

// One method call of the Secret Service; answers its reply or its error.
QCoro::Task<Reply> call(QDBusConnection bus, QString path, QString interface, QString method, QVariantList arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kSecrets, path, interface, method);
    message.setArguments(arguments);
    // The reply may be complete by the time it is checked, so it is tested before waiting.
    const LaterOwned<QDBusPendingCallWatcher> watcher(new QDBusPendingCallWatcher(bus.asyncCall(message)));
    // A watcher that has already finished will not emit finished again; awaiting it would never
    // resume.
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    if (watcher->isError())
        co_return support::unexpected(watcher->error());
    co_return watcher->reply();
}

// Waits for a prompt's Completed signal. Listens from construction, so an answer that comes before
// the Prompt call returns is kept; a Secret Service that leaves the bus ends the wait as well.
class PromptWaiter final : public QObject {
    Q_OBJECT
public:
    // `owner` is the unique bus name that sent the reply naming the prompt, so only that sender's
    // Completed is heard and only its departure ends the wait.
    PromptWaiter(QDBusConnection bus, QString owner, QString prompt)
        : m_bus(std::move(bus))
        , m_owner(std::move(owner))
        , m_prompt(std::move(prompt))
        , m_ownerWatcher(m_owner, m_bus, QDBusServiceWatcher::WatchForUnregistration)
    {
        // QDBusConnection::connect takes the slot by its normalized signature string, which must
        // match Completed's (bv) arguments; on failure m_listening stays false and runPrompt gives
        // up before showing anything.
        m_listening = m_bus.connect(m_owner, m_prompt, kPromptInterface, QStringLiteral("Completed"), this,
                                    SLOT(complete(bool, QDBusVariant)));
        connect(&m_ownerWatcher, &QDBusServiceWatcher::serviceUnregistered, this,
                [this] { settle(failure(QStringLiteral("the Secret Service left the bus during a prompt"))); });
    }

    // Only a subscription that was made is removed.
    ~PromptWaiter() override
    {
        if (m_listening)
            m_bus.disconnect(m_owner, m_prompt, kPromptInterface, QStringLiteral("Completed"), this,
                             SLOT(complete(bool, QDBusVariant)));
    }

    bool isListening() const { return m_listening; }
    const std::optional<Result<QVariant>> &outcome() const { return m_outcome; }

Q_SIGNALS:
    void settled();

private Q_SLOTS:
    // Completed carries a variant whose content depends on the prompting method: an object path
    // for a creation, a path list for an unlock.
    void complete(bool dismissed, const QDBusVariant &result)
    {
        if (dismissed)
            settle(failure(QStringLiteral("the prompt was dismissed")));
        else
            settle(result.variant());
    }

private:
    // The first outcome wins, so a Completed arriving after the owner left, or the reverse,
    // neither overwrites it nor emits settled twice.
    void settle(Result<QVariant> outcome)
    {
        if (m_outcome)
            return;
        m_outcome = std::move(outcome);
        Q_EMIT settled();
    }

    QDBusConnection m_bus;
    const QString m_owner;
    const QString m_prompt;
    // Initialized from m_owner and m_bus, which are declared, and so constructed, before it.
    QDBusServiceWatcher m_ownerWatcher;
    bool m_listening = false;
    std::optional<Result<QVariant>> m_outcome;
};

// Shows the prompt the Secret Service asked for (no parent window) and answers its result.
QCoro::Task<Result<QVariant>> runPrompt(QDBusConnection bus, QString owner, QDBusObjectPath prompt)
{
    // The waiter exists before Prompt is called, so its outcome may already be set by the time
    // Prompt returns.
    const LaterOwned<PromptWaiter> waiter(new PromptWaiter(bus, owner, prompt.path()));
    if (!waiter->isListening())
        co_return failure(QStringLiteral("cannot listen for the answer to a prompt"));
    // Braced lists stay out of co_await expressions: GCC 12 cannot keep their arrays in the frame.
    const QVariantList noWindow{QString()};
    // The single empty string is the window id argument; empty means no parent window.
    const Reply shown = co_await call(bus, prompt.path(), kPromptInterface, QStringLiteral("Prompt"), noWindow);
    if (!shown)
        co_return failure(QStringLiteral("Prompt"), shown.error());
    // settled fires only once, so an outcome set while Prompt was pending must not be waited for
    // again.
    if (!waiter->outcome())
        co_await qCoro(waiter.get(), &PromptWaiter::settled);
    co_return *waiter->outcome();
}

// The object a call made directly, or the one its prompt made.
QCoro::Task<Result<QDBusObjectPath>> madeOrPrompted(QDBusConnection bus, QString what, Reply reply)
{
    // Creating methods answer (o created, o prompt): a real created path means done; "/" there
    // with a real prompt path means the object appears only once the prompt completes.
    if (!reply)
        co_return failure(what, reply.error());
    const auto made = pathAt(*reply, 0);
    const auto prompt = pathAt(*reply, 1);
    if (!made || !prompt)
        co_return malformed(what);
    if (!isNone(*made))
        co_return *made;
    // Neither an object nor a prompt is an answer of the wrong shape.
    if (isNone(*prompt))
        co_return malformed(what);
    // reply->service() is the sender's name, which the waiter watches and filters on.
    const Result<QVariant> prompted = co_await runPrompt(bus, reply->service(), *prompt);
    if (!prompted)
        co_return support::unexpected(prompted.error());
    // The prompt's result must itself be a real object path; "/" or empty means nothing was made.
    const auto path = valueOf<QDBusObjectPath>(*prompted, QLatin1String("o"));
    if (!path || path->path().isEmpty() || isNone(*path))
        co_return malformed(what);
    co_return *path;
}

// The two lists of SearchItems' answer, kept apart so read can prefer items that need no prompt.
struct Found {
    Paths unlocked;
    Paths locked;
};

// The items whose attributes include `attributes`, locked or not.
QCoro::Task<Result<Found>> findItems(QDBusConnection bus, Attributes attributes)
{
    // No connection fails at once with the bus's own error instead of a failed call.
    if (!bus.isConnected())
        co_return noBus(bus);
    const QVariantList arguments{QVariant::fromValue(attributes)};
    const Reply reply = co_await call(bus, kServicePath, kServiceInterface, QStringLiteral("SearchItems"), arguments);
    if (!reply)
        co_return failure(QStringLiteral("SearchItems"), reply.error());
    // SearchItems answers (ao unlocked, ao locked); both must be present.
    const auto unlocked = argumentAt<Paths>(*reply, 0, QLatin1String("ao"));
    const auto locked = argumentAt<Paths>(*reply, 1, QLatin1String("ao"));
    if (!unlocked || !locked)
        co_return malformed(QStringLiteral("SearchItems"));
    co_return Found{*unlocked, *locked};
}

// Unlocks `objects`, prompting when the Secret Service asks to; answers those now unlocked.
QCoro::Task<Result<Paths>> unlock(QDBusConnection bus, Paths objects)
{
    // Unlock answers (ao unlocked now, o prompt); objects that need the prompt are only in the
    // prompt's result, which is appended.
    const QVariantList arguments{QVariant::fromValue(objects)};
    const Reply reply = co_await call(bus, kServicePath, kServiceInterface, QStringLiteral("Unlock"), arguments);
    if (!reply)
        co_return failure(QStringLiteral("Unlock"), reply.error());
    auto unlocked = argumentAt<Paths>(*reply, 0, QLatin1String("ao"));
    const auto prompt = pathAt(*reply, 1);
    if (!unlocked || !prompt)
        co_return malformed(QStringLiteral("Unlock"));
    if (!isNone(*prompt)) {
        const Result<QVariant> prompted = co_await runPrompt(bus, reply->service(), *prompt);
        if (!prompted)
            co_return support::unexpected(prompted.error());
        const auto more = valueOf<Paths>(*prompted, QLatin1String("ao"));
        if (!more)
            co_return malformed(QStringLiteral("Unlock"));
        *unlocked += *more;
    }
    co_return *unlocked;
}

// Found items, every one unlocked (a locked keyring prompts); an item it could not unlock is an error.
QCoro::Task<Result<Paths>> unlockedItems(QDBusConnection bus, Found found)
{
    // With nothing locked no Unlock call is made, so no prompt can appear.
    if (found.locked.isEmpty())
        co_return found.unlocked;
    const Result<Paths> unlocked = co_await unlock(bus, found.locked);
    if (!unlocked)
        co_return support::unexpected(unlocked.error());
    // Every locked item must come back unlocked; even one left locked fails the whole result.
    for (const QDBusObjectPath &item : std::as_const(found.locked)) {
        if (!unlocked->contains(item))
            co_return failure(QStringLiteral("the keyring stayed locked"));
    }
    // Already unlocked items come first, followed by the ones just unlocked.
    co_return found.unlocked + found.locked;
}

// A transfer session ("plain": the per-user bus carries the secret; the keyring stores it encrypted),
// closed when the operation ends however it ends.
class TransferSession {
public:
    explicit TransferSession(QDBusConnection bus)
        : m_bus(std::move(bus))
    {}
    TransferSession(const TransferSession &) = delete;
    TransferSession &operator=(const TransferSession &) = delete;
    // Close is sent without waiting for its reply and only once open() stored a path. A coroutine
    // destroys this local on every return, so each exit path after opening closes the session.
    ~TransferSession()
    {
        if (!m_path.path().isEmpty())
            m_bus.send(
                QDBusMessage::createMethodCall(kSecrets, m_path.path(), kSessionInterface, QStringLiteral("Close")));
    }

    // OpenSession("plain", empty input) answers (v output, o session); only the session path, the
    // second argument, is used.
    QCoro::Task<Result<QDBusObjectPath>> open()
    {
        const QVariantList arguments{QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))};
        const Reply reply =
            co_await call(m_bus, kServicePath, kServiceInterface, QStringLiteral("OpenSession"), arguments);
        if (!reply)
            co_return failure(QStringLiteral("OpenSession"), reply.error());
        const auto path = pathAt(*reply, 1);
        if (!path || isNone(*path))
            co_return malformed(QStringLiteral("OpenSession"));
        // Stored so the destructor knows there is a session to close.
        m_path = *path;
        co_return m_path;
    }

private:
    QDBusConnection m_bus;
    QDBusObjectPath m_path;
};

// The collection behind the "default" alias, made (with a prompt) when there is none.
QCoro::Task<Result<QDBusObjectPath>> defaultCollection(QDBusConnection bus)
{
    // ReadAlias answers "/" when no collection has the default alias.
    const QVariantList defaultAlias{QStringLiteral("default")};
    const Reply alias = co_await call(bus, kServicePath, kServiceInterface, QStringLiteral("ReadAlias"), defaultAlias);
    if (!alias)
        co_return failure(QStringLiteral("ReadAlias"), alias.error());
    const auto collection = pathAt(*alias, 0);
    if (!collection)
        co_return malformed(QStringLiteral("ReadAlias"));
    if (!isNone(*collection))
        co_return *collection;
    // Creates a collection labelled Login under the default alias; the service may prompt for a
    // password first, which madeOrPrompted follows.
    const QVariantMap properties{{kCollectionInterface + QStringLiteral(".Label"), QStringLiteral("Login")}};
    const QVariantList arguments{properties, QStringLiteral("default")};
    Reply created = co_await call(bus, kServicePath, kServiceInterface, QStringLiteral("CreateCollection"), arguments);
    co_return co_await madeOrPrompted(bus, QStringLiteral("CreateCollection"), std::move(created));
}

// Every item of this service's session, whatever its encoding: what removing takes away.
Attributes anyEncodingAttributes(const QString &service)
{
    // Without the type attribute, a search matches items of this user and server whatever their
    // type value, since SearchItems matches items whose attributes include all of these.
    return {{QStringLiteral("user"), QString::fromLatin1(SecretServiceCredentialStore::kKey)},
            {QStringLiteral("server"), service}};
}

// The session as this store writes it: base64 text.
Attributes sessionAttributes(const QString &service)
{
    // read searches with these, so only items marked base64 are read.
    Attributes attributes = anyEncodingAttributes(service);
    attributes.insert(QStringLiteral("type"), QStringLiteral("base64"));
    return attributes;
}

// What write stores: the read attributes plus the schema name.
Attributes writtenAttributes(const QString &service)
{
    Attributes attributes = sessionAttributes(service);
    attributes.insert(QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"));
    return attributes;
}

void registerTypes()
{
    // A function-local static is initialized once even with constructors on several threads; both
    // types must be registered before any call marshals a Secret or an attribute map.
    static const bool registered = [] {
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(QString service, QString connectionName)
    : m_service(std::move(service))
    , m_connectionName(std::move(connectionName))
{
    registerTypes();
}

// Each operation copies what it needs before its first suspension: the store may be gone by the time
// the Secret Service answers.

QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> SecretServiceCredentialStore::read()
{
    // The bus is copied by value before the first suspension, like the attributes below.
    const QDBusConnection bus = connectionNamed(m_connectionName);
    const Result<Found> found = co_await findItems(bus, sessionAttributes(m_service));
    if (!found)
        co_return support::unexpected(found.error());
    // An unlocked copy is read without prompting for a locked one.
    Paths items = found->unlocked;
    // Locked copies are unlocked, possibly prompting, only when no unlocked copy exists.
    if (items.isEmpty()) {
        const Result<Paths> unlocked = co_await unlockedItems(bus, *found);
        if (!unlocked)
            co_return support::unexpected(unlocked.error());
        items = *unlocked;
    }
    // No matching item is "nothing stored", not an error.
    if (items.isEmpty())
        co_return std::optional<QByteArray>();

    TransferSession session(bus);
    const Result<QDBusObjectPath> sessionPath = co_await session.open();
    if (!sessionPath)
        co_return support::unexpected(sessionPath.error());
    const QVariantList arguments{QVariant::fromValue(*sessionPath)};
    // Only the first item is read; further matches are ignored.
    const Reply reply =
        co_await call(bus, items.constFirst().path(), kItemInterface, QStringLiteral("GetSecret"), arguments);
    if (!reply)
        co_return failure(QStringLiteral("GetSecret"), reply.error());
    // The signature check turns a secret of another shape into a malformed answer instead of
    // garbage.
    const auto secret = argumentAt<Secret>(*reply, 0, QLatin1String("(oayays)"));
    if (!secret)
        co_return malformed(QStringLiteral("GetSecret"));
    // Surrounding whitespace is trimmed and any other non-base64 byte fails: "aGk=\n" trims to
    // "aGk=" and decodes to "hi".
    const auto decoded =
        QByteArray::fromBase64Encoding(secret->value.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        co_return failure(QStringLiteral("the stored item is not base64 text"));
    co_return std::optional<QByteArray>(*decoded);
}

QCoro::Task<support::Expected<support::Done, QString>> SecretServiceCredentialStore::write(QByteArray data)
{
    const QDBusConnection bus = connectionNamed(m_connectionName);
    // Label and attributes are copied before the first suspension, since m_service may be gone
    // when the service answers.
    const QString label = m_service;
    const Attributes attributes = writtenAttributes(m_service);
    if (!bus.isConnected())
        co_return noBus(bus);

    const Result<QDBusObjectPath> collection = co_await defaultCollection(bus);
    if (!collection)
        co_return support::unexpected(collection.error());
    const Paths collections{*collection};
    // Even an existing default collection may be locked; unlocking it may prompt.
    const Result<Paths> unlocked = co_await unlock(bus, collections);
    if (!unlocked)
        co_return support::unexpected(unlocked.error());
    if (!unlocked->contains(*collection))
        co_return failure(QStringLiteral("the keyring stayed locked"));

    TransferSession session(bus);
    const Result<QDBusObjectPath> sessionPath = co_await session.open();
    if (!sessionPath)
        co_return support::unexpected(sessionPath.error());
    const QVariantMap properties{{kItemInterface + QStringLiteral(".Label"), label},
                                 {kItemInterface + QStringLiteral(".Attributes"), QVariant::fromValue(attributes)}};
    // Empty parameters suit the plain session; the value is the base64 text of the data.
    const Secret secret{*sessionPath, {}, data.toBase64(), QStringLiteral("text/plain")};
    // The final true is CreateItem's replace flag: an item with the same attributes is replaced
    // rather than duplicated.
    const QVariantList arguments{properties, QVariant::fromValue(secret), true};
    Reply created =
        co_await call(bus, collection->path(), kCollectionInterface, QStringLiteral("CreateItem"), arguments);
    // The new item's path is only checked, not used further.
    const Result<QDBusObjectPath> item = co_await madeOrPrompted(bus, QStringLiteral("CreateItem"), std::move(created));
    if (!item)
        co_return support::unexpected(item.error());
    co_return support::Done{};
}

QCoro::Task<support::Expected<support::Done, QString>> SecretServiceCredentialStore::remove()
{
    const QDBusConnection bus = connectionNamed(m_connectionName);
    // Matching without type also removes items stored with another encoding.
    const Result<Found> found = co_await findItems(bus, anyEncodingAttributes(m_service));
    if (!found)
        co_return support::unexpected(found.error());
    // All locked matches are unlocked first; if any stays locked, nothing is deleted.
    const Result<Paths> items = co_await unlockedItems(bus, *found);
    if (!items)
        co_return support::unexpected(items.error());
    // Deletes run one at a time; a failure partway leaves the earlier deletions done.
    for (const QDBusObjectPath &item : *items) {
        const Reply reply = co_await call(bus, item.path(), kItemInterface, QStringLiteral("Delete"), QVariantList());
        if (!reply) {
            // Gone meanwhile: what was to be removed is not there.
            const QString name = reply.error().name();
            if (name == QLatin1String("org.freedesktop.Secret.Error.NoSuchObject")
                || reply.error().type() == QDBusError::UnknownObject)
                continue;
            co_return failure(QStringLiteral("Delete"), reply.error());
        }
        // Delete answers only a prompt path, "/" when none is needed.
        const auto prompt = pathAt(*reply, 0);
        if (!prompt)
            co_return malformed(QStringLiteral("Delete"));
        if (isNone(*prompt))
            continue;
        // The prompt's result carries nothing needed, so only whether it failed matters.
        const Result<QVariant> prompted = co_await runPrompt(bus, reply->service(), *prompt);
        if (!prompted)
            co_return support::unexpected(prompted.error());
    }
    co_return support::Done{};
}

}  // namespace tessaloom::platform

#include "SecretServiceCredentialStore.moc"
