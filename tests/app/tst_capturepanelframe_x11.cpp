// The capture panel's frame and place under a real window manager (openbox) on an X server of the
// test's own: the window's name, what the window manager is asked to draw and allows, and where the
// frame lands on each show.
#include "PrivateXServer.h"
#include "X11Windows.h"

#include "app/CapturePanelController.h"
#include "platform/gui/windowing/WindowFrame.h"
#include "views/WindowConfigurator.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>

using namespace tessaloom;
using namespace tessaloom::testing;

namespace {

QWidget *content()
{
    auto *widget = new QWidget;
    auto *layout = new QVBoxLayout(widget);
    auto *filler = new QWidget;
    filler->setFixedHeight(150);
    layout->addWidget(filler);
    return widget;
}

// The Motif hints' fields, in the order the property stores them.
enum MotifField { Flags, Functions, Decorations };
constexpr quint32 kFunctionMinimize = 1u << 3, kFunctionMaximize = 1u << 4, kFunctionClose = 1u << 5;
constexpr quint32 kDecorationTitle = 1u << 3, kDecorationMinimize = 1u << 5, kDecorationMaximize = 1u << 6;

}  // namespace

class TestCapturePanelFrameX11 final : public QObject {
    Q_OBJECT

    QProcess m_windowManager;

private Q_SLOTS:
    void initTestCase()
    {
        m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        QVERIFY2(m_windowManager.waitForStarted(10000), "openbox is needed (scripts/setup installs it)");
        // Up and managing: the work area is among the last things it publishes at start.
        QTRY_VERIFY_WITH_TIMEOUT(!windowProperty32(x11Root(), "_NET_SUPPORTING_WM_CHECK").isEmpty()
                                     && !windowProperty32(x11Root(), "_NET_WORKAREA").isEmpty(),
                                 20000);
    }

    void cleanupTestCase()
    {
        m_windowManager.terminate();
        m_windowManager.waitForFinished(10000);
    }

    // Titled and closable, nothing else, on every show (the toolkit writes the Motif hints anew each
    // time it maps the window): no resizing or maximising, and the title names it. Openbox itself
    // offers minimising, shading and the like on every window whatever the hints say.
    void panel_isNamed_titledAndClosableOnly()
    {
        app::CapturePanelController controller;
        controller.setContentFactory([](std::function<void()>) { return content(); });
        for (int show = 1; show <= 2; ++show) {
            controller.show();
            QWidget *panel = controller.panel();
            QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(panel), 20000);
            const auto id = xcb_window_t(panel->winId());
            QCOMPARE(windowProperty(id, "_NET_WM_NAME"), QByteArray("Quick Capture"));

            const QList<quint32> motif = windowProperty32(id, "_MOTIF_WM_HINTS");
            QCOMPARE(motif.size(), 5);
            QCOMPARE(motif[Functions] & (kFunctionMinimize | kFunctionMaximize | kFunctionClose), kFunctionClose);
            QCOMPARE(motif[Decorations] & (kDecorationTitle | kDecorationMinimize | kDecorationMaximize),
                     kDecorationTitle);

            QTRY_VERIFY_WITH_TIMEOUT(!windowProperty32(id, "_NET_WM_ALLOWED_ACTIONS").isEmpty(), 20000);
            const QList<quint32> allowed = windowProperty32(id, "_NET_WM_ALLOWED_ACTIONS");
            QVERIFY(allowed.contains(x11Atom("_NET_WM_ACTION_CLOSE")));
            QVERIFY(allowed.contains(x11Atom("_NET_WM_ACTION_MOVE")));
            for (const char *refused : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                        "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_FULLSCREEN"})
                QVERIFY2(!allowed.contains(x11Atom(refused)), refused);
            controller.hide();
            QTRY_VERIFY(!frameOnScreen(panel));
        }
    }

    // A window movable by its background keeps its name for the window manager.
    void configuredWindow_isNamed()
    {
        QWidget window;
        window.setWindowTitle(QStringLiteral("Tessaloom"));
        new views::WindowConfigurator(&window);
        window.resize(380, 200);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(&window), 20000);
        QCOMPARE(windowProperty(xcb_window_t(window.winId()), "_NET_WM_NAME"), QByteArray("Tessaloom"));
    }

    void everyShow_landsWhereThePlacementSays()
    {
        app::CapturePanelController controller;
        controller.setContentFactory([](std::function<void()>) { return content(); });
        for (int show = 1; show <= 3; ++show) {
            controller.show();
            QWidget *panel = controller.panel();
            QTRY_VERIFY2_WITH_TIMEOUT(frameOnScreen(panel), qPrintable(QStringLiteral("show %1: no frame").arg(show)),
                                      20000);
            const QRect visible = panel->screen()->availableGeometry();
            // Within a pixel: on a loaded machine openbox now and then settles the frame one pixel
            // off the requested place; a frame that was not known is off by its title bar.
            const auto offBy = [&] {
                const auto frame = frameOnScreen(panel);
                return frame ? (frame->topLeft() - app::CapturePanelController::placement(visible, frame->size()))
                                   .manhattanLength()
                             : -1;
            };
            QTRY_VERIFY2(offBy() >= 0 && offBy() <= 1,
                         qPrintable(QStringLiteral("show %1: %2 px off").arg(show).arg(offBy())));
            controller.hide();
            QTRY_VERIFY(!frameOnScreen(panel));
        }
    }

    // A window on its way to the screen may already be managed, with the window manager's record of
    // its frame in place and no other answer to come: a look that does not wait leaves it there.
    void frameLookWithoutWaiting_leavesTheWindowManagersRecord()
    {
        QWidget window;
        const auto id = xcb_window_t(window.winId());  // made, not mapped
        const quint32 recorded[4] = {3, 5, 21, 7};     // left, right, top, bottom
        xcb_change_property(x11Connection(), XCB_PROP_MODE_REPLACE, id, x11Atom("_NET_FRAME_EXTENTS"),
                            XCB_ATOM_CARDINAL, 32, 4, recorded);
        xcb_flush(x11Connection());

        QCOMPARE(platform::frameExtents(window.windowHandle(), std::chrono::milliseconds(0)), std::nullopt);
        QCOMPARE(windowProperty32(id, "_NET_FRAME_EXTENTS"), (QList<quint32>{3, 5, 21, 7}));
    }
};

TESSALOOM_PRIVATE_X_MAIN(TestCapturePanelFrameX11)
#include "tst_capturepanelframe_x11.moc"
