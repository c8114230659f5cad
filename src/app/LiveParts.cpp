#include "app/LiveParts.h"

#include "app/AppDelegate.h"
#include "app/CapturePanelController.h"
#include "app/LoginItem.h"
#include "capture/CaptureService.h"
#include "config/BundleIdentifier.h"
#include "config/Config.h"
#include "deck/DeckService.h"
#include "platform/hotkeys/GlobalHotkeys.h"
#include "platform/instance/RunningInstance.h"
#include "platform/updater/UpdaterController.h"
#include "timezone/TimezoneReporter.h"
#include "views/SettingsView.h"

#include <QIcon>
#include <QLabel>
#include <QSystemTrayIcon>

namespace tessaloom::app {
namespace {

// Stands in for the root view until the views are wired.
QWidget *placeholderRootView()
{
    auto *label = new QLabel(QStringLiteral("Tessaloom"));
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(160);
    return label;
}

AppDelegate::Launch liveLaunch()
{
    AppDelegate::Launch launch;
    launch.startCaptureService = [] { capture::CaptureService::shared()->start(); };
    launch.startTimezoneReporter = [] { timezone::TimezoneReporter::shared().start(); };
    launch.startDeckService = [] { deck::DeckService::shared().start(); };
    launch.hotkeys = &platform::GlobalHotkeys::shared();
    launch.togglePanel = [] { CapturePanelController::shared().toggle(); };
    return launch;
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
    parts.scenes.rootView = [](RootViewOptions, std::function<void()>) { return placeholderRootView(); };
    parts.scenes.settingsView = [] { return new views::SettingsView(LoginItem::shared()); };
    parts.scenes.bindTrayLabel = [](QSystemTrayIcon *tray) {
        tray->setIcon(QIcon(QStringLiteral(":/views/BrandMark.svg")));
        tray->setToolTip(QStringLiteral("Tessaloom"));
    };
    parts.instanceServerName = platform::instanceServerName(config::bundleIdentifier());

    CapturePanelController::shared().setContentFactory([](std::function<void()>) { return placeholderRootView(); });
    return parts;
}

}  // namespace tessaloom::app
