#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QWindow;

namespace tessaloom::views {

// An invisible widget placed behind a window's content. Each time it enters a window it makes that
// window movable by its background: a left-button press that no widget takes (plain areas and static
// texts) starts the window manager's move. Leaving a window undoes nothing. The window keeps its
// title: on X11 that is the window's name in task lists, window switchers and screen readers, and
// there is no naming a window without the window manager drawing the name in its title bar.
class WindowConfigurator final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WindowConfigurator)
public:
    // Starts the system move of a window; answers false when the platform cannot.
    using MoveStarter = std::function<bool(QWindow *)>;

    explicit WindowConfigurator(QWidget *parent = nullptr, MoveStarter startMove = {});

    // The window this configurator last configured.
    QWidget *configuredWindow() const { return m_window; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void configure();

    QPointer<QWidget> m_window;
    MoveStarter m_startMove;
};

}  // namespace tessaloom::views
