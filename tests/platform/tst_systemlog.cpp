/*
 * Checks that the system log handler keeps following Qt's logging rules and message pattern by
 * running this binary again as a child process. Given --log-child, main takes the child path: it
 * installs the handler before any application object exists, then logs one debug, one info and one
 * warning line in a probe category. The parent removes the logging variables, forces logging to
 * stderr, adds each row's settings and compares the child's stderr lines with the expected list.
 */
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <cstring>

namespace {

Q_LOGGING_CATEGORY(lcProbe, TESSALOOM_BUNDLE_ID ".Probe")

// The child: installs the handler as the application does, then logs one line of each level.
int logAsTheApplicationDoes(int argc, char *argv[])
{
    tessaloom::platform::installSystemLogHandler();
    QCoreApplication application(argc, argv);
    qCDebug(lcProbe) << "routine";
    qCInfo(lcProbe) << "notice";
    qCWarning(lcProbe) << "trouble";
    return 0;
}

}  // namespace

class TestSystemLog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void levels_followTheDefaultAndTheEnvironment_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QStringList>("expected");
        const QString category = QStringLiteral(TESSALOOM_BUNDLE_ID ".Probe: ");
        // Without rules only the warning appears, prefixed by its category and a colon.
        QTest::newRow("default: warnings and up") << QStringList{} << QStringList{category + "trouble"};
        QTest::newRow("rules turn debug on")
            << QStringList{"QT_LOGGING_RULES=*.debug=true"} << QStringList{category + "routine", category + "trouble"};
        // Turning on info for the probe category alone adds "notice" but not the debug line.
        QTest::newRow("rules for one category")
            << QStringList{"QT_LOGGING_RULES=" TESSALOOM_BUNDLE_ID ".Probe.info=true"}
            << QStringList{category + "notice", category + "trouble"};
        // The pattern replaces the default format, and only the warning passes the default level.
        QTest::newRow("message pattern") << QStringList{"QT_MESSAGE_PATTERN=[%{type}] %{category} | %{message}"}
                                         << QStringList{
                                                QStringLiteral("[warning] " TESSALOOM_BUNDLE_ID ".Probe | trouble")};
    }
    void levels_followTheDefaultAndTheEnvironment()
    {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, expected);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));  // not the journal
        for (const QString &setting : std::as_const(environment))
            env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--log-child")});
        // A hanging child fails the row after 20 seconds instead of blocking the run.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(child.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines, expected);
    }
};

int main(int argc, char *argv[])
{
    // Checked before any Qt object exists, so the child path can install its handler first and
    // build its own application.
    if (argc > 1 && std::strcmp(argv[1], "--log-child") == 0)
        return logAsTheApplicationDoes(argc, argv);
    QCoreApplication application(argc, argv);
    TestSystemLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_systemlog.moc"
