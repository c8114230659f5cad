/*
 * Turns the program's arguments into a CommandLine with QCommandLineParser, which is given help
 * and version plus Qt's window-system options, hidden from help so the parser accepts them instead
 * of failing. A parse error or any positional argument yields Fail with exit code 2; otherwise
 * help wins over version, and anything else stays Action::Run. The platform, display and
 * plugin-path values are read out in every case.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace tessaloom::app {
namespace {

// QApplication's options that take a value, and those that do not; QApplication consumes them later.
const char *const kQtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",       "display",  "style", "stylesheet",
    "session",  "qwindowgeometry",    "qwindowicon",   "qwindowtitle", "geometry", "title", "name"};
const char *const kQtFlagOptions[] = {"reverse", "nograb", "dograb", "sync"};

}  // namespace

CommandLine CommandLine::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate(
        "CommandLine", "Captures a task from anywhere with a global hotkey and shows today's deck."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QCoreApplication::translate("CommandLine", "Shows this help and exits."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QCoreApplication::translate("CommandLine", "Shows the version and exits."));
    parser.addOption(help);
    parser.addOption(version);
    for (const char *name : kQtValueOptions) {
        // Each of these takes a value, so "-platform xcb" consumes xcb instead of leaving it as a
        // positional argument.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char *name : kQtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    // Qt's own options are spelled with one dash.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    // Named after the program as it was called: before the application object exists the parser
    // does not know that name.
    const QString program = arguments.isEmpty() ? QStringLiteral("tessaloom") : QFileInfo(arguments.first()).fileName();
    const auto helpText = [&] {
        QString text = parser.helpText();
        // Replaces everything before the first newline, the parser's usage line, with one naming
        // the program; a call as /usr/bin/tessaloom gives "Usage: tessaloom [options]".
        text.replace(0, text.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: %1 [options]").arg(program));
        return text;
    };

    CommandLine result;
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        // When stray arguments exist the message names the first, even if parsing also failed;
        // otherwise it is the parser's own error text.
        const QString error = parser.positionalArguments().isEmpty()
                                  ? parser.errorText()
                                  : QCoreApplication::translate("CommandLine", "Unexpected argument '%1'.")
                                        .arg(parser.positionalArguments().constFirst());
        result.action = Action::Fail;
        // The error line followed by the full help, all meant for stderr.
        result.output = program + QStringLiteral(": ") + error + QLatin1Char('\n') + helpText();
        result.exitCode = 2;
    } else if (parser.isSet(help)) {
        result.action = Action::PrintHelp;
        result.output = helpText();
    } else if (parser.isSet(version)) {
        result.action = Action::PrintVersion;
        result.output = QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                        + QLatin1Char('\n');
    }
    // Read even on Fail or help; parser.value answers an empty string for an option that was not
    // given.
    result.platform = parser.value(QStringLiteral("platform"));
    result.display = parser.value(QStringLiteral("display"));
    result.platformPluginPath = parser.value(QStringLiteral("platformpluginpath"));
    return result;
}

}  // namespace tessaloom::app
