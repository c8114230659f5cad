/*
 * Checks the settings form against a scripted login-item service and a hotkey store backed by an
 * INI file in a temporary directory. `init` rebuilds the `Desktop`, the hotkeys and the
 * `LoginItem` before every test, so each test starts with no saved settings and an unregistered
 * login item. `ScriptedService` reads and writes the test's `Desktop` by reference, so a test can
 * change what the desktop reports and then count the register and unregister calls a click caused.
 * Each test builds its own view through `makeView`, which shows it and waits for it to be exposed.
 */
#include "app/LoginItem.h"
#include "platform/gui/hotkeys/GlobalHotkeys.h"
#include "platform/gui/hotkeys/HotkeyRecorder.h"
#include "views/SettingsView.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using tessaloom::app::LoginItem;
using tessaloom::views::SettingsView;
using namespace tessaloom::platform;
using tessaloom::support::Done;
using tessaloom::support::Expected;

namespace {

// The desktop's side of the login item, as a test sets it; a registration ends in `afterRegister`.
struct Desktop {
    // What `status()` reports; a test may change it between showings or refreshes to mimic a
    // change made outside the app.
    LoginItemStatus status = LoginItemStatus::NotRegistered;
    // The status `registerItem` switches to; `RequiresApproval` here leaves the login item waiting
    // on the desktop, so the switch must stay off.
    LoginItemStatus afterRegister = LoginItemStatus::Enabled;
    // Counters let a test check how many calls one click made, e.g. 1 register and 0 unregisters
    // for off → on.
    int registers = 0;
    int unregisters = 0;
};

// It holds the `Desktop` by reference, so the `Desktop` must outlive it; `m_desktop` is declared
// before `m_loginItem`, so it is destroyed after the service that refers to it.
class ScriptedService final : public LoginItemService {
public:
    explicit ScriptedService(Desktop &desktop)
        : m_desktop(desktop)
    {}
    LoginItemStatus status() const override { return m_desktop.status; }
    // Registration always succeeds here; the result is decided only by `afterRegister`, which lets
    // one click end either enabled or waiting for approval.
    Expected<Done, QString> registerItem() override
    {
        ++m_desktop.registers;
        m_desktop.status = m_desktop.afterRegister;
        return Done{};
    }
    // Unregistering always returns to `NotRegistered`, whatever `afterRegister` holds.
    Expected<Done, QString> unregisterItem() override
    {
        ++m_desktop.unregisters;
        m_desktop.status = LoginItemStatus::NotRegistered;
        return Done{};
    }

private:
    // A reference, so a test's writes to `m_desktop.status` reach the service without rebuilding
    // the `LoginItem`.
    Desktop &m_desktop;
};

}  // namespace

class TestSettingsView final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    Desktop m_desktop;
    std::unique_ptr<GlobalHotkeys> m_hotkeys;
    std::unique_ptr<LoginItem> m_loginItem;

    // Returns null when the window is never exposed, so callers `QVERIFY(view)` and fail the test
    // instead of using a half-shown widget.
    std::unique_ptr<SettingsView> makeView()
    {
        auto view = std::make_unique<SettingsView>(*m_loginItem, *m_hotkeys);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            return nullptr;
        return view;
    }
    // Collects the text of every label that would be visible inside `view`, in the order
    // `findChildren` returns them; hidden labels are left out, and the expected list in the form
    // test relies on that order.
    QStringList texts(const QWidget &view) const
    {
        QStringList result;
        for (const QLabel *label : view.findChildren<QLabel *>()) {
            if (label->isVisibleTo(&view))
                result << label->text();
        }
        return result;
    }

