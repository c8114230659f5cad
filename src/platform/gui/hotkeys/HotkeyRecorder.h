#pragma once

#include "platform/gui/hotkeys/Hotkey.h"

#include <QWidget>

class QPushButton;
class QToolButton;

namespace tessaloom::platform {

class GlobalHotkeys;

// The settings control for one named hotkey: shows the stored combination, records a new one on
// click (it needs Control, Command or Option), clears it with its clear button; Escape, a second click
// or leaving the control cancels. The library's grabs are paused while it records, so the current
// combination can be typed too. Changes go straight to the library, which makes them live. Screen
// readers meet it as a button named by its owner (a buddy label or an accessible name) whose value and
// description are the combination shown.
class HotkeyRecorder final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HotkeyRecorder)
public:
    HotkeyRecorder(HotkeyName name, GlobalHotkeys &hotkeys, QWidget *parent = nullptr);
    ~HotkeyRecorder() override;

    bool isRecording() const { return m_recording; }
    void startRecording();
    void cancelRecording();

    // What the field shows now (for tests and accessibility).
    QString displayedText() const;

Q_SIGNALS:
    void recordingChanged(bool recording);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void stopRecording();
    void refresh();
    void showHeldModifiers(Qt::KeyboardModifiers modifiers);

    HotkeyName m_name;
    GlobalHotkeys &m_hotkeys;
    QPushButton *m_field = nullptr;
    QToolButton *m_clear = nullptr;
    bool m_recording = false;
};

}  // namespace tessaloom::platform
