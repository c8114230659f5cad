#pragma once

#include <QString>
#include <QStringList>

namespace tessaloom::app {

// What the command line asks for. Anything but Run is answered before the interface exists, so
// --help and --version work without a display and never reach a running copy.
struct CommandLine {
    enum class Action { Run, PrintHelp, PrintVersion, Fail };
    Action action = Action::Run;
    QString output;    // the text to print: help or version on stdout, usage on stderr for Fail
    int exitCode = 0;  // for anything but Run
    // Qt's -platform, -display and -platformpluginpath, for looking at the display before Qt opens it.
    QString platform;
    QString display;
    QString platformPluginPath;

    // Parses `arguments` (the first is the program). Qt's own window-system options are let through
    // for QApplication.
    static CommandLine parse(const QStringList &arguments);
};

}  // namespace tessaloom::app
