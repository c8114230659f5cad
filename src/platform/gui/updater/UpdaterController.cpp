/*
 * Builds the application's single Updater from the configured feed URL and the build's version,
 * and starts it at once when asked. The three-argument constructor takes any feed and version.
 */
#include "platform/gui/updater/UpdaterController.h"

#include "config/Config.h"

namespace tessaloom::platform {

UpdaterController::UpdaterController(bool startingUpdater, QObject *parent)
    : UpdaterController(startingUpdater, configuredFeedUrl(), QStringLiteral(TESSALOOM_VERSION), parent)
{}

UpdaterController::UpdaterController(bool startingUpdater, const QUrl &feedUrl, const QString &currentVersion,
                                     QObject *parent)
    : QObject(parent)
    , m_updater(feedUrl, currentVersion)
{
    if (startingUpdater)
        m_updater.start();
}

QUrl UpdaterController::configuredFeedUrl()
{
    const QString text =
        config::readConfig(QStringLiteral("UpdateFeedURL"), QStringLiteral("TESSALOOM_UPDATE_FEED_URL"));
    // Empty text gives a default QUrl, which the Updater treats as having no feed, without a
    // warning.
    return text.isEmpty() ? QUrl() : QUrl(text);
}

}  // namespace tessaloom::platform
