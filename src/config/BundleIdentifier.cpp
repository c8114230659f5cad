/*
 * Gives the bundle identifier, read once from the Info values, or the build-time constant when
 * they report none.
 */
#include "config/BundleIdentifier.h"

#include "config/Config.h"

#include <QJsonObject>

namespace tessaloom::config {

QString reportedBundleIdentifier()
{
    static const QString id = infoValues().value(QStringLiteral("CFBundleIdentifier")).toString();
    return id;
}

QString bundleIdentifier()
{
    const QString reported = reportedBundleIdentifier();
    // A missing entry or a non-string value also reads as empty, so both cases fall back to the
    // built-in copy.
    return reported.isEmpty() ? QString::fromUtf8(kBuiltInBundleIdentifier) : reported;
}

}  // namespace tessaloom::config
