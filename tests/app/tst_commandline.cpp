/*
 * Tests CommandLine::parse and the built program. parse decides, before any interface exists,
 * whether to run, print help, print the version or fail, together with the exit code and output
 * text. It keeps Qt's window-system options such as platform, display and plugin path. The program
 * runs with no usable display while a local server listens under the running-instance name,
 * checking exit codes and which stream it writes to. The same run also checks that the program
 * never contacts that server.
 */
#include "app/CommandLine.h"
#include "platform/instance/RunningInstance.h"

#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using tessaloom::app::CommandLine;
using Action = CommandLine::Action;

class TestCommandLine final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Help and version text use these values, which is why the row below expects "Tessaloom
        // 1.2.3".
        QCoreApplication::setApplicationName(QStringLiteral("Tessaloom"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
    }

    void parse_decidesBeforeTheInterface_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("outputContains");
        QTest::newRow("plain start") << QStringList{} << Action::Run << 0 << QString();
        // Qt's own options are not treated as unknown: the result is still Run with exit code 0.
        QTest::newRow("Qt's own options pass to the application")
            << QStringList{"-platform", "offscreen", "-reverse", "--style=Fusion"} << Action::Run << 0 << QString();
        QTest::newRow("--help") << QStringList{"--help"} << Action::PrintHelp << 0 << "Usage: tessaloom [options]";
        QTest::newRow("-h") << QStringList{"-h"} << Action::PrintHelp << 0 << "--version";
        QTest::newRow("--version") << QStringList{"--version"} << Action::PrintVersion << 0 << "Tessaloom 1.2.3\n";
        // Bad usage fails with exit code 2, and the message is prefixed with the program name.
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << Action::Fail << 2
                                        << "tessaloom: Unknown option 'frobnicate'.";
        QTest::newRow("a word") << QStringList{"capture"} << Action::Fail << 2 << "Unexpected argument 'capture'.";
        // An option that needs a value and has none also fails with exit code 2 and shows the
        // usage line.
        QTest::newRow("value missing") << QStringList{"-platform"} << Action::Fail << 2 << "Usage: tessaloom";
    }

    // The display Qt will be asked for is looked at first, so the window-system options are kept.
    void parse_keepsTheWindowSystemOptions()
    {
        const CommandLine parsed =
            CommandLine::parse({QStringLiteral("tessaloom"), QStringLiteral("-platform"), QStringLiteral("xcb"),
                                QStringLiteral("--display"), QStringLiteral(":3"),
                                QStringLiteral("-platformpluginpath"), QStringLiteral("/opt/qt/platforms")});
        QCOMPARE(parsed.action, Action::Run);
        QCOMPARE(parsed.platform, QStringLiteral("xcb"));
        QCOMPARE(parsed.display, QStringLiteral(":3"));
        QCOMPARE(parsed.platformPluginPath, QStringLiteral("/opt/qt/platforms"));
    }
    void parse_decidesBeforeTheInterface()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(int, exitCode);
        QFETCH(QString, outputContains);
        // parse takes the program path as its first element, as in main's argv, so it is prepended
        // to each row's arguments.
        arguments.prepend(QStringLiteral("/usr/bin/tessaloom"));
        const CommandLine parsed = CommandLine::parse(arguments);
        QCOMPARE(parsed.action, action);
        QCOMPARE(parsed.exitCode, exitCode);
        QVERIFY2(parsed.output.contains(outputContains), qPrintable(parsed.output));
        // This check holds for every row, the help text included.
        QCOMPARE(parsed.output.contains(QLatin1String("platformtheme")), false);
    }

    // The real program, with no display it could open and a running copy listening: an interface that
    // started would abort, and a running copy that was asked would see a connection. Without a
    // display it says so in one line and ends with status 1, as a login without a graphical session
    // starts it.
    void program_answersAndExitsWithoutAnInterface_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("display");  // empty: none set
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stdoutContains");
        QTest::addColumn<QString>("stderrContains");
        QTest::newRow("--help") << QStringList{"--help"} << QString() << 0 << "--version" << QString();
        // TESSALOOM_VERSION is a string literal joined to its neighbours at compile time, so the
        // expectation follows the built version.
        QTest::newRow("--version") << QStringList{"--version"} << QString() << 0 << "Tessaloom " TESSALOOM_VERSION "\n"
                                   << QString();
        QTest::newRow("unknown option") << QStringList{"--bogus"} << QString() << 2 << QString() << "Usage: tessaloom";
        QTest::newRow("no display") << QStringList{} << QString() << 1 << QString()
                                    << "Tessaloom needs a graphical session, but neither DISPLAY nor WAYLAND_DISPLAY "
                                       "is set.\n";
        QTest::newRow("a display that is not there")
            << QStringList{} << QStringLiteral(":64999") << 1 << QString()
            << "Tessaloom needs a graphical session, but the X display \":64999\" could not be opened.\n";
        QTest::newRow("Qt's -display option") << QStringList{"-display", ":64998"} << QString() << 1 << QString()
                                              << "the X display \":64998\" could not be opened.\n";
    }
    void program_answersAndExitsWithoutAnInterface()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, display);
        QFETCH(int, exitCode);
        QFETCH(QString, stdoutContains);
        QFETCH(QString, stderrContains);

        QTemporaryDir runtime;
        // Owner-only access (mode 0700) is what the XDG Base Directory spec requires of a runtime
        // directory.
        QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        QLocalServer runningCopy;
        // The server name is derived while XDG_RUNTIME_DIR points at this directory; the child
        // gets the same directory below, so it would find this listener if it tried to reach a
        // running copy.
        QVERIFY(runningCopy.listen(tessaloom::platform::instanceServerName(QStringLiteral(TESSALOOM_BUNDLE_ID))));
        qunsetenv("XDG_RUNTIME_DIR");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removes every variable that could name a display or choose a platform plugin, so only
        // the row's DISPLAY, if any, reaches the child.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(TESSALOOM_APP_PATH), arguments);
        QVERIFY(program.waitForFinished(30000));
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        QVERIFY2(out.contains(stdoutContains), qPrintable(out));
        QVERIFY2(err.contains(stderrContains), qPrintable(err));
        // Success writes only to stdout and failure only to stderr.
        if (exitCode == 0)
            QVERIFY2(err.isEmpty(), qPrintable(err));
        else
            QVERIFY2(out.isEmpty(), qPrintable(out));
        // One sentence, and nothing of Qt's own.
        if (exitCode == 1)
            QVERIFY2(err.count(QLatin1Char('\n')) == 1 && err.startsWith(QLatin1String("Tessaloom needs")),
                     qPrintable(err));
        // Lets the local server take in any pending connection before the check that none arrived.
        QCoreApplication::processEvents();
        QVERIFY(!runningCopy.hasPendingConnections());
    }
};

// No GUI application is created, since the parse and the child process need none.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
