#include "app/CapturePanelController.h"

#include "app/AppWindow.h"
#include "app/ScreenFit.h"
#include "app/SharedNames.h"
#include "platform/gui/windowing/AllDesktops.h"
#include "platform/gui/windowing/WindowFrame.h"
#include "views/WindowConfigurator.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace tessaloom::app {

// The panel window: a tool window that reports its content's fitting height after each layout pass.
class CapturePanel final : public AppWindow {
public:
    CapturePanel(std::function<void(int)> onContentHeight, std::function<void()> onMoved)
        // Titled and closable, nothing else: the toolkit tells the window manager so (Motif hints)
        // from these flags each time it maps the window. Its size is fixed (the controller sets it),
        // which is what keeps window managers from offering to resize or maximise it.
        : AppWindow(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                    | Qt::WindowCloseButtonHint)
        , m_onContentHeight(std::move(onContentHeight))
        , m_onMoved(std::move(onMoved))
    {
        // Closing only hides it: the panel is never released.
        setAttribute(Qt::WA_DeleteOnClose, false);
        setAttribute(Qt::WA_QuitOnClose, false);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The controller sizes the window; the layout must not.
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        new views::WindowConfigurator(this);
        // Growing with its content, it goes up as far as the screen's bottom edge asks.
        keepOnScreen(this);
    }

    void setContent(QWidget *content)
    {
        m_content = content;
        content->setFixedWidth(CapturePanelController::width);
        layout()->addWidget(content);
    }

    int fittingHeight() const
    {
        if (!m_content)
            return 0;
        if (m_content->layout())
            m_content->layout()->activate();
        return m_content->hasHeightForWidth() ? m_content->heightForWidth(CapturePanelController::width)
                                              : m_content->sizeHint().height();
    }

protected:
    bool event(QEvent *event) override
    {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest && m_onContentHeight)
            m_onContentHeight(fittingHeight());
        if (event->type() == QEvent::Move && m_onMoved)
            m_onMoved();
        return handled;
    }

private:
    QPointer<QWidget> m_content;
    std::function<void(int)> m_onContentHeight;
    std::function<void()> m_onMoved;
};

namespace {

using namespace std::chrono_literals;
// How long the first show waits for the window manager to tell its frame.
constexpr auto frameExtentsWait = 200ms;

// The frame as the toolkit knows it (nothing before the window was first mapped).
QMargins knownFrame(const QWidget &window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

QScreen *screenInUse()
{
    // The screen the user works on: where the pointer is, else the primary one.
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

}  // namespace

CapturePanelController::CapturePanelController(QObject *parent)
    : QObject(parent)
{}

CapturePanelController::~CapturePanelController()
{
    // A widget must not outlive the application object; at static destruction it is simply left.
    if (!QCoreApplication::instance())
        (void)m_panel.release();
}

CapturePanelController &CapturePanelController::shared()
{
    static CapturePanelController *const instance = [] {
        auto *made = new CapturePanelController;
        // Dropped with the application object, before the widgets' world goes away.
        qAddPostRoutine([] { delete shared().m_panel.release(); });
        return made;
    }();
    return *instance;
}

QWidget *CapturePanelController::panel() const
{
    return m_panel.get();
}

QPoint CapturePanelController::placement(const QRect &visible, const QSize &frame)
{
    const double x = visible.x() + visible.width() / 2.0 - 0.5 * frame.width();
    const double bottom = visible.y() + visible.height() / 2.0 - 0.1 * visible.height();
    return QPoint(int(std::lround(x)), int(std::lround(bottom - frame.height())));
}

void CapturePanelController::toggle()
{
    if (m_panel && m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    show();
}

void CapturePanelController::build()
{
    QPointer<CapturePanelController> self(this);
    m_panel = std::make_unique<CapturePanel>(
        [self](int height) {
            if (self)
                self->contentHeightChanged(height);
        },
        [self] {
            if (self)
                self->windowMoved();
        });
    // Its name in window lists and for screen readers; the window manager draws it in the title bar.
    m_panel->setWindowTitle(tr("Quick Capture"));
    auto dismiss = [self] {
        if (self)
            self->hide();
    };
    QWidget *content = m_contentFactory ? m_contentFactory(dismiss) : new QWidget;
    m_panel->setContent(content);
    m_panel->setFixedSize(width, fallbackHeight);
}

void CapturePanelController::show()
{
    if (!m_panel)
        build();

    const int fitting = m_panel->fittingHeight();
    m_measuredHeight = fitting;
    m_panel->setFixedSize(width, fitting > 1 ? fitting : fallbackHeight);

    // Place the frame, not the content. Before the first show the toolkit does not know the frame yet,
    // so the window manager is asked for it: the first show lands where later ones do.
    m_panel->winId();
    if (m_frameTold) {
        // Later shows do not wait on the window manager again: they reuse its answer, and a frame that
        // changed since (another window manager, say) is put right once the panel is on screen.
        m_frameUnconfirmed = true;
    } else {
        const std::optional<QMargins> told = platform::frameExtents(m_panel->windowHandle(), frameExtentsWait);
        m_assumedFrame = told.value_or(knownFrame(*m_panel));
        // A window manager too slow to tell: the frame is checked once it is on screen.
        m_frameTold = told.has_value();
        m_frameUnconfirmed = !told;
    }
    placeFrame(m_assumedFrame);

    m_panel->show();
    platform::showOnAllDesktops(m_panel->windowHandle());
    m_panel->raise();
    m_panel->activateWindow();

    // After this turn, when the content is on screen, the capture field takes the focus.
    QTimer::singleShot(0, &FocusNotifier::shared(), [] { FocusNotifier::shared().post(focusCapture); });
}

void CapturePanelController::placeFrame(const QMargins &frame)
{
    if (QScreen *screen = screenInUse()) {
        const QRect visible = screen->availableGeometry();
        const QSize size = m_panel->size().grownBy(frame);
        // On a low screen the place above the middle may not hold it all: it stays on the screen.
        const QPoint topLeft = keptInside(QRect(placement(visible, size), size), visible).topLeft();
        m_panel->setGeometry(QRect(topLeft + QPoint(frame.left(), frame.top()), m_panel->size()));
    }
}

void CapturePanelController::windowMoved()
{
    if (!m_frameUnconfirmed || !m_panel || !m_panel->isVisible())
        return;
    // Once mapped, the window manager's own account of the frame is there to read.
    const QMargins actual = platform::frameExtentsOnScreen(m_panel->windowHandle()).value_or(knownFrame(*m_panel));
    if (actual.isNull())
        return;
    m_frameUnconfirmed = false;
    m_frameTold = true;
    if (actual != m_assumedFrame) {
        m_assumedFrame = actual;
        placeFrame(actual);
    }
}

void CapturePanelController::hide()
{
    if (m_panel)
        m_panel->hide();
}

void CapturePanelController::contentHeightChanged(int height)
{
    if (height == m_measuredHeight)
        return;
    m_measuredHeight = height;
    resizeToContentHeight(height);
}

void CapturePanelController::resizeToContentHeight(double height)
{
    if (!m_panel || !m_panel->isVisible() || height <= 1)
        return;
    const int current = m_panel->height();
    if (std::abs(current - height) <= 0.5)
        return;
    // Resizing the client area keeps the window's top-left corner, so the top edge stays put.
    m_panel->setFixedSize(width, int(std::lround(height)));
}

}  // namespace tessaloom::app
