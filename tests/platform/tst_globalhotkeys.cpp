/*
 * Checks GlobalHotkeys where no X grab is possible: storing hotkeys in a QSettings INI file,
 * decoding and encoding them as text, naming them for display, and reporting registration. Each
 * test gets its instance from hotkeys(), which opens the same settings file anew. A second
 * instance therefore reads back what the first wrote, as after a restart. init() deletes that file
 * so every test starts with nothing stored. Values are kept under the GlobalHotkeys group, keyed
 * by identifier, as text such as 8:control,command: the key number, a colon, then the modifier
 * names.
 */
#include "platform/gui/hotkeys/GlobalHotkeys.h"
#include "platform/gui/hotkeys/HotkeyKeys.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaloom::platform;

namespace {

// The identifier is the settings key. The default, Control and Command on c, is stored as
// 8:control,command.
const HotkeyName kCapture{QStringLiteral("quickCapture"),
                          Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Command)};
// Same key as the default with other modifiers, so any switch between the two is a real change.
const Hotkey kOther(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Shift);

}  // namespace

class TestGlobalHotkeys final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString settingsPath() const { return m_dir.filePath(QStringLiteral("settings.ini")); }
    std::unique_ptr<QSettings> settings() const
    {
        return std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }
    std::unique_ptr<GlobalHotkeys> hotkeys() const { return std::make_unique<GlobalHotkeys>(settings()); }

private Q_SLOTS:
    void init() { QFile::remove(settingsPath()); }

    void storedHotkey_nothingStored_storesTheDefault()
    {
        // Reading a hotkey that was never set returns the default and also writes it into the
        // settings file.
        QCOMPARE(hotkeys()->storedHotkey(kCapture), kCapture.defaultHotkey);
        QCOMPARE(settings()->value(QStringLiteral("GlobalHotkeys/quickCapture")).toString(),
                 QStringLiteral("8:control,command"));
    }

    void setHotkey_survivesARestart_data()
    {
        QTest::addColumn<bool>("cleared");
        QTest::newRow("another combination") << false;
        QTest::newRow("cleared") << true;
    }
    void setHotkey_survivesARestart()
    {
        QFETCH(bool, cleared);
        // A cleared hotkey is stored too. nullopt must come back as nullopt after a restart, not
        // as the default.
        const std::optional<Hotkey> wanted = cleared ? std::nullopt : std::optional(kOther);
        // The temporary instance is destroyed at the end of this statement and its QSettings
        // writes the file before the restarted instance reads it.
        hotkeys()->setHotkey(kCapture, wanted);
        auto restarted = hotkeys();
        QCOMPARE(restarted->storedHotkey(kCapture), wanted);
        // Reading again does not bring the default back.
        QCOMPARE(restarted->storedHotkey(kCapture), wanted);
    }

    void resetToDefault_replacesClearedAndOtherHotkeys()
    {
        auto lib = hotkeys();
        const HotkeyName second{QStringLiteral("second"), kOther};
        lib->setHotkey(kCapture, std::nullopt);
        lib->setHotkey(second, Hotkey(HotkeyKey::c, HotkeyModifier::Option));
        // Each entry goes back to its own default, whether it was cleared or set to something
        // else. second's default is kOther.
        lib->resetToDefault({kCapture, second});
        QCOMPARE(lib->storedHotkey(kCapture), kCapture.defaultHotkey);
        QCOMPARE(lib->storedHotkey(second), kOther);
    }

    void setHotkey_signalsOnlyARealChange()
    {
        auto lib = hotkeys();
        QSignalSpy changed(lib.get(), &GlobalHotkeys::hotkeyChanged);
        lib->setHotkey(kCapture, kCapture.defaultHotkey);  // nothing stored yet: a change
        lib->setHotkey(kCapture, kCapture.defaultHotkey);
        lib->setHotkey(kCapture, kOther);
        lib->setHotkey(kCapture, std::nullopt);
        lib->setHotkey(kCapture, std::nullopt);
        // Five calls make three changes. Storing the default where nothing was stored is a change,
        // repeating it is not, kOther is, the first clear is, and the second clear is not.
        QCOMPARE(changed.count(), 3);
        QCOMPARE(changed.first().first().toString(), QStringLiteral("quickCapture"));
    }

    void storedHotkey_unreadableValue_fallsBackToTheDefault()
    {
        // Neither the key nor the modifier is readable. storedHotkey() logs a warning containing
        // "unreadable" and overwrites the value with the default.
        settings()->setValue(QStringLiteral("GlobalHotkeys/quickCapture"), QStringLiteral("eight:ctrl"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("unreadable")));
        QCOMPARE(hotkeys()->storedHotkey(kCapture), kCapture.defaultHotkey);
        QCOMPARE(settings()->value(QStringLiteral("GlobalHotkeys/quickCapture")).toString(),
                 QStringLiteral("8:control,command"));
    }

    void decodeHotkey_roundTrips_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<Hotkey>>("expected");
        QTest::newRow("control+command+c")
            << "8:control,command" << std::optional(Hotkey(8, HotkeyModifier::Control | HotkeyModifier::Command));
        QTest::newRow("all four") << "49:control,option,shift,command"
                                  << std::optional(Hotkey(49, HotkeyModifier::Control | HotkeyModifier::Option
                                                                  | HotkeyModifier::Shift | HotkeyModifier::Command));
        // An empty modifier list after the colon is valid and means no modifiers.
        QTest::newRow("no modifier") << "122:" << std::optional(Hotkey(122, {}));
        // Every part must parse. An unknown modifier, an empty or negative key, or a missing colon
        // each give nullopt.
        QTest::newRow("unknown modifier") << "8:hyper" << std::optional<Hotkey>();
        QTest::newRow("no key") << ":control" << std::optional<Hotkey>();
        QTest::newRow("negative key") << "-1:control" << std::optional<Hotkey>();
        QTest::newRow("no colon") << "8" << std::optional<Hotkey>();
    }
    void decodeHotkey_roundTrips()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<Hotkey>, expected);
        QCOMPARE(decodeHotkey(text), expected);
        if (expected)
            QCOMPARE(decodeHotkey(encodeHotkey(*expected)), expected);
    }

    void withoutX11_unavailableButStorageAndPausingWork()
    {
        auto lib = hotkeys();
        // Without X the library is unavailable, yet handlers can still be added. The test expects
        // none of them to run.
        QVERIFY(!lib->available());
        int runs = 0;
        lib->addKeyUpHandler(kCapture, [&runs] { ++runs; });
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Unavailable);
        lib->pause();
        lib->pause();
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Paused);
        lib->resume();
        // Two pauses need two resumes: after one resume it is still paused, so pause and resume
        // nest like a counter.
        QVERIFY(lib->isPaused());
        lib->resume();
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Unavailable);
        lib->setHotkey(kCapture, std::nullopt);
        // With its hotkey cleared the entry reports None rather than Unavailable.
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::None);
        QCOMPARE(runs, 0);
    }

    void hotkeyText_namesModifiersAndKey()
    {
        QCOMPARE(hotkeyText(kCapture.defaultHotkey), QStringLiteral("Ctrl+Super+C"));
        QCOMPARE(hotkeyText(Hotkey(49, HotkeyModifier::Option | HotkeyModifier::Shift)),
                 QStringLiteral("Alt+Shift+Space"));
        // A key number with no name is shown in brackets.
        QCOMPARE(hotkeyText(Hotkey(999, HotkeyModifier::Control)), QStringLiteral("Ctrl+[999]"));
    }
};

QTEST_MAIN(TestGlobalHotkeys)
#include "tst_globalhotkeys.moc"
