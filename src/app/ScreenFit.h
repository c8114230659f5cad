#pragma once

#include <QRect>

class QWidget;

namespace tessaloom::app {

// Where `frame` goes so that it lies inside `area`, moved as little as possible. A frame larger than
// the area keeps its top-left corner inside it, where the title bar and the window's start are.
QRect keptInside(const QRect &frame, const QRect &area);

// Keeps `window`'s frame inside the usable area of its screen (QScreen::availableGeometry): when it
// is shown, when it changes size (its content grew) and when the window manager has put its frame
// around it, which is known only then. Where the user moves it is left alone.
void keepOnScreen(QWidget *window);

}  // namespace tessaloom::app
