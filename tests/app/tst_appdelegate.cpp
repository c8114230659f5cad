/*
 * Tests AppDelegate. Constructing it turns off quitting when the last window closes.
 * applicationDidFinishLaunching runs the capture, timezone and deck starters in that order, then
 * migrates and registers the quick capture hotkey. migrateQuickCaptureHotkey replaces only the
 * legacy shortcut and writes its result to the settings file. quickCaptureReleased runs
 * togglePanel later, from the event loop. Each case gets its own GlobalHotkeys over an INI file in
 * a fresh temporary directory, so no case sees another's stored hotkeys.
 */
#include "app/AppDelegate.h"
#include "app/SharedNames.h"
#include "platform/gui/hotkeys/GlobalHotkeys.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using tessaloom::app::AppDelegate;
using tessaloom::app::legacyCaptureShortcut;
using tessaloom::app::quickCapture;
using tessaloom::platform::GlobalHotkeys;
using tessaloom::platform::Hotkey;
using tessaloom::platform::HotkeyKey;
using tessaloom::platform::HotkeyModifier;

// QTest data columns need a registered metatype, so this lets rows carry std::optional<Hotkey>,
// including the empty value that stands for a cleared hotkey.
Q_DECLARE_METATYPE(std::optional<Hotkey>)

namespace {

// Two calls with the same dir read and write the same hotkeys.ini, which is how a test models a
// later launch; the caller must keep dir alive while the result is used.
std::unique_ptr<GlobalHotkeys> hotkeysIn(const QTemporaryDir &dir)
{
    return std::make_unique<GlobalHotkeys>(
        std::make_unique<QSettings>(dir.filePath(QStringLiteral("hotkeys.ini")), QSettings::IniFormat));
}

// The value the migration is expected to put in place of legacyCaptureShortcut().
const Hotkey controlCommandC(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Command);

}  // namespace

class TestAppDelegate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void construction_keepsTheAppRunningWithoutWindows()
    {
        // Set to true first, so the check below proves the constructor changed it rather than
        // finding it already false.
        QApplication::setQuitOnLastWindowClosed(true);
        // A default Launch with no starters, no hotkeys and no panel callback, so only
        // construction itself is exercised.
        AppDelegate delegate({});
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        QVERIFY(!AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    }

    void launch_startsServicesInOrder_thenMigratesAndRegistersTheHotkey()
    {
        QTemporaryDir dir;
        auto hotkeys = hotkeysIn(dir);
        // Stores the former default so the launch has something to migrate.
        hotkeys->setHotkey(quickCapture(), legacyCaptureShortcut());

        QStringList started;
        std::optional<Hotkey> storedWhileStarting;
        AppDelegate::Launch launch;
        launch.startCaptureService = [&] { started << QStringLiteral("capture"); };
        launch.startTimezoneReporter = [&] { started << QStringLiteral("timezone"); };
        launch.startDeckService = [&] {
            started << QStringLiteral("deck");
            // Records what is stored while the last service starts; it is still the legacy
            // shortcut there, which shows the migration waits until all three starters have run.
            storedWhileStarting = hotkeys->storedHotkey(quickCapture());
        };
        launch.hotkeys = hotkeys.get();
        AppDelegate delegate(launch);
        // Construction alone registers nothing; registration waits for
        // applicationDidFinishLaunching.
        QCOMPARE(hotkeys->registration(quickCapture().identifier), GlobalHotkeys::Registration::None);

        delegate.applicationDidFinishLaunching();
        QCOMPARE(started, (QStringList{QStringLiteral("capture"), QStringLiteral("timezone"), QStringLiteral("deck")}));
        QVERIFY(storedWhileStarting == legacyCaptureShortcut());  // the hotkey comes after the services
        QVERIFY(hotkeys->storedHotkey(quickCapture()) == controlCommandC);
        // Only "not None" is asserted: a registration was attempted, not that it became Active.
        QVERIFY(hotkeys->registration(quickCapture().identifier) != GlobalHotkeys::Registration::None);
    }

    // Each row gives whether to store anything, the stored value and what migration must leave.
    // Only the legacy shortcut and the never-stored case become Control+Command+C; an empty
    // optional (a cleared hotkey) stays cleared, so it must differ from nothing stored.
    void migration_replacesOnlyTheFormerDefault_data()
    {
        QTest::addColumn<bool>("storeFirst");
        QTest::addColumn<std::optional<Hotkey>>("stored");
        QTest::addColumn<std::optional<Hotkey>>("expected");
        QTest::newRow("Control+Option+C")
            << true << std::optional(legacyCaptureShortcut()) << std::optional(controlCommandC);
        const Hotkey controlShiftC(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Shift);
        QTest::newRow("Control+Shift+C") << true << std::optional(controlShiftC) << std::optional(controlShiftC);
        const Hotkey optionOnlyC(HotkeyKey::c, HotkeyModifier::Option);
        QTest::newRow("Option+C") << true << std::optional(optionOnlyC) << std::optional(optionOnlyC);
        QTest::newRow("cleared") << true << std::optional<Hotkey>() << std::optional<Hotkey>();
        QTest::newRow("nothing stored") << false << std::optional<Hotkey>() << std::optional(controlCommandC);
        QTest::newRow("already the default")
            << true << std::optional(controlCommandC) << std::optional(controlCommandC);
    }
    void migration_replacesOnlyTheFormerDefault()
    {
        QFETCH(bool, storeFirst);
        QFETCH(std::optional<Hotkey>, stored);
        QFETCH(std::optional<Hotkey>, expected);
        QTemporaryDir dir;
        {
            // The inner scope destroys this GlobalHotkeys and its QSettings before the next one
            // opens the same file, so the stored value is on disk when it is read again.
            auto hotkeys = hotkeysIn(dir);
            if (storeFirst)
                hotkeys->setHotkey(quickCapture(), stored);
        }
        // As at a later launch: a fresh library over the same settings.
        auto hotkeys = hotkeysIn(dir);
        tessaloom::app::migrateQuickCaptureHotkey(*hotkeys);
        QVERIFY(hotkeys->storedHotkey(quickCapture()) == expected);
        // A third instance reads the file afresh, proving the migrated value reached the settings
        // and was not only held in memory.
        auto again = hotkeysIn(dir);
        QVERIFY(again->storedHotkey(quickCapture()) == expected);
    }

    void hotkeyAction_togglesThePanelInALaterTurn()
    {
        int toggles = 0;
        AppDelegate::Launch launch;
        launch.togglePanel = [&] { ++toggles; };
        AppDelegate delegate(launch);
        // Each call queues one toggle instead of calling togglePanel at once, so two calls give no
        // toggles on return and two after the event loop runs.
        delegate.quickCaptureReleased();
        delegate.quickCaptureReleased();
        QCOMPARE(toggles, 0);
        // QTRY_COMPARE keeps running the event loop until the queued toggles arrive or its timeout
        // ends.
        QTRY_COMPARE(toggles, 2);
    }
};

QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
