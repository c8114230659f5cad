#include "config/BundleIdentifier.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace tessaloom::config {

QString reportedBundleIdentifier()
{
    static const QString id = [] {
        QFile file(QStringLiteral(":/Info.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("CFBundleIdentifier")).toString();
    }();
    return id;
}

QString bundleIdentifier()
{
    const QString reported = reportedBundleIdentifier();
    return reported.isEmpty() ? QString::fromUtf8(kBuiltInBundleIdentifier) : reported;
}

}  // namespace tessaloom::config
