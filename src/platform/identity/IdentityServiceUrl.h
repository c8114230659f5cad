#pragma once

#include "support/Expected.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tessaloom::platform {

// The identity service's base URL as configured: the environment variable "IDENTITY_SERVICE_URL" when set
// and not empty, else the built-in Info value "IdentityServiceURL" when it is a text, else "".
QString configuredIdentityServiceUrl();

// A usable base URL: absolute, and HTTPS unless the host is a loopback address (the local stand-in).
// Credentials travel to this URL, so plain HTTP to any other host is refused. The error names the setting.
support::Expected<QUrl, QString> identityServiceBaseUrl(const QString &text);

// `base` with each of `segments` appended as one percent-encoded path component.
QUrl appendPathSegments(QUrl base, const QStringList &segments);

}  // namespace tessaloom::platform
