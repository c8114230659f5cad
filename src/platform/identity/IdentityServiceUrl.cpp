#include "platform/identity/IdentityServiceUrl.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace tessaloom::platform {
namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The built-in Info values are a resource of the core library; a binary without them simply has none.
QString infoString(const QString &key)
{
    QFile file(QStringLiteral(":/Info.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonValue value = QJsonDocument::fromJson(file.readAll()).object().value(key);
    return value.isString() ? value.toString() : QString();
}

}  // namespace

QString configuredIdentityServiceUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("IDENTITY_SERVICE_URL");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return infoString(QStringLiteral("IdentityServiceURL"));
}

support::Expected<QUrl, QString> identityServiceBaseUrl(const QString &text)
{
    const QString setting = QStringLiteral("Set IDENTITY_SERVICE_URL (or the built-in IdentityServiceURL).");
    if (text.isEmpty())
        return support::unexpected(QStringLiteral("No identity service is configured. ") + setting);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return support::unexpected(QStringLiteral("The identity service URL is not a valid absolute URL. ") + setting);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return url;
    if (scheme == QLatin1String("http") && isLoopbackHost(url.host()))
        return url;
    return support::unexpected(
        QStringLiteral("The identity service URL must use HTTPS (plain HTTP only to this computer). ") + setting);
}

QUrl appendPathSegments(QUrl base, const QStringList &segments)
{
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    for (int i = 0; i < segments.size(); ++i) {
        if (i > 0)
            path += QLatin1Char('/');
        path += QString::fromLatin1(QUrl::toPercentEncoding(segments[i]));
    }
    base.setPath(path, QUrl::TolerantMode);
    return base;
}

}  // namespace tessaloom::platform
