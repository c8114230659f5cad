/*
 * Drives a HotkeyRecorder widget bound to one named hotkey of a GlobalHotkeys store and checks
 * what it shows, when it records and what it writes back. Before each test, init deletes the INI
 * settings file and builds a fresh GlobalHotkeys over it. It then registers a key-up handler for
 * kCapture and shows the recorder until its window is exposed. The tests expect that starting a
 * recording pauses the global grab and that each way of ending it resumes the grab, including
 * destroying the widget. cleanup asserts this after each test before tearing the store down.
 */
#include "platform/gui/hotkeys/GlobalHotkeys.h"
#include "platform/gui/hotkeys/HotkeyKeys.h"
#include "platform/gui/hotkeys/HotkeyRecorder.h"

#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace tessaloom::platform;

namespace {

// The one hotkey under test; its default, Control+Command+C, is what the recorder shows as
// "Ctrl+Super+C" until another hotkey is stored.
const HotkeyName kCapture{QStringLiteral("quickCapture"),
                          Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Command)};

}  // namespace

class TestHotkeyRecorder final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<GlobalHotkeys> m_hotkeys;
    std::unique_ptr<HotkeyRecorder> m_recorder;

    // The field and the clear button are found as the recorder's QPushButton and QToolButton
    // children; findChild returns the first match, so adding another button of either type could
    // change which one these helpers return.
    QPushButton *field() const { return m_recorder->findChild<QPushButton *>(); }
    QToolButton *clearButton() const { return m_recorder->findChild<QToolButton *>(); }

