#pragma once

#include "platform/gui/hotkeys/Hotkey.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace tessaloom::platform {

class X11KeyGrabber;

// Named, persisted, system-wide hotkeys. Each name keeps the user's hotkey in the settings under
// "GlobalHotkeys/<identifier>"; the name's default is stored when nothing is stored yet, and a hotkey
// the user cleared stays cleared. A name with a key-up handler is grabbed on X11 and follows its
// stored value. Without X11 the hotkeys are unavailable: nothing is grabbed, storage still works.
// Main thread only.
class GlobalHotkeys final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GlobalHotkeys)
public:
    enum class Registration {
        None,         // no handler, or no hotkey stored
        Active,       // grabbed; its release runs the handlers
        Taken,        // another program holds the combination
        Unavailable,  // no X11, or the key has no code on this keyboard
        Paused,       // a recorder is recording
    };

    explicit GlobalHotkeys(std::unique_ptr<QSettings> settings, QObject *parent = nullptr);
    ~GlobalHotkeys() override;

    // The application's instance, storing in the user's settings; made on first use.
    static GlobalHotkeys &shared();

    bool available() const { return m_grabber != nullptr; }

    // The stored hotkey, none when the user cleared it; stores the default when nothing is stored.
    std::optional<Hotkey> storedHotkey(const HotkeyName &name);
    // Stores each name's default and makes it live at once.
    void resetToDefault(const QList<HotkeyName> &names);
    // Stores the hotkey (none clears it) and makes it live at once.
    void setHotkey(const HotkeyName &name, std::optional<Hotkey> hotkey);
    // The action runs on every release of whatever hotkey is stored under the name.
    void addKeyUpHandler(const HotkeyName &name, std::function<void()> action);

    // While a recorder records, nothing is grabbed, so the combination reaches the recorder.
    // Pauses nest.
    void pause();
    void resume();
    bool isPaused() const { return m_pauseDepth > 0; }

    Registration registration(const QString &identifier) const;

Q_SIGNALS:
    void hotkeyChanged(const QString &identifier);

private:
    struct Entry {
        HotkeyName name;
        QList<std::function<void()>> handlers;
        std::optional<Hotkey> grabbed;
        Registration registration = Registration::None;
    };

    void store(const QString &identifier, const std::optional<Hotkey> &hotkey);
    void updateGrab(Entry &entry);
    void releaseGrab(Entry &entry);
    void onReleased(const Hotkey &hotkey);

    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<X11KeyGrabber> m_grabber;
    QHash<QString, Entry> m_entries;
    int m_pauseDepth = 0;
};

// How a hotkey is written in the settings: "<key code>:<modifier,...>", e.g. "8:control,command".
QString encodeHotkey(const Hotkey &hotkey);
std::optional<Hotkey> decodeHotkey(const QString &text);

}  // namespace tessaloom::platform
