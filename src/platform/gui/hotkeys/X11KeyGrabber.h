#pragma once

#include "platform/gui/hotkeys/Hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

struct xcb_connection_t;
typedef struct _XCBKeySymbols xcb_key_symbols_t;

namespace tessaloom::platform {

// Passive key grabs on the X11 root windows, for hotkeys that work in every application.
// Each combination is grabbed four times (plain, CapsLock, NumLock, both) so that the lock keys
// don't get in the way. Key releases of a grabbed combination are reported through onReleased, once
// per physical press: a held key's auto-repeat arrives as release/press pairs sharing one time stamp,
// so a release is reported only after the events already read show no such press behind it.
// Main thread only.
class X11KeyGrabber final : public QAbstractNativeEventFilter {
    Q_DISABLE_COPY_MOVE(X11KeyGrabber)
public:
    enum class GrabResult {
        Grabbed,
        Taken,       // another X client holds the combination
        UnknownKey,  // the key has no code on this keyboard
    };

    // None when the application does not run on X11.
    static std::unique_ptr<X11KeyGrabber> create();
    ~X11KeyGrabber() override;

    GrabResult grab(const Hotkey &hotkey);
    void ungrab(const Hotkey &hotkey);

    std::function<void(const Hotkey &)> onReleased;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Grab {
        Hotkey hotkey;
        std::uint16_t modifierMask = 0;
        QList<std::uint8_t> keycodes;
    };

    explicit X11KeyGrabber(xcb_connection_t *connection);
    QList<std::uint8_t> keycodesFor(const Hotkey &hotkey) const;
    QList<std::uint16_t> lockVariants() const;
    void ungrabCodes(const Grab &grab);
    void reloadKeyboardMapping();
    static bool connectionAlive();
    void settleRelease(std::uint32_t time);

    xcb_connection_t *m_connection = nullptr;
    xcb_key_symbols_t *m_keySymbols = nullptr;
    QList<std::uint32_t> m_roots;
    std::uint16_t m_numLockMask = 0;
    QList<Grab> m_grabs;
    std::uint8_t m_pressedKeycode = 0;  // a grabbed combination is down, waiting for its release
    Hotkey m_pressed;
    std::uint32_t m_releaseTime = 0;  // a release waits to see whether auto-repeat presses again
    bool m_releasePending = false;
    QObject m_context;  // drops pending checks with the grabber
};

}  // namespace tessaloom::platform
