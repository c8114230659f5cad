#include "app/AboutBox.h"
#include "app/CommandLine.h"
#include "app/LiveParts.h"
#include "app/StartUp.h"
#include "app/TessaloomApp.h"
#include "config/BundleIdentifier.h"
#include "platform/gui/windowing/DisplayProbe.h"
#include "platform/log/SystemLog.h"
#include "platform/process/TerminationSignal.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

using namespace tessaloom;

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("Tessaloom"));
    QApplication::setApplicationVersion(QStringLiteral(TESSALOOM_VERSION));

    // Answered before the interface or a running copy is touched.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const auto commandLine = app::CommandLine::parse(arguments);
    if (commandLine.action != app::CommandLine::Action::Run) {
        std::FILE *stream = commandLine.action == app::CommandLine::Action::Fail ? stderr : stdout;
        std::fputs(commandLine.output.toLocal8Bit().constData(), stream);
        return commandLine.exitCode;
    }
    // Without a display Qt aborts with a core dump; a login without a graphical session gets one line.
    platform::DisplayProbe display(
        platform::DisplaySettings::current(commandLine.platform, commandLine.display, commandLine.platformPluginPath));
    if (const auto &problem = display.problem()) {
        std::fputs((*problem + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return 1;
    }

    platform::installSystemLogHandler();
    QApplication application(argc, argv);
    display.release();
    QApplication::setDesktopFileName(config::bundleIdentifier());
    QApplication::setWindowIcon(app::applicationIcon());
    platform::quitOnTerminationSignal();

    // Every way out of start-up that does not run the application ends with status 0.
    const auto lock = QCoro::waitFor(app::startUp(app::liveStartUpEnvironment()));
    if (!lock)
        return 0;

    app::TessaloomApp tessaloom(app::liveParts());
    QTimer::singleShot(0, &tessaloom, &app::TessaloomApp::finishLaunching);
    application.exec();
    tessaloom.finishQuitting();
    return 0;
}
