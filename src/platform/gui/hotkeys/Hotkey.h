#pragma once

#include <QFlags>
#include <QString>

namespace tessaloom::platform {

// Keys by the virtual key codes the hotkeys are defined with (the C key is 8).
enum class HotkeyKey : int {
    c = 8,
};

enum class HotkeyModifier : unsigned {
    Control = 1u << 0,
    Option = 1u << 1,  // Alt
    Shift = 1u << 2,
    Command = 1u << 3,  // Super
};
Q_DECLARE_FLAGS(HotkeyModifiers, HotkeyModifier)
Q_DECLARE_OPERATORS_FOR_FLAGS(HotkeyModifiers)

// A key combination; two hotkeys are equal when key code and modifier set are equal.
struct Hotkey {
    int key = 0;  // virtual key code
    HotkeyModifiers modifiers;

    Hotkey() = default;
    Hotkey(HotkeyKey k, HotkeyModifiers m)
        : key(int(k))
        , modifiers(m)
    {}
    Hotkey(int k, HotkeyModifiers m)
        : key(k)
        , modifiers(m)
    {}
    friend bool operator==(const Hotkey &a, const Hotkey &b) { return a.key == b.key && a.modifiers == b.modifiers; }
};

// A named, persisted hotkey with the value stored when nothing is stored yet.
struct HotkeyName {
    QString identifier;
    Hotkey defaultHotkey;
};

}  // namespace tessaloom::platform
