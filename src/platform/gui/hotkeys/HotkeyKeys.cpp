/*
 * Translates between the virtual key codes hotkeys are stored with, Qt keys and display labels,
 * using one fixed table. Each HotkeyKeyInfo row pairs a virtual key code with a keysym, a Qt key
 * and a label. The codes have gaps, such as 10 and 52 to 95, and looking up a gap answers none.
 * hotkeyByVirtualKey and hotkeyKeyByQtKey both scan the table in order. hotkeyText builds the
 * readable form of a Hotkey from its modifiers and this table, falling back to the bare code for
 * keys the table lacks.
 */
#include "platform/gui/hotkeys/HotkeyKeys.h"

#include <QStringList>

#include <array>

namespace tessaloom::platform {
namespace {

// Virtual key codes follow the positions of an ANSI keyboard (the C key is 8); keysyms are the
// unshifted symbols of a US layout.
constexpr std::array kKeys{
    HotkeyKeyInfo{0, 0x0061, Qt::Key_A, "A"},
    HotkeyKeyInfo{1, 0x0073, Qt::Key_S, "S"},
    HotkeyKeyInfo{2, 0x0064, Qt::Key_D, "D"},
    HotkeyKeyInfo{3, 0x0066, Qt::Key_F, "F"},
    HotkeyKeyInfo{4, 0x0068, Qt::Key_H, "H"},
    HotkeyKeyInfo{5, 0x0067, Qt::Key_G, "G"},
    HotkeyKeyInfo{6, 0x007a, Qt::Key_Z, "Z"},
    HotkeyKeyInfo{7, 0x0078, Qt::Key_X, "X"},
    HotkeyKeyInfo{8, 0x0063, Qt::Key_C, "C"},
    HotkeyKeyInfo{9, 0x0076, Qt::Key_V, "V"},
    HotkeyKeyInfo{11, 0x0062, Qt::Key_B, "B"},
    HotkeyKeyInfo{12, 0x0071, Qt::Key_Q, "Q"},
    HotkeyKeyInfo{13, 0x0077, Qt::Key_W, "W"},
    HotkeyKeyInfo{14, 0x0065, Qt::Key_E, "E"},
    HotkeyKeyInfo{15, 0x0072, Qt::Key_R, "R"},
    HotkeyKeyInfo{16, 0x0079, Qt::Key_Y, "Y"},
    HotkeyKeyInfo{17, 0x0074, Qt::Key_T, "T"},
    HotkeyKeyInfo{18, 0x0031, Qt::Key_1, "1"},
    HotkeyKeyInfo{19, 0x0032, Qt::Key_2, "2"},
    HotkeyKeyInfo{20, 0x0033, Qt::Key_3, "3"},
    HotkeyKeyInfo{21, 0x0034, Qt::Key_4, "4"},
    HotkeyKeyInfo{22, 0x0036, Qt::Key_6, "6"},
    HotkeyKeyInfo{23, 0x0035, Qt::Key_5, "5"},
    HotkeyKeyInfo{24, 0x003d, Qt::Key_Equal, "="},
    HotkeyKeyInfo{25, 0x0039, Qt::Key_9, "9"},
    HotkeyKeyInfo{26, 0x0037, Qt::Key_7, "7"},
    HotkeyKeyInfo{27, 0x002d, Qt::Key_Minus, "-"},
    HotkeyKeyInfo{28, 0x0038, Qt::Key_8, "8"},
    HotkeyKeyInfo{29, 0x0030, Qt::Key_0, "0"},
    HotkeyKeyInfo{30, 0x005d, Qt::Key_BracketRight, "]"},
    HotkeyKeyInfo{31, 0x006f, Qt::Key_O, "O"},
    HotkeyKeyInfo{32, 0x0075, Qt::Key_U, "U"},
    HotkeyKeyInfo{33, 0x005b, Qt::Key_BracketLeft, "["},
    HotkeyKeyInfo{34, 0x0069, Qt::Key_I, "I"},
    HotkeyKeyInfo{35, 0x0070, Qt::Key_P, "P"},
    HotkeyKeyInfo{36, 0xff0d, Qt::Key_Return, "Return"},
    HotkeyKeyInfo{37, 0x006c, Qt::Key_L, "L"},
    HotkeyKeyInfo{38, 0x006a, Qt::Key_J, "J"},
    HotkeyKeyInfo{39, 0x0027, Qt::Key_Apostrophe, "'"},
    HotkeyKeyInfo{40, 0x006b, Qt::Key_K, "K"},
    HotkeyKeyInfo{41, 0x003b, Qt::Key_Semicolon, ";"},
    HotkeyKeyInfo{42, 0x005c, Qt::Key_Backslash, "\\"},
    HotkeyKeyInfo{43, 0x002c, Qt::Key_Comma, ","},
    HotkeyKeyInfo{44, 0x002f, Qt::Key_Slash, "/"},
    HotkeyKeyInfo{45, 0x006e, Qt::Key_N, "N"},
    HotkeyKeyInfo{46, 0x006d, Qt::Key_M, "M"},
    HotkeyKeyInfo{47, 0x002e, Qt::Key_Period, "."},
    HotkeyKeyInfo{48, 0xff09, Qt::Key_Tab, "Tab"},
    HotkeyKeyInfo{49, 0x0020, Qt::Key_Space, "Space"},
    HotkeyKeyInfo{50, 0x0060, Qt::Key_QuoteLeft, "`"},
    HotkeyKeyInfo{51, 0xff08, Qt::Key_Backspace, "Backspace"},
    HotkeyKeyInfo{96, 0xffc2, Qt::Key_F5, "F5"},
    HotkeyKeyInfo{97, 0xffc3, Qt::Key_F6, "F6"},
    HotkeyKeyInfo{98, 0xffc4, Qt::Key_F7, "F7"},
    HotkeyKeyInfo{99, 0xffc0, Qt::Key_F3, "F3"},
    HotkeyKeyInfo{100, 0xffc5, Qt::Key_F8, "F8"},
    HotkeyKeyInfo{101, 0xffc6, Qt::Key_F9, "F9"},
    HotkeyKeyInfo{103, 0xffc8, Qt::Key_F11, "F11"},
    HotkeyKeyInfo{109, 0xffc7, Qt::Key_F10, "F10"},
    HotkeyKeyInfo{111, 0xffc9, Qt::Key_F12, "F12"},
    HotkeyKeyInfo{115, 0xff50, Qt::Key_Home, "Home"},
    HotkeyKeyInfo{116, 0xff55, Qt::Key_PageUp, "PgUp"},
    HotkeyKeyInfo{117, 0xffff, Qt::Key_Delete, "Del"},
    HotkeyKeyInfo{118, 0xffc1, Qt::Key_F4, "F4"},
    HotkeyKeyInfo{119, 0xff57, Qt::Key_End, "End"},
    HotkeyKeyInfo{120, 0xffbf, Qt::Key_F2, "F2"},
    HotkeyKeyInfo{121, 0xff56, Qt::Key_PageDown, "PgDown"},
    HotkeyKeyInfo{122, 0xffbe, Qt::Key_F1, "F1"},
    HotkeyKeyInfo{123, 0xff51, Qt::Key_Left, "Left"},
    HotkeyKeyInfo{124, 0xff53, Qt::Key_Right, "Right"},
    HotkeyKeyInfo{125, 0xff54, Qt::Key_Down, "Down"},
    HotkeyKeyInfo{126, 0xff52, Qt::Key_Up, "Up"},
};

}  // namespace

// Linear scan over about 70 rows, returning the first match. For example, 8 gives the row labelled
// "C", and 10, which has no row, gives none.
std::optional<HotkeyKeyInfo> hotkeyKeyByVirtualKey(int virtualKey)
{
    for (const auto &key : kKeys) {
        if (key.virtualKey == virtualKey)
            return key;
    }
    return std::nullopt;
}

// Each Qt key appears in one row only, so the first match is the only match. The table holds plain
// Qt keys, so a value combined with modifier bits matches no row.
std::optional<HotkeyKeyInfo> hotkeyKeyByQtKey(int qtKey)
{
    for (const auto &key : kKeys) {
        if (key.qtKey == qtKey)
            return key;
    }
    return std::nullopt;
}

// Modifiers always come first, in the order Ctrl, Alt, Shift, Super, whatever order they were set
// in. The Option and Command flags are shown as Alt and Super.
QString hotkeyText(const Hotkey &hotkey)
{
    QStringList parts;
    if (hotkey.modifiers & HotkeyModifier::Control)
        parts << QStringLiteral("Ctrl");
    if (hotkey.modifiers & HotkeyModifier::Option)
        parts << QStringLiteral("Alt");
    if (hotkey.modifiers & HotkeyModifier::Shift)
        parts << QStringLiteral("Shift");
    if (hotkey.modifiers & HotkeyModifier::Command)
        parts << QStringLiteral("Super");
    // A code with no row is shown as the number in brackets. For example, key 8 with Control and
    // Command gives "Ctrl+Super+C", and key 10 with Shift gives "Shift+[10]".
    const auto key = hotkeyKeyByVirtualKey(hotkey.key);
    parts << (key ? QString::fromLatin1(key->label) : QStringLiteral("[%1]").arg(hotkey.key));
    return parts.join(QLatin1Char('+'));
}

}  // namespace tessaloom::platform
