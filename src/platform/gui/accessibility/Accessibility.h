#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tessaloom::platform {

// Spoken announcements for screen readers.
//
// Qt 6.4 has no announcement event and its AT-SPI bridge drops QAccessible::Alert, but it does
// forward description changes. An announcement therefore becomes the accessible description of the
// element the user is on (the focus widget, else the active window) together with a change event;
// screen readers speak description changes of the focused object. The element gets its own
// description back when focus leaves it or the next announcement goes elsewhere.
class Accessibility final {
public:
    // Announces one text, with no priority or other attributes. Main thread only.
    static void announce(const QString &text);

    // Sees every announced text before it reaches the desktop; tests install one to observe what the
    // views announce. An empty function removes it.
    using Recorder = std::function<void(const QString &text)>;
    static void setRecorder(Recorder recorder);

    Accessibility() = delete;
};

// Collects the announced texts for as long as it lives.
class AnnouncementRecorder final {
public:
    AnnouncementRecorder()
    {
        Accessibility::setRecorder([this](const QString &text) { m_texts.append(text); });
    }
    ~AnnouncementRecorder() { Accessibility::setRecorder({}); }
    AnnouncementRecorder(const AnnouncementRecorder &) = delete;
    AnnouncementRecorder &operator=(const AnnouncementRecorder &) = delete;

    const QStringList &texts() const { return m_texts; }
    void clear() { m_texts.clear(); }

private:
    QStringList m_texts;
};

}  // namespace tessaloom::platform
