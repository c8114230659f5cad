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
        QTest::newRow("Qt's own options pass to the application")
            << QStringList{"-platform", "offscreen", "-reverse", "--style=Fusion"} << Action::Run << 0 << QString();
        QTest::newRow("--help") << QStringList{"--help"} << Action::PrintHelp << 0 << "Usage: tessaloom [options]";
        QTest::newRow("-h") << QStringList{"-h"} << Action::PrintHelp << 0 << "--version";
        QTest::newRow("--version") << QStringList{"--version"} << Action::PrintVersion << 0 << "Tessaloom 1.2.3\n";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << Action::Fail << 2
                                        << "tessaloom: Unknown option 'frobnicate'.";
        QTest::newRow("a word") << QStringList{"capture"} << Action::Fail << 2 << "Unexpected argument 'capture'.";
        QTest::newRow("value missing") << QStringList{"-platform"} << Action::Fail << 2 << "Usage: tessaloom";
    }
    void parse_decidesBeforeTheInterface()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(int, exitCode);
        QFETCH(QString, outputContains);
        arguments.prepend(QStringLiteral("/usr/bin/tessaloom"));
        const CommandLine parsed = CommandLine::parse(arguments);
        QCOMPARE(parsed.action, action);
        QCOMPARE(parsed.exitCode, exitCode);
        QVERIFY2(parsed.output.contains(outputContains), qPrintable(parsed.output));
        QCOMPARE(parsed.output.contains(QLatin1String("platformtheme")), false);
    }

    // The real program, with no display it could open and a running copy listening: an interface that
    // started would abort, and a running copy that was asked would see a connection.
    void program_answersAndExitsWithoutAnInterface_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stdoutContains");
        QTest::addColumn<QString>("stderrContains");
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "--version" << QString();
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "Tessaloom " TESSALOOM_VERSION "\n" << QString();
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QString() << "Usage: tessaloom";
    }
    void program_answersAndExitsWithoutAnInterface()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, stdoutContains);
        QFETCH(QString, stderrContains);

        QTemporaryDir runtime;
        QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        QLocalServer runningCopy;
        QVERIFY(runningCopy.listen(tessaloom::platform::instanceServerName(QStringLiteral(TESSALOOM_BUNDLE_ID))));
        qunsetenv("XDG_RUNTIME_DIR");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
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
        if (exitCode == 0)
            QVERIFY2(err.isEmpty(), qPrintable(err));
        else
            QVERIFY2(out.isEmpty(), qPrintable(out));
        QCoreApplication::processEvents();
        QVERIFY(!runningCopy.hasPendingConnections());
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
