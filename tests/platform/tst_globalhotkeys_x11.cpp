// Real grabs on an X server of the test's own, driven by xdotool.
#include "PrivateXServer.h"

#include "platform/gui/hotkeys/GlobalHotkeys.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

using namespace tessaloom::platform;

namespace {

// Control and Command on c, which the library shows as Ctrl+Super+C and xdotool presses as
// ctrl+super+c.
const HotkeyName kCapture{QStringLiteral("quickCapture"),
                          Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Command)};

// Succeeds only when xdotool starts, exits normally with code 0, and does so within 10 seconds.
// Otherwise the calling QVERIFY fails.
bool xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Runs keydown and keyup separately so the server sees a full press and release. The keyup is
// skipped if the keydown failed.
bool pressAndRelease(const QString &combination)
{
    return xdotool({QStringLiteral("keydown"), combination}) && xdotool({QStringLiteral("keyup"), combination});
}

// Another X client that holds a grab on the root window.
class OtherClient final {
public:
    // Opens its own connection to the display named by DISPLAY, separate from the application's
    // connection.
    OtherClient()
        : m_connection(xcb_connect(nullptr, nullptr))
    {}
    ~OtherClient() { xcb_disconnect(m_connection); }
    // Grabs the first keycode mapped to keysym on the root window with the given modifier mask and
    // reports whether the server accepted it. The server refuses a grab another client already
    // holds, which is how a taken combination is set up.
    bool grab(std::uint32_t keysym, std::uint16_t modifiers)
    {
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // The checked request plus xcb_request_check waits for the server's answer, so the result
        // is known before returning.
        xcb_generic_error_t *error =
            xcb_request_check(m_connection, xcb_grab_key_checked(m_connection, 0, root, modifiers, codes[0],
                                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool ok = error == nullptr;
        std::free(error);
        std::free(codes);
        xcb_key_symbols_free(symbols);
        return ok;
    }
    void ungrabAll()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // Drops every grab this connection holds on the root window, whatever the key or
        // modifiers.
        std::free(xcb_request_check(m_connection,
                                    xcb_ungrab_key_checked(m_connection, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY)));
    }

private:
    xcb_connection_t *m_connection;
};

// Counts the key presses that reach the application on the root window (grabbed combinations),
// auto-repeated ones included. Installed last, it sees each event before the grabber does.
class RootKeyPresses final : public QAbstractNativeEventFilter {
public:
    // Registers on construction and unregisters on destruction, so the count covers only this
    // object's lifetime.
    RootKeyPresses() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~RootKeyPresses() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        // The top bit of response_type marks events sent by another client. Masking it off lets
        // those count as key presses too.
        if (eventType == "xcb_generic_event_t"
            && (static_cast<xcb_generic_event_t *>(message)->response_type & ~0x80) == XCB_KEY_PRESS)
            ++count;
        // Returning false passes every event on, so counting never keeps it from the grabber.
        return false;
    }
    int count = 0;
};

}  // namespace

