/*
 * Builds the object that owns the updater. The feed address comes from the environment or from the
 * bundled Info.json, and the version from the build. The updater is started only when the caller
 * asks for it.
 */
#include "platform/updater/UpdaterController.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace tessaloom::platform {

UpdaterController::UpdaterController(bool startingUpdater, QObject *parent)
    : UpdaterController(startingUpdater, configuredFeedUrl(), QStringLiteral(TESSALOOM_VERSION), parent)
{
}

UpdaterController::UpdaterController(bool startingUpdater, const QUrl &feedUrl, const QString &currentVersion,
                                     QObject *parent)
    : QObject(parent), m_updater(feedUrl, currentVersion)
{
    if (startingUpdater)
        m_updater.start();
}

QUrl UpdaterController::configuredFeedUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("TESSALOOM_UPDATE_FEED_URL");
    if (!fromEnvironment.isEmpty())
        return QUrl(fromEnvironment);
    QFile info(QStringLiteral(":/Info.json"));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    const QJsonValue value = QJsonDocument::fromJson(info.readAll()).object().value(QStringLiteral("UpdateFeedURL"));
    return value.isString() ? QUrl(value.toString()) : QUrl();
}

}  // namespace tessaloom::platform
