#pragma once

#include "support/Expected.h"

#include <QString>
#include <QUrl>

namespace tessaloom::platform {

// The identity service's base URL as configured: the environment variable "IDENTITY_SERVICE_URL" when set
// and not empty, else the built-in Info value "IdentityServiceURL" when it is a text, else "".
QString configuredIdentityServiceUrl();

// A usable base URL by the rule every token-carrying URL follows (config::ServiceURL): https, or
// http only to a loopback host (the local stand-in). The error names the setting.
support::Expected<QUrl, QString> identityServiceBaseUrl(const QString &text);

}  // namespace tessaloom::platform
