/*
 * Checks AutostartEntry, which keeps an XDG autostart .desktop file under a given config
 * directory, and LoginItem, which turns the status of a LoginItemService into isEnabled and
 * needsApproval and calls register or unregister on it. init gives every test a fresh temporary
 * config directory. A message handler installed once in initTestCase collects the LoginItem
 * category's lines into g_loginItemLog, so tests can count error lines, and passes other
 * categories to the previous handler. CountingEntry wraps a real AutostartEntry to count calls,
 * and StuckEntry models a removal that fails. The remaining tests cover the Exec quoting helpers
 * and the XDG_CONFIG_HOME lookup.
 */
#include "app/LoginItem.h"
#include "platform/loginitems/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using tessaloom::app::LoginItem;
using namespace tessaloom::platform;
using tessaloom::support::Done;
using tessaloom::support::Expected;

namespace {

// Also gives the entry's file name, kBundleId plus ".desktop" under autostart/, and the Icon value
// a registered entry is expected to carry.
const QString kBundleId = QStringLiteral("app.tessaloom.Test");

// Log lines of the login item's category, as they reach the system log.
QStringList g_loginItemLog;
QtMessageHandler g_previousHandler = nullptr;
// Only warnings are recorded as "error"; every other message type of the category is recorded as
// "other", so stray lines of any level still show up in the error-line counts.
void recordLoginItemLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category is compared as text because context.category is a plain C string that may be
    // null.
    if (context.category && QLatin1String(context.category) == QLatin1String(TESSALOOM_BUNDLE_ID ".LoginItem")) {
        g_loginItemLog << QStringLiteral("%1 %2").arg(
            type == QtWarningMsg ? QStringLiteral("error") : QStringLiteral("other"), message);
        return;
    }
    g_previousHandler(type, context, message);
}

// The real entry, counting what the login item asks of it.
class CountingEntry final : public LoginItemService {
public:
    // The counters live in the test's own stack frame, so they stay readable after LoginItem takes
    // ownership of this service.
    CountingEntry(AutostartEntry entry, int *registers, int *unregisters)
        : m_entry(std::move(entry))
        , m_registers(registers)
        , m_unregisters(unregisters)
    {}
    LoginItemStatus status() const override { return m_entry.status(); }
    Expected<Done, QString> registerItem() override
    {
        ++*m_registers;
        return m_entry.registerItem();
    }
    Expected<Done, QString> unregisterItem() override
    {
        ++*m_unregisters;
        return m_entry.unregisterItem();
    }

private:
    AutostartEntry m_entry;
    int *m_registers;
    int *m_unregisters;
};

// A service whose removal fails while it keeps reporting enabled.
class StuckEntry final : public LoginItemService {
public:
    // Reports Enabled whatever was called, so after the failed unregister the item must still read
    // as enabled.
    LoginItemStatus status() const override { return LoginItemStatus::Enabled; }
    Expected<Done, QString> registerItem() override { return Done{}; }
    Expected<Done, QString> unregisterItem() override
    {
        return tessaloom::support::unexpected(QStringLiteral("permission denied"));
    }
};

// "@EXE@" in an entry's text stands for this test's own executable, as an Exec line quotes it.
QByteArray withExecutable(QByteArray contents)
{
    // Each @EXE@ becomes the running test binary quoted by desktopExecArgument, so an entry's Exec
    // value matches this executable exactly as a registered entry would write it.
    return contents.replace("@EXE@", desktopExecArgument(QCoreApplication::applicationFilePath()).toUtf8());
}

void writeFile(const QString &path, const QByteArray &contents)
{
    // Missing parent folders are created first; if opening fails, QVERIFY returns only from this
    // helper, but the current test is still marked failed.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

}  // namespace

