#pragma once

#include <QObject>

#include <functional>

namespace tessaloom::platform {
class GlobalHotkeys;
}

namespace tessaloom::app {

// The application's launch wiring: once launching has finished it starts the background services,
// brings an outdated stored hotkey up to the default and registers the capture hotkey, whose release
// toggles the capture panel. It also keeps the application running with no window open. Main thread.
class AppDelegate final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppDelegate)
public:
    // What launching starts; the application passes its shared services, tests their own.
    struct Launch {
        std::function<void()> startCaptureService;
        std::function<void()> startTimezoneReporter;
        std::function<void()> startDeckService;
        platform::GlobalHotkeys *hotkeys = nullptr;
        std::function<void()> togglePanel;
    };

    explicit AppDelegate(Launch launch, QObject *parent = nullptr);

    // Starts capture, time zone and deck services in that order, then migrates and registers the hotkey.
    void applicationDidFinishLaunching();
    // The application stays in the tray when its last window closes.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // The hotkey's action: only schedules the panel toggle for a later turn of the main loop.
    void quickCaptureReleased();

private:
    Launch m_launch;
};

// Replaces a stored Control+Option+C, the former default, by the current default. Anything else
// stored, and a hotkey the user cleared, stays as it is.
void migrateQuickCaptureHotkey(platform::GlobalHotkeys &hotkeys);

}  // namespace tessaloom::app