private Q_SLOTS:
    void init()
    {
        // The temporary directory lasts for the whole run, so the previous test's INI file is
        // removed here and each test starts from the default hotkey rather than one stored
        // earlier.
        QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
        m_hotkeys = std::make_unique<GlobalHotkeys>(
            std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
        // The handler does nothing; registering kCapture with the store is what matters here.
        m_hotkeys->addKeyUpHandler(kCapture, [] {});
        m_recorder = std::make_unique<HotkeyRecorder>(kCapture, *m_hotkeys);
        m_recorder->show();
        // Waiting for exposure lets mouse clicks and key events reach a visible widget, so the
        // isVisible checks on the clear button are meaningful.
        QVERIFY(QTest::qWaitForWindowExposed(m_recorder.get()));
    }
    void cleanup()
    {
        // The recorder is destroyed first so that, if it is still recording, it resumes the grab
        // on a store that still exists.
        m_recorder.reset();
        // Every test must leave the grab running; a recording that outlived its widget would fail
        // here.
        QVERIFY(!m_hotkeys->isPaused());
        m_hotkeys.reset();
    }

    void showsTheStoredHotkey()
    {
        QCOMPARE(m_recorder->displayedText(), QStringLiteral("Ctrl+Super+C"));
        QVERIFY(clearButton()->isVisible());
    }

    // A click on the field starts recording, pauses the store's grab, replaces the text with a
    // prompt and hides the clear button.
    void clicking_recordsAndPausesTheGrab()
    {
        QTest::mouseClick(field(), Qt::LeftButton);
        QVERIFY(m_recorder->isRecording());
        QVERIFY(m_hotkeys->isPaused());
        QCOMPARE(m_recorder->displayedText(), QStringLiteral("Type a hotkey…"));
        QVERIFY(!clearButton()->isVisible());
    }

    // Each row gives a Qt key, its modifiers and the Hotkey expected in the store, or an empty
    // optional when the combination must be rejected: Shift alone, no modifier, or F20, which the
    // key table cannot map. Where no HotkeyKey name is used, the expected key is given as a
    // number.
    void typedCombination_isStoredOnlyWhenUsable_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<std::optional<Hotkey>>("recorded");
        QTest::newRow("Ctrl+Shift+K") << int(Qt::Key_K) << (Qt::ControlModifier | Qt::ShiftModifier)
                                      << std::optional(Hotkey(40, HotkeyModifier::Control | HotkeyModifier::Shift));
        QTest::newRow("Alt+F5") << int(Qt::Key_F5) << Qt::KeyboardModifiers(Qt::AltModifier)
                                << std::optional(Hotkey(96, HotkeyModifier::Option));
        QTest::newRow("Super+Space") << int(Qt::Key_Space) << Qt::KeyboardModifiers(Qt::MetaModifier)
                                     << std::optional(Hotkey(49, HotkeyModifier::Command));
        // Typing the current combination again still ends the recording, and the stored value
        // stays equal to the default.
        QTest::newRow("the current one again")
            << int(Qt::Key_C) << (Qt::ControlModifier | Qt::MetaModifier) << std::optional(kCapture.defaultHotkey);
        QTest::newRow("Shift alone is not enough")
            << int(Qt::Key_K) << Qt::KeyboardModifiers(Qt::ShiftModifier) << std::optional<Hotkey>();
        QTest::newRow("no modifier") << int(Qt::Key_K) << Qt::KeyboardModifiers() << std::optional<Hotkey>();
        QTest::newRow("a key outside the table")
            << int(Qt::Key_F20) << Qt::KeyboardModifiers(Qt::ControlModifier) << std::optional<Hotkey>();
    }
    void typedCombination_isStoredOnlyWhenUsable()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(std::optional<Hotkey>, recorded);
        QSignalSpy changed(m_hotkeys.get(), &GlobalHotkeys::hotkeyChanged);
        // startRecording is called directly instead of by a click, so these rows test key handling
        // alone.
        m_recorder->startRecording();
        QTest::keyClick(m_recorder.get(), Qt::Key(key), modifiers);
        // An accepted combination stops recording, resumes the grab, and is reflected both in the
        // store and in the displayed text, which must equal hotkeyText of the expected hotkey.
        if (recorded) {
            QVERIFY(!m_recorder->isRecording());
            QVERIFY(!m_hotkeys->isPaused());
            QCOMPARE(m_hotkeys->storedHotkey(kCapture), recorded);
            QCOMPARE(m_recorder->displayedText(), hotkeyText(*recorded));
        } else {
            QVERIFY(m_recorder->isRecording());  // still listening for a usable combination
            // A rejected combination must not emit hotkeyChanged at all.
            QCOMPARE(changed.count(), 0);
        }
    }

    // Modifiers held without a key are shown followed by an ellipsis; each keyPress carries the
    // modifier state after that key goes down, so the Alt press already includes Control.
    void heldModifiers_showWhileRecording()
    {
        m_recorder->startRecording();
        QTest::keyPress(m_recorder.get(), Qt::Key_Control, Qt::ControlModifier);
        QTest::keyPress(m_recorder.get(), Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(m_recorder->displayedText(), QStringLiteral("Ctrl+Alt+…"));
    }

    // Four ways to end a recording without typing a usable combination: Escape, clicking the field
    // again, moving focus elsewhere, and hiding the widget.
    void cancelling_keepsTheStoredHotkey_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("second click") << "click";
        QTest::newRow("focus moves away") << "focus";
        QTest::newRow("hidden") << "hide";
    }
    void cancelling_keepsTheStoredHotkey()
    {
        QFETCH(QString, how);
        // A second focusable window gives focus somewhere to go in the focus row; it is shown in
        // every row so that all rows start alike.
        QWidget other;
        other.setFocusPolicy(Qt::StrongFocus);
        other.show();
        QSignalSpy changed(m_hotkeys.get(), &GlobalHotkeys::hotkeyChanged);
        m_recorder->startRecording();
        // Control is held first so each cancel happens mid-combination, while the recorder is
        // showing a partial modifier set.
        QTest::keyPress(m_recorder.get(), Qt::Key_Control, Qt::ControlModifier);
        if (how == QLatin1String("escape"))
            QTest::keyClick(m_recorder.get(), Qt::Key_Escape);
        else if (how == QLatin1String("click"))
            QTest::mouseClick(field(), Qt::LeftButton);
        else if (how == QLatin1String("focus")) {
            // Keyboard input is released from the recorder before focus moves; QTRY_VERIFY polls
            // because activation and focus changes arrive through the event loop.
            m_recorder->releaseKeyboard();
            other.activateWindow();
            other.setFocus();
            QTRY_VERIFY(!m_recorder->isRecording());
        } else
            m_recorder->hide();
        // Whatever the way out, recording has ended, the grab runs again, no change was emitted,
        // and both the store and the text are back at the default.
        QVERIFY(!m_recorder->isRecording());
        QVERIFY(!m_hotkeys->isPaused());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_hotkeys->storedHotkey(kCapture), kCapture.defaultHotkey);
        QCOMPARE(m_recorder->displayedText(), QStringLiteral("Ctrl+Super+C"));
    }

    void clearButton_clearsAndRecordingSetsAnew()
    {
        // Clearing stores no hotkey at all, shows the "Record Hotkey" prompt and hides the clear
        // button; recording afterwards stores the new combination and brings the button back.
        QTest::mouseClick(clearButton(), Qt::LeftButton);
        QCOMPARE(m_hotkeys->storedHotkey(kCapture), std::optional<Hotkey>());
        QCOMPARE(m_recorder->displayedText(), QStringLiteral("Record Hotkey"));
        QVERIFY(!clearButton()->isVisible());

        QTest::mouseClick(field(), Qt::LeftButton);
        QTest::keyClick(m_recorder.get(), Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(m_hotkeys->storedHotkey(kCapture),
                 std::optional(Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Option)));
        QVERIFY(clearButton()->isVisible());
    }

    void changesElsewhere_showAtOnce()
    {
        // A change made on the store, not through the recorder, must show in the recorder's text
        // right away, with no turn of the event loop.
        m_hotkeys->setHotkey(kCapture, Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Shift));
        QCOMPARE(m_recorder->displayedText(), QStringLiteral("Ctrl+Shift+C"));
    }

    void destroyedWhileRecording_resumesTheGrab()
    {
        // Destroying the recorder mid-recording must resume the grab by itself, because nothing
        // else ends this recording.
        m_recorder->startRecording();
        m_recorder.reset();
        QVERIFY(!m_hotkeys->isPaused());
    }
};

// QTEST_MAIN creates a full application object here because the recorder is a widget.
QTEST_MAIN(TestHotkeyRecorder)
#include "tst_hotkeyrecorder.moc"
