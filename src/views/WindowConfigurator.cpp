#include "views/WindowConfigurator.h"

#include "platform/gui/windowing/WindowFrame.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWindow>

namespace tessaloom::views {

WindowConfigurator::WindowConfigurator(QWidget *parent, MoveStarter startMove)
    : QWidget(parent)
    , m_startMove(std::move(startMove))
{
    if (!m_startMove)
        m_startMove = [](QWindow *window) { return window && window->startSystemMove(); };
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    configure();
}

bool WindowConfigurator::event(QEvent *event)
{
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        configure();
    return QWidget::event(event);
}

void WindowConfigurator::configure()
{
    if (!parentWidget())
        return;
    QWidget *window = this->window();
    if (window == m_window)
        return;
    m_window = window;
    // The title text goes; the accessible name keeps the window named for screen readers.
    if (window->accessibleName().isEmpty() && !window->windowTitle().isEmpty())
        window->setAccessibleName(window->windowTitle());
    window->setWindowTitle(QString());
    window->installEventFilter(this);
    if (window->testAttribute(Qt::WA_WState_Created))
        platform::hideTitleText(window->windowHandle());
}

bool WindowConfigurator::eventFilter(QObject *watched, QEvent *event)
{
    // Presses that no child took propagate up to the window itself: that is its background. Every
    // window configured so far keeps this, also after the configurator moved on.
    // The toolkit names an untitled native window after the application; the window manager is given
    // no title text instead, each time a native window is made for it and when it is shown.
    if ((event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) && watched->isWidgetType()) {
        auto *window = static_cast<QWidget *>(watched);
        if (window->isWindow() && window->windowTitle().isEmpty() && window->windowHandle())
            platform::hideTitleText(window->windowHandle());
    }
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto *window = static_cast<QWidget *>(watched);
        auto *press = static_cast<QMouseEvent *>(event);
        if (window->isWindow() && press->button() == Qt::LeftButton && window->windowHandle()
            && m_startMove(window->windowHandle())) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessaloom::views
