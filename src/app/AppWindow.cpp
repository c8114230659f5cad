/*
 * Installs, once per process, an accessibility factory that presents AppWindow widgets to screen
 * readers with the Window role.
 */
#include "app/AppWindow.h"

#include <QAccessibleWidget>

namespace tessaloom::app {

namespace {

QAccessibleInterface *accessibleWindow(const QString &className, QObject *object)
{
    if (object && object->isWidgetType() && className == QLatin1String(AppWindow::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

AppWindow::AppWindow(Qt::WindowFlags flags)
    : QWidget(nullptr, flags)
{
    // The function-local static runs the installation on the first window constructed and never
    // again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&accessibleWindow);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
}

}  // namespace tessaloom::app
