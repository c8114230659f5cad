#pragma once

#include "platform/gui/hotkeys/Hotkey.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tessaloom::platform {

// One key the hotkeys can use: its virtual key code (the code hotkeys are stored with), the X keysym
// it is grabbed by, the Qt key it arrives as in a key event, and the text it is shown with.
struct HotkeyKeyInfo {
    int virtualKey;
    std::uint32_t keysym;
    int qtKey;
    const char *label;
};

// Lookups in the table of supported keys; none for a key outside it.
std::optional<HotkeyKeyInfo> hotkeyKeyByVirtualKey(int virtualKey);
std::optional<HotkeyKeyInfo> hotkeyKeyByQtKey(int qtKey);

// "Ctrl+Alt+Shift+Super+C"; the key's code in brackets when it is outside the table.
QString hotkeyText(const Hotkey &hotkey);

}  // namespace tessaloom::platform
