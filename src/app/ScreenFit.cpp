/*
 * Keeps top-level windows inside their screen's usable area. keepOnScreen attaches a ScreenKeeper,
 * an event filter owned by the window. On show, on resize and on moves that change the frame, it
 * clamps the frame with keptInside and moves the window only if the position differs. It remembers
 * the last frame margins, so it can tell the window manager's framing apart from a drag by the
 * user.
 */
#include "app/ScreenFit.h"

#include <QEvent>
#include <QMargins>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tessaloom::app {

namespace {

QMargins frameMargins(const QWidget &window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    // Each margin is the gap between frame and client on that side. All four are zero until a
    // frame exists.
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

class ScreenKeeper final : public QObject {
public:
    // Parented to the window, so it is deleted with it.
    explicit ScreenKeeper(QWidget *window)
        : QObject(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Resize:
            keep(window);
            break;
        case QEvent::Move:
            // A move that changes the frame is the window manager framing the window; the user's
            // moves keep it.
            if (window->isVisible() && frameMargins(*window) != m_frame)
                keep(window);
            break;
        default:
            break;
        }
        // Returns false, so the window still handles every event itself.
        return false;
    }

private:
    void keep(QWidget *window)
    {
        if (!window->isVisible())
            return;
        // Recorded here, so a later Move counts as reframing only if the margins differ from
        // these.
        m_frame = frameMargins(*window);
        const QScreen *screen = window->screen();
        if (!screen)
            return;
        const QRect frame = window->frameGeometry();
        const QRect kept = keptInside(frame, screen->availableGeometry());
        // Moves only when clamping changed the position, which avoids a Move event that has no
        // effect.
        if (kept.topLeft() != frame.topLeft())
            window->move(kept.topLeft());
    }

    QMargins m_frame;
};

}  // namespace

QRect keptInside(const QRect &frame, const QRect &area)
{
    // An invalid area, such as a screen reporting no usable geometry, leaves the frame where it
    // is.
    if (!area.isValid())
        return frame;
    QRect kept = frame;
    // The max is applied last, so the left edge wins. Area 0..1919, frame at 1800 with width 300:
    // min(1800, 1620) = 1620. With width 2500: min(1800, -580) = -580, then max gives 0.
    kept.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width())));
    kept.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height())));
    return kept;
}

void keepOnScreen(QWidget *window)
{
    new ScreenKeeper(window);
}

}  // namespace tessaloom::app
