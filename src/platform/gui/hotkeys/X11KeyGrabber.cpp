/*
 * Implements passive global key grabs over xcb. create builds a grabber only when an X connection
 * exists; the constructor collects every screen's root window, loads the key symbols and NumLock's
 * modifier, and installs a native event filter. grab turns a hotkey into keycodes and a modifier
 * mask and requests every root × keycode × lock variant, keeping the Grab only if none fails;
 * ungrab and the destructor release the same set. nativeEventFilter re-grabs everything after a
 * mapping change, consumes presses of grabbed combinations, and holds each release briefly so
 * settleRelease can drop auto-repeat before calling onReleased.
 */
#include "platform/gui/hotkeys/X11KeyGrabber.h"

#include "platform/gui/hotkeys/HotkeyKeys.h"
#include "platform/gui/windowing/X11.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace tessaloom::platform {
namespace {

// How long a release waits for an auto-repeat press with the same time stamp before it is
// reported.
constexpr std::chrono::milliseconds kRepeatWindow{30};

constexpr std::uint32_t kNumLockKeysym = 0xff7f;
// Indexed by row of the server's modifier map, in the core protocol's row order: Shift, Lock,
// Control, Mod1 to Mod5.
constexpr std::uint16_t kModifierMasks[] = {
    XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_CONTROL, XCB_MOD_MASK_1,
    XCB_MOD_MASK_2,     XCB_MOD_MASK_3,    XCB_MOD_MASK_4,       XCB_MOD_MASK_5,
};

// Only these four bits are produced; nativeEventFilter masks key states to the same four bits
// before comparing them.
std::uint16_t modifierMaskFor(HotkeyModifiers modifiers)
{
    std::uint16_t mask = 0;
    if (modifiers & HotkeyModifier::Control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & HotkeyModifier::Shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & HotkeyModifier::Option)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & HotkeyModifier::Command)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

}  // namespace

std::unique_ptr<X11KeyGrabber> X11KeyGrabber::create()
{
    xcb_connection_t *connection = x11::connection();
    if (!connection)
        return nullptr;
    return std::unique_ptr<X11KeyGrabber>(new X11KeyGrabber(connection));
}

X11KeyGrabber::X11KeyGrabber(xcb_connection_t *connection)
    : m_connection(connection)
{
    // Each screen has its own root, and each grab is made on all of them.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem; xcb_screen_next(&it))
        m_roots.append(it.data->root);
    reloadKeyboardMapping();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11KeyGrabber::~X11KeyGrabber()
{
    // When the application is already being torn down, its X connection is gone and the server
    // drops our grabs with it.
    if (connectionAlive()) {
        for (const Grab &grab : std::as_const(m_grabs))
            ungrabCodes(grab);
        xcb_flush(m_connection);
    }
    if (m_keySymbols)
        xcb_key_symbols_free(m_keySymbols);
}

bool X11KeyGrabber::connectionAlive()
{
    return x11::connection() != nullptr;
}

// The symbol table is rebuilt so later keycode lookups follow the current keyboard map.
void X11KeyGrabber::reloadKeyboardMapping()
{
    if (m_keySymbols)
        xcb_key_symbols_free(m_keySymbols);
    m_keySymbols = xcb_key_symbols_alloc(m_connection);

    // NumLock sits on whichever modifier the keyboard map puts it; Mod2 is only the usual place.
    m_numLockMask = XCB_MOD_MASK_2;
    // Each of the 8 rows holds keycodes_per_modifier entries, with 0 marking an empty slot. A row
    // holding any of NumLock's keycodes gives the mask; for example, a match in row index 4 gives
    // Mod2.
    xcb_keycode_t *numLockCodes = xcb_key_symbols_get_keycode(m_keySymbols, kNumLockKeysym);
    xcb_get_modifier_mapping_reply_t *reply =
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
    if (numLockCodes && reply) {
        const xcb_keycode_t *map = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = map[modifier * perModifier + i];
                for (const xcb_keycode_t *n = numLockCodes; code != 0 && *n != XCB_NO_SYMBOL; ++n) {
                    if (*n == code)
                        m_numLockMask = kModifierMasks[modifier];
                }
            }
        }
    }
    std::free(reply);
    std::free(numLockCodes);
}

// A keysym can sit on several keycodes, and each distinct one is grabbed. The list is empty when
// the key is outside the table or no symbols are loaded, which grab reports as UnknownKey.
QList<std::uint8_t> X11KeyGrabber::keycodesFor(const Hotkey &hotkey) const
{
    QList<std::uint8_t> codes;
    const auto key = hotkeyKeyByVirtualKey(hotkey.key);
    if (!key || !m_keySymbols)
        return codes;
    xcb_keycode_t *found = xcb_key_symbols_get_keycode(m_keySymbols, key->keysym);
    for (const xcb_keycode_t *code = found; code && *code != XCB_NO_SYMBOL; ++code) {
        if (!codes.contains(*code))
            codes.append(*code);
    }
    std::free(found);
    return codes;
}

QList<std::uint16_t> X11KeyGrabber::lockVariants() const
{
    return {0, XCB_MOD_MASK_LOCK, m_numLockMask, std::uint16_t(XCB_MOD_MASK_LOCK | m_numLockMask)};
}

