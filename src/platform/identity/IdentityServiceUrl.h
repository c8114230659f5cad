#pragma once

#include "support/Expected.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tessaloom::platform {

// The identity service's base URL as configured: the environment variable "IDENTITY_SERVICE_URL" when set
// and not empty, else the built-in Info value "IdentityServiceURL" when it is a text, else "".
QString configuredIdentityServiceUrl();

// A usable base URL by the rule every token-carrying URL follows (config::ServiceURL): https, or
// http only to a loopback host (the local stand-in). The error names the setting.
support::Expected<QUrl, QString> identityServiceBaseUrl(const QString &text);

// `base` with each of `segments` appended as one percent-encoded path component: the shared
// joiner, capture::appendingPathSegments, under the name the identity client calls.
QUrl appendPathSegments(QUrl base, const QStringList &segments);

}  // namespace tessaloom::platform
