/*
 * Resolves configuration values from the environment first and the compiled-in :/Info.json
 * resource second. The resource is parsed once into a cached object, and readConfig chooses
 * between the two sources. publishableKey and apiBaseURL cache their results for the life of the
 * process. The API base URL must pass the ServiceURL rule, and a refused value is logged once.
 */
#include "config/Config.h"

#include "config/ServiceURL.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace tessaloom::config {
namespace {

Q_LOGGING_CATEGORY(lcConfig, TESSALOOM_BUNDLE_ID ".Config")

}  // namespace

const QJsonObject &infoValues()
{
    static const QJsonObject info = [] {
        QFile file(QStringLiteral(":/Info.json"));
        // An unreadable resource, like text that is not a JSON object, leaves every Info lookup
        // empty instead of failing.
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    return info;
}

QString readConfig(const QJsonObject &info, const QString &infoKey, const QString &envKey)
{
    const QByteArray name = envKey.toLocal8Bit();
    // A variable set to "" counts as unset and falls through to the Info entry.
    if (!qEnvironmentVariableIsEmpty(name.constData()))
        return qEnvironmentVariable(name.constData());
    const QJsonValue value = info.value(infoKey);
    return value.isString() ? value.toString() : QString();
}

QString readConfig(const QString &infoKey, const QString &envKey)
{
    return readConfig(infoValues(), infoKey, envKey);
}

QString publishableKey()
{
    // Function-local statics: the first reader builds, concurrent first readers wait.
    static const QString key =
        readConfig(QStringLiteral("IdentityPublishableKey"), QStringLiteral("IDENTITY_PUBLISHABLE_KEY"));
    return key;
}

std::optional<QUrl> parseAPIBaseURL(const QString &text)
{
    // The session token goes to every server request: the same rule as the identity service.
    const ServiceURL parsed = ServiceURL::parse(text);
    if (parsed.fault)
        return std::nullopt;
    return parsed.url;
}

std::optional<QUrl> apiBaseURL()
{
    // The lambda runs once, so the warning is logged at most once and later environment changes
    // are not seen.
    static const std::optional<QUrl> url = [] {
        auto parsed = parseAPIBaseURL(
            readConfig(QStringLiteral("TessaloomAPIBaseURL"), QStringLiteral("TESSALOOM_API_BASE_URL")));
        if (!parsed)
            qCWarning(lcConfig,
                      "no usable API base URL: set TESSALOOM_API_BASE_URL or the built-in TessaloomAPIBaseURL "
                      "to an https URL (plain http only to this computer); every server operation fails "
                      "until then");
        return parsed;
    }();
    return url;
}

}  // namespace tessaloom::config
