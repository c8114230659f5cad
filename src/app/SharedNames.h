#pragma once

#include "platform/gui/hotkeys/Hotkey.h"

#include <QObject>
#include <QString>

namespace tessaloom::app {

// The global capture hotkey: Control+Command+C unless the user recorded another.
const platform::HotkeyName &quickCapture();
// The hotkey's former default, Control+Option+C, replaced at launch when still stored.
const platform::Hotkey &legacyCaptureShortcut();

inline const QString focusCapture = QStringLiteral("tl.focusCapture");
inline const QString focusDeck = QStringLiteral("tl.focusDeck");

// The application-wide notification centre for the focus hand-offs between views.
// Posts carry only a name; observers filter on it. Main thread only.
class FocusNotifier final : public QObject {
    Q_OBJECT
public:
    static FocusNotifier &shared();
    void post(const QString &name) { Q_EMIT posted(name); }
Q_SIGNALS:
    void posted(const QString &name);
};

}  // namespace tessaloom::app