private Q_SLOTS:
    // The settings file is removed before the new `GlobalHotkeys` opens it, so no hotkey saved by
    // an earlier test is read back.
    void init()
    {
        m_desktop = Desktop();
        QFile::remove(m_dir.filePath(QStringLiteral("settings.ini")));
        m_hotkeys = std::make_unique<GlobalHotkeys>(
            std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
        m_loginItem = std::make_unique<LoginItem>(std::make_unique<ScriptedService>(m_desktop));
    }

    // With no saved hotkey the recorder shows Ctrl+Super+C, and with `NotRegistered` the switch is
    // off.
    void form_showsBothSectionsAt440Wide()
    {
        auto view = makeView();
        QVERIFY(view);
        QCOMPARE(view->width(), 440);
        QCOMPARE(texts(*view),
                 (QStringList{QStringLiteral("Capture"), QStringLiteral("Capture hotkey:"),
                              QStringLiteral("Press this from any app to summon the capture panel."),
                              QStringLiteral("Startup"), QStringLiteral("Open Tessaloom at login"),
                              QStringLiteral("Keeps the capture hotkey available without reopening the app.")}));
        QCOMPARE(view->hotkeyRecorder()->displayedText(), QStringLiteral("Ctrl+Super+C"));
        QVERIFY(!view->openAtLoginSwitch()->isChecked());
    }

    // Between `hide` and `show` nothing calls `refresh`, so the switch can only turn on if showing
    // the view asks the login item again.
    void showing_readsTheLoginItemAnew()
    {
        auto view = makeView();
        QVERIFY(view);
        QVERIFY(!view->openAtLoginSwitch()->isChecked());
        view->hide();
        m_desktop.status = LoginItemStatus::Enabled;  // changed in the desktop's settings meanwhile
        view->show();
        QVERIFY(view->openAtLoginSwitch()->isChecked());
        QVERIFY(!view->approvalHint()->isVisible());
    }

    // Rows: off → on registers once; on → off unregisters, ending in `NotRegistered`; when
    // registering leaves `RequiresApproval` the switch stays off and the hint appears; starting at
    // `RequiresApproval` shows the switch off, so a click registers again and still waits.
    void switch_showsWhatTheDesktopReportsAfterAClick_data()
    {
        QTest::addColumn<LoginItemStatus>("before");
        QTest::addColumn<LoginItemStatus>("afterRegister");
        QTest::addColumn<int>("registers");
        QTest::addColumn<int>("unregisters");
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("hint");
        QTest::newRow("off → on") << LoginItemStatus::NotRegistered << LoginItemStatus::Enabled << 1 << 0 << true
                                  << false;
        QTest::newRow("on → off") << LoginItemStatus::Enabled << LoginItemStatus::Enabled << 0 << 1 << false << false;
        QTest::newRow("on, but approval still needed")
            << LoginItemStatus::NotRegistered << LoginItemStatus::RequiresApproval << 1 << 0 << false << true;
        QTest::newRow("waiting for approval, clicked again")
            << LoginItemStatus::RequiresApproval << LoginItemStatus::RequiresApproval << 1 << 0 << false << true;
    }
    void switch_showsWhatTheDesktopReportsAfterAClick()
    {
        QFETCH(LoginItemStatus, before);
        QFETCH(LoginItemStatus, afterRegister);
        m_desktop.status = before;
        m_desktop.afterRegister = afterRegister;
        auto view = makeView();
        QVERIFY(view);
        // Kept to check that the form grows, or at least does not shrink, when the approval hint
        // appears.
        const int heightBefore = view->height();
        QTest::mouseClick(view->openAtLoginSwitch(), Qt::LeftButton);
        QTEST(m_desktop.registers, "registers");
        QTEST(m_desktop.unregisters, "unregisters");
        QTEST(view->openAtLoginSwitch()->isChecked(), "on");
        QTEST(view->approvalHint()->isVisible(), "hint");
        // The hint's text is checked only in the rows where it shows.
        if (view->approvalHint()->isVisible()) {
            QCOMPARE(view->approvalHint()->text(),
                     QStringLiteral("Switched off in your desktop's startup applications. Turn the switch on to open "
                                    "Tessaloom at login."));
            QVERIFY(view->height() >= heightBefore);  // the hint takes room of its own
        }
    }

    // A screen reader hears the recorder as the labelled control it is, its combination as its value.
    void hotkeyRecorder_isNamedByItsLabel_andValuedByItsCombination()
    {
        auto view = makeView();
        QVERIFY(view);
        // The recorder is exposed as a button; its name drops the colon of its label, while its
        // value and description carry the combination.
        QAccessibleInterface *recorder = QAccessible::queryAccessibleInterface(view->hotkeyRecorder());
        QVERIFY(recorder);
        QCOMPARE(recorder->role(), QAccessible::Button);
        QCOMPARE(recorder->text(QAccessible::Name), QStringLiteral("Capture hotkey"));
        QCOMPARE(recorder->text(QAccessible::Value), QStringLiteral("Ctrl+Super+C"));
        QCOMPARE(recorder->text(QAccessible::Description), QStringLiteral("Ctrl+Super+C"));
        // Exactly one label relation, pointing at the visible label, so the name does not come
        // from the widget alone.
        const auto labels = recorder->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->text(QAccessible::Name), QStringLiteral("Capture hotkey:"));

        // Pressing it from the assistive technology records; the value says so.
        QVERIFY(recorder->actionInterface());
        // Each press action toggles recording: the first shows the prompt as its value, the second
        // stops recording again.
        recorder->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(view->hotkeyRecorder()->isRecording());
        QCOMPARE(recorder->text(QAccessible::Value), QStringLiteral("Type a hotkey…"));
        QCOMPARE(recorder->text(QAccessible::Name), QStringLiteral("Capture hotkey"));
        recorder->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(!view->hotkeyRecorder()->isRecording());
    }

    // Keypad Enter is sent with `KeypadModifier` as a real keypad produces it, so a switch that
    // accepts only the main Return key fails this row.
    void switch_isPressedFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Space") << int(Qt::Key_Space) << Qt::KeyboardModifiers();
        QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers();
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier);
    }
    void switch_isPressedFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        auto view = makeView();
        QVERIFY(view);
        // Key events go to the focused widget, so the switch takes focus as if reached by Tab
        // before the key is sent.
        view->openAtLoginSwitch()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(view->openAtLoginSwitch(), Qt::Key(key), modifiers);
        // The desktop starts at `NotRegistered`, so one keypress must register exactly once and
        // turn the switch on.
        QCOMPARE(m_desktop.registers, 1);
        QVERIFY(view->openAtLoginSwitch()->isChecked());
    }

    // Here the status changes through `refresh` with no click; the view must follow it, growing
    // for the hint and returning to exactly its earlier height when the hint goes.
    void approvalHint_growsAndShrinksTheForm()
    {
        auto view = makeView();
        QVERIFY(view);
        const int without = view->height();
        m_desktop.status = LoginItemStatus::RequiresApproval;
        m_loginItem->refresh();
        QVERIFY(view->approvalHint()->isVisible());
        QVERIFY(view->height() > without);
        m_desktop.status = LoginItemStatus::NotRegistered;
        m_loginItem->refresh();
        QCOMPARE(view->height(), without);
    }
};

QTEST_MAIN(TestSettingsView)
#include "tst_settingsview.moc"
