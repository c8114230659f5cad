#pragma once

#include <QWidget>

namespace tessaloom::app {

// A top-level window of the application, named by its title. Screen readers meet it as a window
// (a frame on the desktop's accessibility bus), which they announce when it becomes active; a plain
// widget made into a window would be an anonymous filler.
class AppWindow : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppWindow)
public:
    explicit AppWindow(Qt::WindowFlags flags = Qt::Window);
};

}  // namespace tessaloom::app
