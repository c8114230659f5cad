/*
 * Builds the running application's TessaloomApp::Parts. Each part is a lambda or pointer, so the
 * delegate, updater and views are made only when TessaloomApp calls for them. The delegate gets
 * start callbacks for the shared capture, timezone and deck services instead of their being
 * started here. The tray binding keeps the icon and tooltip in step with the label.
 */
#include "app/LiveParts.h"

#include "app/AppDelegate.h"
#include "app/CapturePanelController.h"
#include "app/LoginItem.h"
#include "capture/CaptureService.h"
#include "config/BundleIdentifier.h"
#include "config/Config.h"
#include "deck/DeckService.h"
#include "platform/gui/hotkeys/GlobalHotkeys.h"
#include "platform/gui/updater/UpdaterController.h"
#include "platform/instance/RunningInstance.h"
#include "timezone/TimezoneReporter.h"
#include "views/MenuBarLabel.h"
#include "views/RootView.h"
#include "views/SettingsView.h"

#include <QApplication>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>

namespace tessaloom::app {
namespace {

AppDelegate::Launch liveLaunch()
{
    AppDelegate::Launch launch;
    launch.startCaptureService = [] { capture::CaptureService::shared().start(); };
    launch.startTimezoneReporter = [] { timezone::TimezoneReporter::shared().start(); };
    launch.startDeckService = [] { deck::DeckService::shared().start(); };
    // Handed as a pointer to the shared instance, which the delegate does not own.
    launch.hotkeys = &platform::GlobalHotkeys::shared();
    launch.togglePanel = [] { CapturePanelController::shared().toggle(); };
    return launch;
}

views::RootView *rootView(const RootViewOptions &options, std::function<void()> openSettings)
{
    // RootView takes the options as separate arguments; the settings opener is set afterwards.
    auto *view = new views::RootView(options.activateOnAppear, options.onDismiss, options.showsDeck);
    view->setOpenSettings(std::move(openSettings));
    return view;
}

// The tray shows the label's image with the flagged count; its spoken text is the tooltip.
void bindTrayLabel(QSystemTrayIcon *tray)
{
    auto *label = new views::MenuBarLabel(nullptr, tray);
    // The icon is watched through a QPointer, so an update that arrives after the tray is gone
    // does nothing instead of touching a deleted object.
    QPointer<QSystemTrayIcon> icon(tray);
    const auto update = [icon, label] {
        if (!icon)
            return;
        icon->setIcon(label->icon());
        icon->setToolTip(label->accessibleText());
    };
    // The tray is the connection's context, so the connection ends when the tray is destroyed.
    QObject::connect(label, &views::MenuBarLabel::changed, tray, update);
    // Run once now, so the icon and tooltip are set before the label first changes.
    update();
}

}  // namespace

TessaloomApp::Parts liveParts()
{
    TessaloomApp::Parts parts;
    parts.delegate = [] { return std::make_unique<AppDelegate>(liveLaunch()); };
    parts.updater = [] { return std::make_unique<platform::UpdaterController>(true); };
    parts.configureIdentity = [] {
        platform::IdentityClient::configure(config::publishableKey(),
                                            identityClientOptions(config::reportedBundleIdentifier()));
    };
    parts.scenes.rootView = [](RootViewOptions options, std::function<void()> openSettings) -> QWidget * {
        return rootView(options, std::move(openSettings));
    };
    parts.scenes.settingsView = [] { return new views::SettingsView(LoginItem::shared()); };
    parts.scenes.bindTrayLabel = bindTrayLabel;
    // The name the instance server listens on, derived from the bundle identifier.
    parts.instanceServerName = platform::instanceServerName(config::bundleIdentifier());
    parts.panel = &CapturePanelController::shared();
    return parts;
}

}  // namespace tessaloom::app
