#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>

class QWidget;

namespace tessaloom::app {

class CapturePanel;

// The floating capture panel that the global hotkey toggles: one tool window, built on the first show
// and kept (hidden, never closed) for the life of the process, so its content keeps its state. It
// floats above other windows on every virtual desktop and stays up when another application is in
// front. Main thread only.
class CapturePanelController final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CapturePanelController)
public:
    static constexpr int width = 420;
    static constexpr int fallbackHeight = 240;

    // Builds the panel's content. `dismiss` hides the panel; it holds the controller weakly.
    using ContentFactory = std::function<QWidget *(std::function<void()> dismiss)>;

    explicit CapturePanelController(QObject *parent = nullptr);
    ~CapturePanelController() override;

    // The application's panel.
    static CapturePanelController &shared();

    // What the panel shows; set before the first show.
    void setContentFactory(ContentFactory factory) { m_contentFactory = std::move(factory); }

    // Hides the panel when it is visible, else shows it.
    void toggle();
    // Builds the panel on first use, sizes it to its content, places it, brings it to the front with
    // keyboard focus and, one main-loop turn later, posts the focus request for the capture field.
    void show();
    // Hides the panel; it keeps its content.
    void hide();
    // Follows the content's height, keeping the top edge where it is. Ignored while hidden.
    void resizeToContentHeight(double height);

    // The panel, or none before the first show.
    QWidget *panel() const;

    // Where a panel of `frame` size goes on a screen whose usable area is `visible`: centred across,
    // its bottom edge a tenth of the visible height above the visible area's middle.
    static QPoint placement(const QRect &visible, const QSize &frame);

private:
    void build();
    void contentHeightChanged(int height);
    void placeFrame(const QMargins &frame);
    void windowMoved();

    ContentFactory m_contentFactory;
    std::unique_ptr<CapturePanel> m_panel;
    int m_measuredHeight = -1;
    QMargins m_assumedFrame;          // the frame the panel was placed for
    bool m_frameUnconfirmed = false;  // to be checked against the window manager once on screen
    bool m_frameTold = false;         // the window manager has told the frame once
};

}  // namespace tessaloom::app
