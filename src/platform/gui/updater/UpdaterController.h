#pragma once

#include "platform/gui/updater/Updater.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace tessaloom::platform {

// Owns the application's updater; made once at launch and kept for the life of the application.
class UpdaterController final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdaterController)
public:
    // The feed from the configuration (configuredFeedUrl()) and the application's version.
    explicit UpdaterController(bool startingUpdater, QObject *parent = nullptr);
    UpdaterController(bool startingUpdater, const QUrl &feedUrl, const QString &currentVersion,
                      QObject *parent = nullptr);

    Updater &updater() { return m_updater; }
    void startUpdater() { m_updater.start(); }

    // TESSALOOM_UPDATE_FEED_URL when set and not empty, else the Info value "UpdateFeedURL", else none.
    static QUrl configuredFeedUrl();

private:
    Updater m_updater;
};

}  // namespace tessaloom::platform
