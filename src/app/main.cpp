#include "app/LiveParts.h"
#include "app/StartUp.h"
#include "app/TessaloomApp.h"
#include "config/BundleIdentifier.h"
#include "platform/log/SystemLog.h"
#include "platform/process/TerminationSignal.h"

#include <QApplication>
#include <QTimer>

using namespace tessaloom;

int main(int argc, char *argv[])
{
    platform::installSystemLogHandler();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaloom"));
    QApplication::setApplicationVersion(QStringLiteral(TESSALOOM_VERSION));
    QApplication::setDesktopFileName(config::bundleIdentifier());
    platform::quitOnTerminationSignal();

    // Every way out of start-up that does not run the application ends with status 0.
    const auto lock = QCoro::waitFor(app::startUp(app::liveStartUpEnvironment()));
    if (!lock)
        return 0;

    app::TessaloomApp tessaloom(app::liveParts());
    QTimer::singleShot(0, &tessaloom, &app::TessaloomApp::finishLaunching);
    application.exec();
    return 0;
}