class TestGlobalHotkeysX11 final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // init() deletes the settings file before every test, so each new instance starts from the
    // default combination.
    std::unique_ptr<GlobalHotkeys> hotkeys() const
    {
        return std::make_unique<GlobalHotkeys>(
            std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
    }

private Q_SLOTS:
    void init() { QFile::remove(m_dir.filePath(QStringLiteral("settings.ini"))); }

    void release_runsTheHandlerOnce_alsoWithLockKeys_data()
    {
        QTest::addColumn<QString>("lockKey");
        QTest::newRow("no lock key") << QString();
        QTest::newRow("NumLock on") << QStringLiteral("Num_Lock");
        QTest::newRow("CapsLock on") << QStringLiteral("Caps_Lock");
    }
    void release_runsTheHandlerOnce_alsoWithLockKeys()
    {
        QFETCH(QString, lockKey);
        auto lib = hotkeys();
        QVERIFY(lib->available());
        int runs = 0;
        lib->addKeyUpHandler(kCapture, [&runs] { ++runs; });
        // Adding a handler grabs the combination at once when X is available.
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Active);
        // Pressing a lock key turns it on, which adds its modifier bit to later key events. The
        // handler must still run.
        if (!lockKey.isEmpty())
            QVERIFY(xdotool({QStringLiteral("key"), lockKey}));
        // Toggle the lock back off even when a check fails, so later tests start without it.
        const auto unlock = qScopeGuard([&lockKey] {
            if (!lockKey.isEmpty())
                xdotool({QStringLiteral("key"), lockKey});
        });

        QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+super+c")}));
        QTest::qWait(100);
        QCOMPARE(runs, 0);  // a press alone does nothing
        QVERIFY(xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl+super+c")}));
        // QTRY_COMPARE keeps processing events until the release has been delivered or the timeout
        // passes.
        QTRY_COMPARE(runs, 1);
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        // A second full press and release runs the handler exactly once more.
        QTRY_COMPARE(runs, 2);
    }

    void heldHotkey_runsTheHandlerOnceOnRelease()
    {
        auto lib = hotkeys();
        int runs = 0;
        lib->addKeyUpHandler(kCapture, [&runs] { ++runs; });
        RootKeyPresses presses;
        QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+super+c")}));
        // Releases the keys if a check fails before the planned keyup below.
        const auto letGo = qScopeGuard([] { xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl+super+c")}); });
        // Held past the repeat delay: the server has repeated the key a few times.
        QTRY_VERIFY_WITH_TIMEOUT(presses.count >= 4, 10000);
        // Repeated presses while the keys are held never run the handler; only the release does.
        QCOMPARE(runs, 0);
        QVERIFY(xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl+super+c")}));
        QTRY_COMPARE(runs, 1);
        // The next press and release is one more run, so no repeat is left pending or counted late.
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QTRY_COMPARE(runs, 2);
    }

    void otherCombinations_doNotRunTheHandler()
    {
        auto lib = hotkeys();
        int runs = 0;
        lib->addKeyUpHandler(kCapture, [&runs] { ++runs; });
        // An extra modifier, a different modifier, or a different key each differ from the stored
        // combination, so none may run the handler.
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+alt+c")));
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+shift+c")));
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+v")));
        // Gives any wrongly delivered release time to arrive before counting.
        QTest::qWait(200);
        QCOMPARE(runs, 0);
    }

    void grab_followsTheStoredHotkey()
    {
        auto lib = hotkeys();
        int runs = 0;
        lib->addKeyUpHandler(kCapture, [&runs] { ++runs; });
        // Changing the stored hotkey moves the grab to Control and Option on c, which xdotool
        // presses as ctrl+alt+c.
        lib->setHotkey(kCapture, Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Option));

        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+alt+c")));
        QTRY_COMPARE(runs, 1);
        QTest::qWait(100);
        QCOMPARE(runs, 1);  // the old combination was released

        // Clearing drops the grab and sets the registration to None, so the former combination
        // then runs nothing.
        lib->setHotkey(kCapture, std::nullopt);
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::None);
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+alt+c")));
        QTest::qWait(200);
        QCOMPARE(runs, 1);
    }

    void pause_letsTheCombinationThrough()
    {
        auto lib = hotkeys();
        int runs = 0;
        lib->addKeyUpHandler(kCapture, [&runs] { ++runs; });
        lib->pause();
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Paused);
        {
            OtherClient other;  // while paused another client can take it: we hold nothing
            // Control with Mod4 on that keysym is grabbed by the other client. This succeeds only
            // because the paused library holds no grab.
            QVERIFY(other.grab(0x63, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));
            other.ungrabAll();
        }
        // Resuming grabs again, which works because the other client has ungrabbed and
        // disconnected.
        lib->resume();
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Active);
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QTRY_COMPARE(runs, 1);
    }

    void takenCombination_isReported()
    {
        OtherClient other;
        // The other client grabs before the library exists, so the library's own grab is refused.
        QVERIFY(other.grab(0x63, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));
        auto lib = hotkeys();
        // The warning names the identifier and the combination's text.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("quickCapture \\(Ctrl\\+Super\\+C\\) is taken by "
                                                               "another program")));
        lib->addKeyUpHandler(kCapture, [] {});
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Taken);

        // A free combination still works for the same library.
        lib->setHotkey(kCapture, Hotkey(HotkeyKey::c, HotkeyModifier::Control | HotkeyModifier::Option));
        QCOMPARE(lib->registration(kCapture.identifier), GlobalHotkeys::Registration::Active);
    }
};

TESSALOOM_PRIVATE_X_MAIN(TestGlobalHotkeysX11)
#include "tst_globalhotkeys_x11.moc"
