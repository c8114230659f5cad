#include "config/BundleIdentifier.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    tessaloom::platform::installSystemLogHandler();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaloom"));
    QApplication::setDesktopFileName(tessaloom::config::bundleIdentifier());

    QLabel window(QStringLiteral("Tessaloom"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(380, 200);
    window.show();
    return app.exec();
}
