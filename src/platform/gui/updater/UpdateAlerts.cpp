/*
 * Provides the default alerts for an update check as modal message boxes, plus the process-wide
 * switch between them and a test replacement. shared returns the alerts given to setShared when
 * there are any, and otherwise a DialogAlerts built on first use and never deleted.
 */
#include "platform/gui/updater/UpdateAlerts.h"

#include "platform/gui/updater/UpdateFeed.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tessaloom::platform {
namespace {

class DialogAlerts final : public UpdateAlerts {
public:
    void showUpToDate(const QString &currentVersion) override
    {
        QMessageBox box(QMessageBox::Information, QApplication::translate("Updater", "Check for Updates"),
                        QApplication::translate("Updater", "You’re up to date!"), QMessageBox::Ok);
        box.setInformativeText(
            QApplication::translate("Updater", "Tessaloom %1 is the newest version available.").arg(currentVersion));
        box.exec();
    }

    // Returns true only for a click on Open Download Page; Later, or closing the box, gives false.
    bool showUpdateAvailable(const QString &currentVersion, const UpdateFeedEntry &update) override
    {
        QMessageBox box(QMessageBox::Information, QApplication::translate("Updater", "Check for Updates"),
                        QApplication::translate("Updater", "A new version of Tessaloom is available."));
        box.setInformativeText(QApplication::translate("Updater", "Tessaloom %1 is available; you have %2.")
                                   .arg(update.latestVersion, currentVersion));
        // Notes appear as expandable details, and only when there are any.
        if (!update.notes.isEmpty())
            box.setDetailedText(update.notes);
        QPushButton *download =
            box.addButton(QApplication::translate("Updater", "Open Download Page"), QMessageBox::AcceptRole);
        box.addButton(QApplication::translate("Updater", "Later"), QMessageBox::RejectRole);
        box.setDefaultButton(download);
        box.exec();
        return box.clickedButton() == download;
    }

    void showCheckFailed(const QString &reason) override
    {
        QMessageBox box(QMessageBox::Warning, QApplication::translate("Updater", "Check for Updates"),
                        QApplication::translate("Updater", "Tessaloom couldn’t check for updates."), QMessageBox::Ok);
        box.setInformativeText(QApplication::translate("Updater", "Please try again later."));
        box.setDetailedText(reason);
        box.exec();
    }
};

// Not owned: whoever sets it must keep it alive until it is replaced or reset with nullptr.
UpdateAlerts *g_override = nullptr;

}  // namespace

UpdateAlerts &UpdateAlerts::shared()
{
    // The dialogs are created on the first call even while an override is set.
    static UpdateAlerts *const instance = new DialogAlerts;
    return g_override ? *g_override : *instance;
}

void UpdateAlerts::setShared(UpdateAlerts *alerts)
{
    g_override = alerts;
}

}  // namespace tessaloom::platform