// Existing grabs of this hotkey are released first, so grabbing it again leaves one entry.
// Requests are all sent before any is checked; for example, 2 roots, 1 keycode and 4 lock variants
// make 8 checked requests.
X11KeyGrabber::GrabResult X11KeyGrabber::grab(const Hotkey &hotkey)
{
    ungrab(hotkey);
    Grab grab{hotkey, modifierMaskFor(hotkey.modifiers), keycodesFor(hotkey)};
    if (grab.keycodes.isEmpty())
        return GrabResult::UnknownKey;

    QList<xcb_void_cookie_t> cookies;
    for (const std::uint32_t root : std::as_const(m_roots)) {
        for (const std::uint8_t code : std::as_const(grab.keycodes)) {
            for (const std::uint16_t lock : lockVariants()) {
                cookies.append(xcb_grab_key_checked(m_connection, 0, root, grab.modifierMask | lock, code,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            }
        }
    }
    // Any error on any request counts as the combination being taken.
    bool taken = false;
    for (const xcb_void_cookie_t cookie : std::as_const(cookies)) {
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
            taken = true;
            std::free(error);
        }
    }
    if (taken) {
        // Half a grab would work with some lock keys and not others; hold none of it.
        ungrabCodes(grab);
        xcb_flush(m_connection);
        return GrabResult::Taken;
    }
    m_grabs.append(grab);
    return GrabResult::Grabbed;
}

void X11KeyGrabber::ungrab(const Hotkey &hotkey)
{
    // The loop walks backwards so removeAt does not skip the next entry. A press of this hotkey in
    // progress is forgotten, so its release is not reported.
    for (qsizetype i = m_grabs.size() - 1; i >= 0; --i) {
        if (m_grabs[i].hotkey == hotkey) {
            ungrabCodes(m_grabs[i]);
            m_grabs.removeAt(i);
        }
    }
    if (m_pressed == hotkey) {
        m_pressedKeycode = 0;
        m_releasePending = false;
    }
    // Ungrab requests are unchecked and buffered; the flush sends them now.
    xcb_flush(m_connection);
}

void X11KeyGrabber::ungrabCodes(const Grab &grab)
{
    for (const std::uint32_t root : std::as_const(m_roots)) {
        for (const std::uint8_t code : grab.keycodes) {
            for (const std::uint16_t lock : lockVariants())
                xcb_ungrab_key(m_connection, code, root, grab.modifierMask | lock);
        }
    }
}

bool X11KeyGrabber::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    // The high bit marks events sent by another client; it is masked off so those are matched too.
    const std::uint8_t type = event->response_type & ~0x80;

    if (type == XCB_MAPPING_NOTIFY) {
        auto *mapping = reinterpret_cast<xcb_mapping_notify_event_t *>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER) {
            // The list is copied because ungrab edits m_grabs. Grabs are released under the old
            // keycodes, then requested again with the new map. Returning false lets Qt see the
            // notify as well.
            const QList<Grab> grabs = m_grabs;
            for (const Grab &grab : grabs)
                ungrab(grab.hotkey);
            reloadKeyboardMapping();
            for (const Grab &grab : grabs)
                this->grab(grab.hotkey);
        }
        return false;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;

    auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
    // Only events reported on a root window, which come from these passive grabs, are handled; key
    // events for the application's own windows pass through.
    if (!m_roots.contains(key->event))
        return false;
    // Lock keys and other modifiers are ignored, so Ctrl+C with NumLock on still matches a Ctrl+C
    // grab.
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

    if (type == XCB_KEY_PRESS) {
        if (m_releasePending && key->detail == m_pressedKeycode && key->time == m_releaseTime) {
            m_releasePending = false;  // the key is still held: auto-repeat, not a new press
            return true;
        }
        // A different press, or the same key with a new time stamp, reports the pending release at
        // once, before the new press is handled.
        if (m_releasePending)
            settleRelease(m_releaseTime);  // a new press: the one before it was let go for real
        // A matching press is consumed and remembered but not reported; only its release is.
        for (const Grab &grab : std::as_const(m_grabs)) {
            if (grab.keycodes.contains(key->detail) && (key->state & relevant) == grab.modifierMask) {
                m_pressedKeycode = key->detail;
                m_pressed = grab.hotkey;
                return true;
            }
        }
        return false;
    }

    // The release counts whatever modifiers are still held: people let go of them in any order.
    if (m_pressedKeycode == 0 || key->detail != m_pressedKeycode)
        return false;
    // The server sends an auto-repeat press together with its release, but on a busy machine the
    // press can be read a few event-loop turns later: the release waits a moment too short to notice.
    m_releasePending = true;
    m_releaseTime = key->time;
    // Tying the timer to m_context drops it with the grabber. The captured time lets settleRelease
    // ignore a timer whose release has since been replaced.
    QTimer::singleShot(kRepeatWindow, &m_context, [this, time = key->time] { settleRelease(time); });
    return true;
}

// Returns without reporting when auto-repeat cancelled the release, a newer release replaced it,
// or ungrab dropped the press. For example: a release at 1000 is pending, a repeat press at 1000
// clears it, a release at 1500 becomes pending, and the timer for 1000 then finds a different time
// and does nothing.
void X11KeyGrabber::settleRelease(std::uint32_t time)
{
    if (!m_releasePending || time != m_releaseTime || m_pressedKeycode == 0)
        return;
    m_releasePending = false;
    m_pressedKeycode = 0;
    if (onReleased)
        onReleased(m_pressed);
}

}  // namespace tessaloom::platform