class TestLoginItem final : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    QString executable() const { return QCoreApplication::applicationFilePath(); }
    QString entryPath() const
    {
        // The entry lives at <config>/autostart/<bundle id>.desktop, relative to the config
        // directory handed to AutostartEntry.
        return m_config->filePath(QStringLiteral("autostart/") + kBundleId + QStringLiteral(".desktop"));
    }
    AutostartEntry entry(const QString &executablePath) const
    {
        // The third argument points AutostartEntry at the temporary directory instead of the
        // user's config home.
        return AutostartEntry(kBundleId, executablePath, m_config->path());
    }

private Q_SLOTS:
    // Installed once for the whole run; init clears the collected lines before each test.
    void initTestCase() { g_previousHandler = qInstallMessageHandler(recordLoginItemLog); }
    void init()
    {
        // A new directory for each test, so an entry written by one test is never seen by the
        // next.
        m_config = std::make_unique<QTemporaryDir>();
        g_loginItemLog.clear();
    }

    // An entry that starts this executable is Enabled, unless [Desktop Entry] sets Hidden=true or
    // X-GNOME-Autostart-enabled=false, which gives RequiresApproval. An entry for another program,
    // without Exec, or unreadable counts as NotRegistered. A missing executable gives NotFound
    // whatever the file says.
    void status_readsTheEntry_data()
    {
        QTest::addColumn<QByteArray>("contents");  // empty: no file
        QTest::addColumn<bool>("executableFound");
        QTest::addColumn<LoginItemStatus>("expected");
        QTest::newRow("no entry") << QByteArray() << true << LoginItemStatus::NotRegistered;
        QTest::newRow("enabled") << QByteArray("[Desktop Entry]\nType=Application\nExec=@EXE@\n") << true
                                 << LoginItemStatus::Enabled;
        QTest::newRow("explicitly enabled")
            << QByteArray("[Desktop Entry]\nExec=@EXE@\nHidden=false\nX-GNOME-Autostart-enabled=true\n") << true
            << LoginItemStatus::Enabled;
        QTest::newRow("hidden by the desktop")
            << QByteArray("[Desktop Entry]\nExec=@EXE@\nHidden=true\n") << true << LoginItemStatus::RequiresApproval;
        // A comment line and spaces around '=' must not stop the key from being read.
        QTest::newRow("switched off in GNOME")
            << QByteArray("# off\n[Desktop Entry]\nExec=@EXE@\nX-GNOME-Autostart-enabled = false\n") << true
            << LoginItemStatus::RequiresApproval;
        // Hidden=true in a later group does not count; only keys of the [Desktop Entry] group
        // decide the status.
        QTest::newRow("key of another group")
            << QByteArray("[Desktop Entry]\nExec=@EXE@\n[Desktop Action a]\nHidden=true\n") << true
            << LoginItemStatus::Enabled;
        QTest::newRow("another program") << QByteArray("[Desktop Entry]\nExec=/old/build/tessaloom\n") << true
                                         << LoginItemStatus::NotRegistered;
        QTest::newRow("another program, switched off")
            << QByteArray("[Desktop Entry]\nExec=/old/build/tessaloom\nHidden=true\n") << true
            << LoginItemStatus::NotRegistered;
        QTest::newRow("no Exec") << QByteArray("[Desktop Entry]\nType=Application\n") << true
                                 << LoginItemStatus::NotRegistered;
        QTest::newRow("not a desktop entry") << QByteArray("garbage\n") << true << LoginItemStatus::NotRegistered;
        QTest::newRow("executable missing, no entry") << QByteArray() << false << LoginItemStatus::NotFound;
        QTest::newRow("executable missing, entry")
            << QByteArray("[Desktop Entry]\nExec=x\n") << false << LoginItemStatus::NotFound;
    }
    void status_readsTheEntry()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, executableFound);
        QFETCH(LoginItemStatus, expected);
        if (!contents.isEmpty())
            writeFile(entryPath(), withExecutable(contents));
        // A path in the temporary directory that is never created stands for an executable that
        // does not exist.
        const auto autostart = entry(executableFound ? executable() : m_config->filePath(QStringLiteral("gone")));
        QCOMPARE(autostart.status(), expected);
    }

    // Columns: the entry present before, whether the executable exists and the requested state,
    // then the expected register and unregister counts, the resulting isEnabled, whether the file
    // remains and how many log lines appear. For example, "on, entry starts another program"
    // registers once and rewrites Exec, while the "off" row leaves that foreign entry untouched
    // without unregistering.
    void setEnabled_followsTheStatusTable_data()
    {
        QTest::addColumn<QByteArray>("existing");  // empty: no entry
        QTest::addColumn<bool>("executableFound");
        QTest::addColumn<bool>("enable");
        QTest::addColumn<int>("registers");
        QTest::addColumn<int>("unregisters");
        QTest::addColumn<bool>("isEnabled");
        QTest::addColumn<bool>("entryExists");
        QTest::addColumn<int>("errorLines");
        const QByteArray enabled("[Desktop Entry]\nType=Application\nExec=@EXE@\n");
        const QByteArray hidden("[Desktop Entry]\nType=Application\nExec=@EXE@\nHidden=true\n");
        const QByteArray elsewhere("[Desktop Entry]\nType=Application\nExec=/old/path\n");
        QTest::newRow("on, already enabled") << enabled << true << true << 0 << 0 << true << true << 0;
        QTest::newRow("on, entry starts another program") << elsewhere << true << true << 1 << 0 << true << true << 0;
        QTest::newRow("off, entry starts another program")
            << elsewhere << true << false << 0 << 0 << false << true << 0;
        QTest::newRow("on, not registered") << QByteArray() << true << true << 1 << 0 << true << true << 0;
        QTest::newRow("on, switched off by the desktop") << hidden << true << true << 1 << 0 << true << true << 0;
        // Registering for a missing executable logs one error, leaves the item off and writes no
        // file.
        QTest::newRow("on, not found") << QByteArray() << false << true << 1 << 0 << false << false << 1;
        QTest::newRow("off, not registered") << QByteArray() << true << false << 0 << 0 << false << false << 0;
        QTest::newRow("off, enabled") << enabled << true << false << 0 << 1 << false << false << 0;
        QTest::newRow("off, switched off by the desktop") << hidden << true << false << 0 << 1 << false << false << 0;
        // Switching off while the executable is missing still unregisters and removes the existing
        // entry.
        QTest::newRow("off, not found") << enabled << false << false << 0 << 1 << false << false << 0;
    }
    void setEnabled_followsTheStatusTable()
    {
        QFETCH(QByteArray, existing);
        QFETCH(bool, executableFound);
        QFETCH(bool, enable);
        if (!existing.isEmpty())
            writeFile(entryPath(), withExecutable(existing));
        int registers = 0;
        int unregisters = 0;
        const QString exe = executableFound ? executable() : m_config->filePath(QStringLiteral("gone"));
        LoginItem item(std::make_unique<CountingEntry>(entry(exe), &registers, &unregisters));
        // refresh reads the entry's current status, so setEnabled acts on the state each row sets
        // up.
        item.refresh();

        item.setEnabled(enable);
        QTEST(registers, "registers");
        QTEST(unregisters, "unregisters");
        QTEST(item.isEnabled(), "isEnabled");
        // No row leaves the item needing approval: enabling rewrites a hidden entry and disabling
        // removes it.
        QVERIFY(!item.needsApproval());
        QTEST(QFile::exists(entryPath()), "entryExists");
        QTEST(int(g_loginItemLog.size()), "errorLines");
        if (!g_loginItemLog.isEmpty())
            QVERIFY(g_loginItemLog.first().startsWith(QLatin1String("error login item register failed: ")));
        // When the file remains, either nothing was registered and it is byte for byte as written,
        // or it was rewritten with an Exec line for the executable given to the entry.
        if (QFile::exists(entryPath())) {
            QFile file(entryPath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray now = file.readAll();
            if (registers == 0)  // no action: the entry is left as it was
                QCOMPARE(now, withExecutable(existing));
            else
                QVERIFY2(now.contains("\nExec=" + desktopExecArgument(exe).toUtf8() + "\n"), now.constData());
        }
    }

    void setEnabled_whenTheFolderCannotBeWritten_logsOneErrorAndStaysOff()
    {
        // A plain file named autostart stands where the folder must be created, so registering
        // fails with a "could not create" error.
        writeFile(m_config->filePath(QStringLiteral("autostart")), "a file where the folder should be");
        LoginItem item(std::make_unique<AutostartEntry>(entry(executable())));
        QSignalSpy enabledChanged(&item, &LoginItem::isEnabledChanged);
        item.setEnabled(true);
        QCOMPARE(g_loginItemLog.size(), 1);
        QVERIFY2(g_loginItemLog.first().startsWith(QLatin1String("error login item register failed: could not create")),
                 qPrintable(g_loginItemLog.first()));
        QVERIFY(!item.isEnabled());
        // The state never changed, so isEnabledChanged is not emitted.
        QCOMPARE(enabledChanged.count(), 0);
    }

    void setEnabled_removalThatFails_logsUnregisterAndStaysOn()
    {
        // refresh reads Enabled from StuckEntry; the failed unregister must then log its reason as
        // one line and leave isEnabled true.
        LoginItem item(std::make_unique<StuckEntry>());
        item.refresh();
        item.setEnabled(false);
        QCOMPARE(g_loginItemLog, QStringList{QStringLiteral("error login item unregister failed: permission denied")});
        QVERIFY(item.isEnabled());
    }

    // refresh emits a signal only when a value really changes, which is why the repeated refresh
    // after the file edit adds no second approval signal.
    void refresh_notifiesOnlyChanges()
    {
        LoginItem item(std::make_unique<AutostartEntry>(entry(executable())));
        QSignalSpy enabledChanged(&item, &LoginItem::isEnabledChanged);
        QSignalSpy approvalChanged(&item, &LoginItem::needsApprovalChanged);
        item.refresh();  // not registered: both stay false
        QCOMPARE(enabledChanged.count() + approvalChanged.count(), 0);

        writeFile(
            entryPath(),
            withExecutable("[Desktop Entry]\nExec=@EXE@\nHidden=true\n"));  // changed behind the application's back
        item.refresh();
        item.refresh();
        QVERIFY(item.needsApproval());
        QVERIFY(!item.isEnabled());
        QCOMPARE(approvalChanged.count(), 1);
        QCOMPARE(enabledChanged.count(), 0);

        // Enabling a hidden entry registers it again, so isEnabled turns on and needsApproval
        // turns off, with one more signal of each kind.
        item.setEnabled(true);
        QVERIFY(item.isEnabled());
        QVERIFY(!item.needsApproval());
        QCOMPARE(enabledChanged.count(), 1);
        QCOMPARE(approvalChanged.count(), 2);
    }

    void registeredEntry_startsThisExecutable()
    {
        // A folder name with a space checks that Exec quotes the path; the file is a minimal
        // script made executable, so the entry's program exists.
        const QString exe = m_config->filePath(QStringLiteral("My Apps/tessaloom"));
        writeFile(exe, "#!/bin/sh\n");
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto autostart = entry(exe);
        QVERIFY(autostart.registerItem().hasValue());
        QFile file(entryPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\n")));
        QVERIFY(text.contains(QLatin1String("\nType=Application\n")));
        // Exec holds the path in double quotes, as desktopExecArgument writes a path without
        // reserved characters.
        QVERIFY2(text.contains(QStringLiteral("\nExec=\"%1\"\n").arg(exe)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nIcon=%1\n").arg(kBundleId)), qPrintable(text));
        QCOMPARE(autostart.status(), LoginItemStatus::Enabled);
        QCOMPARE(QDir(m_config->filePath(QStringLiteral("autostart"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{kBundleId + QStringLiteral(".desktop")});  // no temporary file left behind
    }

    // Expected values are C++ literals. Double quote, backtick and dollar get a backslash, and
    // every backslash is then doubled for the desktop-file value level, so /a"b is written in the
    // file as "/a\\"b". A percent sign is doubled, and a newline becomes backslash-n.
    void desktopExecArgument_quotesAndEscapes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "/usr/bin/tessaloom"
                               << "\"/usr/bin/tessaloom\"";
        QTest::newRow("space") << "/opt/My App/tessaloom"
                               << "\"/opt/My App/tessaloom\"";
        QTest::newRow("reserved characters") << "/a\"b`c$d"
                                             << "\"/a\\\\\"b\\\\`c\\\\$d\"";
        QTest::newRow("backslash") << "/a\\b"
                                   << "\"/a\\\\\\\\b\"";
        QTest::newRow("percent") << "/100%/app"
                                 << "\"/100%%/app\"";
        QTest::newRow("newline") << "/a\nb"
                                 << "\"/a\\nb\"";
    }
    void desktopExecArgument_quotesAndEscapes()
    {
        QFETCH(QString, path);
        QTEST(desktopExecArgument(path), "expected");
        // Reading the written value back must give the original path, so the two helpers undo each
        // other for every row.
        QCOMPARE(desktopExecProgram(desktopExecArgument(path)), path);
    }

    // desktopExecProgram returns the first argument of an Exec value: quotes keep spaces together
    // and \s becomes a space. Outside quotes that space splits the line, so
    // "/opt/My\sApp/tessaloom" yields only /opt/My.
    void desktopExecProgram_readsTheFirstArgument_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unquoted with arguments") << "/usr/bin/tessaloom --flag %U"
                                                 << "/usr/bin/tessaloom";
        QTest::newRow("quoted with arguments") << "\"/opt/My App/tessaloom\" --flag"
                                               << "/opt/My App/tessaloom";
        QTest::newRow("value escape inside quotes") << "\"/opt/My\\sApp/tessaloom\" %U"
                                                    << "/opt/My App/tessaloom";
        QTest::newRow("value escape splits an unquoted line") << "/opt/My\\sApp/tessaloom"
                                                              << "/opt/My";
        QTest::newRow("empty") << ""
                               << "";
    }
    void desktopExecProgram_readsTheFirstArgument()
    {
        QFETCH(QString, exec);
        QTEST(desktopExecProgram(exec), "expected");
    }

    // A relative XDG_CONFIG_HOME is ignored like an unset one, giving ~/.config.
    void userConfigHome_followsXdgConfigHome_data()
    {
        QTest::addColumn<QByteArray>("xdgConfigHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absolute") << QByteArray("/tmp/cfg") << QStringLiteral("/tmp/cfg");
        QTest::newRow("relative is ignored") << QByteArray("cfg") << QDir::homePath() + QStringLiteral("/.config");
        QTest::newRow("unset") << QByteArray() << QDir::homePath() + QStringLiteral("/.config");
    }
    void userConfigHome_followsXdgConfigHome()
    {
        QFETCH(QByteArray, xdgConfigHome);
        // Whether the variable was set is kept apart from its value, so an originally unset
        // variable is unset again rather than set to empty.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const bool hadValue = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        // An empty row value means unset, not an empty variable.
        if (xdgConfigHome.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", xdgConfigHome);
        const QString home = AutostartEntry::userConfigHome();
        // The environment is restored before QTEST, because a failing QTEST returns at once and
        // would leave the variable changed for later tests.
        if (hadValue)
            qputenv("XDG_CONFIG_HOME", saved);
        else
            qunsetenv("XDG_CONFIG_HOME");
        QTEST(home, "expected");
    }
};

// No widgets are needed, so only a core application object is created.
QTEST_GUILESS_MAIN(TestLoginItem)
#include "tst_loginitem.moc"
