#include "views/WindowConfigurator.h"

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
    window->installEventFilter(this);
}

bool WindowConfigurator::eventFilter(QObject *watched, QEvent *event)
{
    // Presses that no child took propagate up to the window itself: that is its background. Every
    // window configured so far keeps this, also after the configurator moved on.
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
