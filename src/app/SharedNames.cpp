/*
 * Holds the capture hotkey's name and default, its former default, and the process-wide
 * FocusNotifier. Each is built on first call as a function-local static.
 */
#include "app/SharedNames.h"

namespace tessaloom::app {

using platform::Hotkey;
using platform::HotkeyKey;
using platform::HotkeyModifier;
using platform::HotkeyName;

const HotkeyName &quickCapture()
{
    static const HotkeyName name{QStringLiteral("quickCapture"),
                                 Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Command)};
    return name;
}

const Hotkey &legacyCaptureShortcut()
{
    static const Hotkey hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Option);
    return hotkey;
}

FocusNotifier &FocusNotifier::shared()
{
    // Allocated and never deleted, so it outlives every observer connected to it.
    static FocusNotifier *const instance = new FocusNotifier;
    return *instance;
}

}  // namespace tessaloom::app
