#pragma once

#include "platform/identity/IdentityClient.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>

class QAction;
class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace tessaloom::platform {
class InstanceServer;
class UpdaterController;
}  // namespace tessaloom::platform
namespace tessaloom::views {
class CheckForUpdatesView;
}

namespace tessaloom::app {

class AppDelegate;
class CapturePanelController;

// How a surface builds its root view.
struct RootViewOptions {
    bool activateOnAppear = false;
    std::function<void()> onDismiss;  // none: Escape does nothing
    bool showsDeck = false;
};

// The identity client's options for this bundle identifier (empty when the build reports none).
platform::IdentityClientOptions identityClientOptions(const QString &reportedBundleIdentifier);

// The application object: the update controller, the identity client's configuration and the three
// windows (main, menu-bar and settings), with the tray icon that opens the menu-bar window and carries
// the application's commands. Made once, after the single-instance lock is held. Main thread.
class TessaloomApp final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TessaloomApp)
public:
    // What the windows show. The application passes the real views; tests pass their own.
    struct Scenes {
        // A root view; `openSettings` is what its settings button does.
        std::function<QWidget *(RootViewOptions options, std::function<void()> openSettings)> rootView;
        std::function<QWidget *()> settingsView;
        // Keeps the tray icon's image and tooltip up to date.
        std::function<void(QSystemTrayIcon *tray)> bindTrayLabel;
    };

    // Everything the application object is made of, made in this order when it is built: the
    // delegate, the update controller, the identity client's configuration, then the windows.
    struct Parts {
        std::function<std::unique_ptr<AppDelegate>()> delegate;
        std::function<std::unique_ptr<platform::UpdaterController>()> updater;
        std::function<void()> configureIdentity;
        Scenes scenes;
        QString instanceServerName;               // where other copies find this one
        CapturePanelController *panel = nullptr;  // shows a root view of these scenes
    };

    static constexpr int mainWindowWidth = 380;
    static constexpr int mainWindowTopInset = 12;
    static constexpr int menuBarWindowWidth = 320;

    explicit TessaloomApp(Parts parts, QObject *parent = nullptr);
    ~TessaloomApp() override;

    // Shows the main window, lets the delegate finish launching, listens for other copies and puts
    // up the tray icon once a tray host is there.
    void finishLaunching();
    // Once the event loop has ended (Quit, the tray menu, SIGTERM): the windows and the tray icon go
    // at once, other copies are no longer answered, then the identity client ends a session this
    // machine could not keep. Returns when it is done, within its short wait; the user's keys and
    // clicks are held back meanwhile.
    void finishQuitting();

    QWidget *mainWindow() const { return m_mainWindow.get(); }
    // None until the tray icon is first clicked.
    QWidget *menuBarWindow() const { return m_menuBarWindow.get(); }
    QWidget *settingsWindow() const { return m_settingsWindow.get(); }
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    QMenu *trayMenu() const { return m_trayMenu.get(); }

    // Brings the main window to the front (also when another copy asked for it).
    void showMainWindow();
    // Opens the settings window, or brings it to the front.
    void openSettings();
    // Shows the menu-bar window next to `anchor` (the tray icon's area), or hides it when it is up.
    void toggleMenuBarWindow(const QRect &anchor);
    // Makes the tray icon now (a tray host is there, or waiting for one is over); once.
    void createTrayIcon();

    // Where a popup of `size` goes next to `anchor` within the screen's usable area `visible`: centred
    // on the anchor across, below it when it fits, else above it, always inside `visible`.
    static QPoint popupPlacement(const QRect &anchor, const QSize &size, const QRect &visible);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void checkTrayHost();

private:
    void buildMainWindow();
    QWidget *makeMainRootView();
    void renewMainRootView();
    void buildMenuBarWindow();
    void buildTrayMenu();
    void waitForTrayHost();
    void showAbout();

    Scenes m_scenes;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<platform::UpdaterController> m_updater;
    std::unique_ptr<platform::InstanceServer> m_instances;
    std::unique_ptr<QWidget> m_mainWindow;
    QPointer<QWidget> m_mainRoot;
    bool m_mainWindowClosed = false;  // its next show starts with fresh content, as a new window would
    std::unique_ptr<QWidget> m_menuBarWindow;
    std::unique_ptr<QWidget> m_settingsWindow;
    std::unique_ptr<QMenu> m_trayMenu;
    views::CheckForUpdatesView *m_checkForUpdates = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QDBusServiceWatcher *m_trayWatcher = nullptr;
    QTimer *m_xembedPoll = nullptr;
    bool m_trayDecided = false;
    bool m_mainWindowPlaced = false;
    bool m_quitting = false;
};

}  // namespace tessaloom::app
