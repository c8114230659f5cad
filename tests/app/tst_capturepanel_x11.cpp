// The capture hotkey on a real X server of the test's own: xdotool presses and releases the
// combination, the grab reaches the application delegate, and the panel comes and goes.
#include "PrivateXServer.h"

#include "app/AppDelegate.h"
#include "app/CapturePanelController.h"
#include "app/SharedNames.h"
#include "platform/gui/hotkeys/GlobalHotkeys.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>

using namespace tessaloom;

namespace {

// Runs xdotool synchronously for up to 10 seconds; the result is true only for a normal exit with
// code 0, so a missing program, a crash or a timeout fails the caller's QVERIFY.
bool xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool pressAndRelease(const QString &combination)
{
    // The press and the release are two separate runs; && skips the keyup when the keydown failed.
    return xdotool({QStringLiteral("keydown"), combination}) && xdotool({QStringLiteral("keyup"), combination});
}

// A 32-bit property of a window as the X server holds it.
QList<quint32> cardinalProperty(QWidget *window, const char *name)
{
    // Uses the application's own xcb connection, so the query goes to the same X server the
    // panel's windows live on.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11->connection();
    // The atom is interned with only_if_exists 0, so it is created if the server lacks it; an
    // unset property then reads back as an empty list, not an error.
    auto atomReply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(qstrlen(name)), name), nullptr);
    const xcb_atom_t atom = atomReply->atom;
    std::free(atomReply);
    auto reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xcb_window_t(window->winId()), atom, XCB_ATOM_ANY, 0, 16), nullptr);
    QList<quint32> values;
    // Only 32-bit format is decoded; a null reply, an absent property or another format gives an
    // empty list.
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
        // xcb_get_property_value_length is in bytes, so dividing by 4 gives the count of 32-bit
        // values.
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
            values << data[i];
    }
    std::free(reply);
    return values;
}

// A capture field that takes the focus when asked, as the real capture view does.
QWidget *captureContent(QLineEdit **field)
{
    // Each call creates a new field and stores it through field, so m_field always names the
    // latest build.
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    *field = new QLineEdit;
    layout->addWidget(*field);
    // The field is the connection's context object, so the lambda is disconnected when the field
    // is destroyed and never focuses a deleted widget.
    QObject::connect(&app::FocusNotifier::shared(), &app::FocusNotifier::posted, *field,
                     [field = *field](const QString &name) {
                         if (name == app::focusCapture)
                             field->setFocus();
                     });
    return content;
}

}  // namespace

class TestCapturePanelX11 final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<platform::GlobalHotkeys> m_hotkeys;
    std::unique_ptr<app::CapturePanelController> m_panel;
    // Holds a raw pointer to m_hotkeys through its Launch, so it must be destroyed before
    // m_hotkeys (see cleanupTestCase).
    std::unique_ptr<app::AppDelegate> m_delegate;
    QLineEdit *m_field = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        // Both GlobalHotkeys instances below use this file: the temporary writes the legacy
        // shortcut and is destroyed at the end of its statement, then the kept one reads it back.
        const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
        // A user who still has the former default stored.
        platform::GlobalHotkeys(std::make_unique<QSettings>(settings, QSettings::IniFormat))
            .setHotkey(app::quickCapture(), app::legacyCaptureShortcut());

        m_hotkeys =
            std::make_unique<platform::GlobalHotkeys>(std::make_unique<QSettings>(settings, QSettings::IniFormat));
        m_panel = std::make_unique<app::CapturePanelController>();
        // The dismiss action is ignored; this content only takes the focus when FocusNotifier
        // posts focusCapture.
        m_panel->setContentFactory([this](std::function<void()>) { return captureContent(&m_field); });
        app::AppDelegate::Launch launch;
        launch.hotkeys = m_hotkeys.get();
        launch.togglePanel = [this] { m_panel->toggle(); };
        m_delegate = std::make_unique<app::AppDelegate>(launch);
        // This launch migrates the stored legacy shortcut and grabs the new one; Active means the
        // grab on the private server succeeded.
        m_delegate->applicationDidFinishLaunching();
        QCOMPARE(m_hotkeys->registration(app::quickCapture().identifier),
                 platform::GlobalHotkeys::Registration::Active);
    }

    void hotkey_showsThePanelInFront_thenHidesIt()
    {
        // ctrl+super+c is the combination the launch registered; QTRY is needed because the toggle
        // reaches the panel only through the event loop.
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        // The panel is built on the first toggle, so the pointer is checked before its visibility.
        QTRY_VERIFY(m_panel->panel() && m_panel->panel()->isVisible());
        QWidget *panel = m_panel->panel();
        QTRY_VERIFY(panel->isActiveWindow());
        QTRY_VERIFY(m_field->hasFocus());
        QCOMPARE(panel->width(), 420);
        const QRect visible = panel->screen()->availableGeometry();
        // The frame lands where placement() puts a frame of its actual size within the screen's
        // available area.
        QCOMPARE(panel->frameGeometry().topLeft(),
                 app::CapturePanelController::placement(visible, panel->frameGeometry().size()));
        // Under EWMH, _NET_WM_DESKTOP 0xFFFFFFFF puts the window on all desktops.
        QCOMPARE(cardinalProperty(panel, "_NET_WM_DESKTOP"), QList<quint32>{0xFFFFFFFF});

        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QTRY_VERIFY(!panel->isVisible());
    }

    void formerDefault_wasReplacedAtLaunch()
    {
        // The former default must no longer be grabbed after migration; the 200 ms wait gives a
        // stray toggle time to arrive before the check.
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+alt+c")));
        QTest::qWait(200);
        QVERIFY(!m_panel->panel() || !m_panel->panel()->isVisible());
    }

    void hotkey_worksWithNumLockOn()
    {
        // Num Lock adds a modifier bit to every key event, so the grab must also match with that
        // bit set.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}));
        // The guard turns Num Lock off again even when a check fails and leaves the test early.
        const auto unlock = qScopeGuard([] { xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}); });
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QTRY_VERIFY(m_panel->panel()->isVisible());
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QTRY_VERIFY(!m_panel->panel()->isVisible());
    }

    void panel_staysUpWhenAnotherWindowIsActivated()
    {
        QVERIFY(pressAndRelease(QStringLiteral("ctrl+super+c")));
        QTRY_VERIFY(m_panel->panel()->isVisible());
        QWidget other;
        other.resize(300, 200);
        other.show();
        // Activating another window must not hide the panel, so the panel is checked after the
        // other window has become active and 100 ms have passed.
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QTest::qWait(100);
        QVERIFY(m_panel->panel()->isVisible());
        // Hides directly, so cleanup starts with the panel down.
        m_panel->hide();
    }

    void cleanupTestCase()
    {
        // The delegate goes first because its Launch holds raw pointers into the panel callback
        // and to m_hotkeys.
        m_delegate.reset();
        m_panel.reset();
        m_hotkeys.reset();
    }
};

TESSALOOM_PRIVATE_X_MAIN(TestCapturePanelX11)
#include "tst_capturepanel_x11.moc"
