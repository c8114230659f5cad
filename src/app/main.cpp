#include "app/StartUp.h"
#include "config/BundleIdentifier.h"
#include "platform/instance/RunningInstance.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QLabel>

using namespace tessaloom;

int main(int argc, char *argv[])
{
    platform::installSystemLogHandler();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaloom"));
    QApplication::setDesktopFileName(config::bundleIdentifier());

    const auto lock = QCoro::waitFor(app::startUp(app::liveStartUpEnvironment()));
    if (!lock)
        return 0;

    QLabel window(QStringLiteral("Tessaloom"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(380, 200);
    window.show();

    platform::InstanceServer instances(platform::instanceServerName(config::bundleIdentifier()));
    QObject::connect(&instances, &platform::InstanceServer::activationRequested, &window, [&window] {
        window.show();
        window.raise();
        window.activateWindow();
    });
    instances.listen();
    app.exec();
    return 0;
}
