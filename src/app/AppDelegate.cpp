/*
 * Runs the launch steps held in Launch: each start function that is set, then, only when a hotkey
 * registry is given, the capture hotkey's migration and registration.
 */
#include "app/AppDelegate.h"

#include "app/SharedNames.h"
#include "platform/gui/hotkeys/GlobalHotkeys.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

namespace tessaloom::app {

AppDelegate::AppDelegate(Launch launch, QObject *parent)
    : QObject(parent)
    , m_launch(std::move(launch))
{
    QApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

void AppDelegate::applicationDidFinishLaunching()
{
    for (const auto &start : {m_launch.startCaptureService, m_launch.startTimezoneReporter, m_launch.startDeckService})
        if (start)
            start();

    if (!m_launch.hotkeys)
        return;
    migrateQuickCaptureHotkey(*m_launch.hotkeys);
    QPointer<AppDelegate> self(this);
    // The handler holds the delegate weakly, so a key-up after the delegate is destroyed does
    // nothing.
    m_launch.hotkeys->addKeyUpHandler(quickCapture(), [self] {
        if (self)
            self->quickCaptureReleased();
    });
}

void AppDelegate::quickCaptureReleased()
{
    // With this as the timer's context, the toggle is dropped if the delegate is destroyed before
    // the timer fires.
    QTimer::singleShot(0, this, [this] {
        if (m_launch.togglePanel)
            m_launch.togglePanel();
    });
}

void migrateQuickCaptureHotkey(platform::GlobalHotkeys &hotkeys)
{
    if (hotkeys.storedHotkey(quickCapture()) == legacyCaptureShortcut())
        hotkeys.resetToDefault({quickCapture()});
}

}  // namespace tessaloom::app
