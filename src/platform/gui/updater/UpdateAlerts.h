#pragma once

#include <QString>

namespace tessaloom::platform {

struct UpdateFeedEntry;

// The outcome dialogs of a user-initiated update check. The application's are modal message boxes;
// tests put a recorder in their place.
class UpdateAlerts {
public:
    virtual ~UpdateAlerts() = default;
    virtual void showUpToDate(const QString &currentVersion) = 0;
    // True when the user asked for the download page.
    virtual bool showUpdateAvailable(const QString &currentVersion, const UpdateFeedEntry &update) = 0;
    virtual void showCheckFailed(const QString &reason) = 0;

    // The process-wide alerts; tests may replace them (nullptr restores the dialogs).
    static UpdateAlerts &shared();
    static void setShared(UpdateAlerts *alerts);
};

}  // namespace tessaloom::platform
