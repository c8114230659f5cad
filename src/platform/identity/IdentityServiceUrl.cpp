/*
 * Reads the identity service URL from configuration and turns it into a usable base URL, mapping
 * each ServiceURL fault to a message that also says where to set it.
 */
#include "platform/identity/IdentityServiceUrl.h"

#include "config/Config.h"
#include "config/ServiceURL.h"

namespace tessaloom::platform {

QString configuredIdentityServiceUrl()
{
    return config::readConfig(QStringLiteral("IdentityServiceURL"), QStringLiteral("IDENTITY_SERVICE_URL"));
}

support::Expected<QUrl, QString> identityServiceBaseUrl(const QString &text)
{
    const QString setting = QStringLiteral("Set IDENTITY_SERVICE_URL (or the built-in IdentityServiceURL).");
    const config::ServiceURL parsed = config::ServiceURL::parse(text);
    if (!parsed.fault)
        return parsed.url;
    switch (*parsed.fault) {
    case config::ServiceURLFault::Empty:
        return support::unexpected(QStringLiteral("No identity service is configured. ") + setting);
    case config::ServiceURLFault::NotAbsolute:
        return support::unexpected(QStringLiteral("The identity service URL is not a valid absolute URL. ") + setting);
    case config::ServiceURLFault::NotSecure:
        // NotSecure breaks out to the shared return below, which also covers any fault value the
        // switch does not list.
        break;
    }
    return support::unexpected(
        QStringLiteral("The identity service URL must use HTTPS (plain HTTP only to this computer). ") + setting);
}

}  // namespace tessaloom::platform
