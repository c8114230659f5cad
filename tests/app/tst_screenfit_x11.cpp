// Every window on a small screen under a real window manager (openbox): 1024×768 at scale 2, which
// leaves 512×384 of the toolkit's pixels. Each window's frame, as the X server has it, lies inside
// the screen's usable area; the menu-bar window's deck scrolls, its last rows reachable from the
// keyboard, with the summary and the footer in sight.
#include "PrivateXServer.h"
#include "X11Windows.h"
#include "common/FakeIdentityClient.h"
#include "views/ViewTestSupport.h"

#include "app/AboutBox.h"
#include "app/CapturePanelController.h"
#include "app/LoginItem.h"
#include "app/ScreenFit.h"
#include "app/SharedNames.h"
#include "app/TessaloomApp.h"
#include "views/CaptureView.h"
#include "views/DeckGlanceView.h"
#include "views/DeckRow.h"
#include "views/PlainButtons.h"
#include "views/RootView.h"
#include "views/SettingsView.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

using namespace tessaloom;
using namespace tessaloom::testing;
using State = deck::DeckService::State;

namespace {

constexpr int kTimeout = 20000;

QString describe(const std::optional<QRect> &frame, const QRect &area)
{
    const auto text = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    return (frame ? text(*frame) : QStringLiteral("not framed")) + QStringLiteral(" in ") + text(area);
}

// Whether `widget` shows whole inside `window`, which shows it: not cut off by the window's edge.
bool wholeIn(const QWidget *window, const QWidget *widget)
{
    return widget->isVisible() && window->rect().contains(QRect(widget->mapTo(window, QPoint()), widget->size()));
}

bool wholeInView(const QScrollArea *area, const QWidget *widget)
{
    return area->viewport()->rect().contains(QRect(widget->mapTo(area->viewport(), QPoint()), widget->size()));
}

}  // namespace

class TestScreenFitX11 final : public QObject {
    Q_OBJECT

    QProcess m_windowManager;
    QTemporaryDir m_dir;
    std::unique_ptr<testing::FakeIdentityClient> m_identity;
    std::unique_ptr<CaptureFixture> m_capture;
    std::unique_ptr<DeckFixture> m_deck;
    std::unique_ptr<RecordingWorkspace> m_workspace;
    std::unique_ptr<app::CapturePanelController> m_panel;
    std::unique_ptr<app::TessaloomApp> m_app;

    QRect area() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // Waits until the window manager has framed `window` inside the screen's usable area.
    bool framedInside(QWidget *window)
    {
        const auto inside = [&] {
            const std::optional<QRect> frame = frameOnScreen(window);
            return frame && area().contains(*frame);
        };
        if (QTest::qWaitFor(inside, kTimeout))
            return true;
        const std::optional<QRect> frame = frameOnScreen(window);
        qWarning("%s: %s", qPrintable(window->objectName()), qPrintable(describe(frame, area())));
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        QVERIFY2(m_windowManager.waitForStarted(10000), "openbox is needed (scripts/setup installs it)");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProperty32(x11Root(), "_NET_SUPPORTING_WM_CHECK").isEmpty()
                                     && !windowProperty32(x11Root(), "_NET_WORKAREA").isEmpty(),
                                 kTimeout);
        QCOMPARE(area().size(), QSize(512, 384));

        m_identity = std::make_unique<testing::FakeIdentityClient>();
        m_identity->installAsShared();
        m_identity->setCurrentUser(platform::IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
        m_capture = std::make_unique<CaptureFixture>();
        m_deck = std::make_unique<DeckFixture>();
        m_deck->service.setRateLimitedUntil(QDateTime::currentDateTimeUtc().addSecs(3600));
        m_deck->service.setState(State::loaded(deckOf(12, 2, 4)));
        m_workspace = std::make_unique<RecordingWorkspace>();
        m_panel = std::make_unique<app::CapturePanelController>();

        app::TessaloomApp::Parts parts;
        const views::ViewServices services{m_identity.get(), &m_capture->service, &m_deck->service,
                                           QUrl(QStringLiteral("http://127.0.0.1:1/"))};
        parts.scenes.rootView = [services](app::RootViewOptions options, std::function<void()> openSettings) {
            auto *view = new views::RootView(options.activateOnAppear, options.onDismiss, options.showsDeck, services);
            view->setOpenSettings(std::move(openSettings));
            return view;
        };
        parts.scenes.settingsView = [] { return new views::SettingsView(app::LoginItem::shared()); };
        parts.instanceServerName = m_dir.filePath(QStringLiteral("instance"));
        parts.panel = m_panel.get();
        m_app = std::make_unique<app::TessaloomApp>(std::move(parts));
    }

    void cleanupTestCase()
    {
        m_app.reset();
        m_panel.reset();
        m_workspace.reset();
        m_deck.reset();
        m_capture.reset();
        m_identity.reset();
        m_windowManager.terminate();
        m_windowManager.waitForFinished(10000);
    }

    // The deck's twelve rows do not fit: they scroll, and everything else shows whole.
    void menuBarWindow_fits_itsDeckScrolls()
    {
        const QRect icon(area().right() - 40, area().top(), 12, 12);
        m_app->toggleMenuBarWindow(icon);
        QWidget *window = m_app->menuBarWindow();
        QVERIFY(framedInside(window));
        auto *rootView = window->findChild<views::RootView *>();
        QVERIFY(rootView);
        views::DeckGlanceView *glance = rootView->deckGlance();
        QVERIFY(glance);
        QScrollArea *rows = glance->rowsArea();
        QTRY_VERIFY(rows->verticalScrollBar()->maximum() > 0);
        QVERIFY(!glance->overflowText().isEmpty());
        for (QWidget *whole :
             {static_cast<QWidget *>(rootView->captureView()), static_cast<QWidget *>(rows), rootView->hotkeyHint(),
              static_cast<QWidget *>(rootView->settingsButton()), static_cast<QWidget *>(rootView->quitButton())}) {
            QVERIFY2(wholeIn(window, whole), whole->metaObject()->className());
        }

        // Down from the capture field into the deck and on to its last row, which scrolls into view.
        app::FocusNotifier::shared().post(app::focusDeck);
        QTRY_COMPARE(glance->selected(), std::optional<int>(0));
        for (int i = 1; i < 12; ++i)
            QTest::keyClick(glance, Qt::Key_Down);
        QCOMPARE(glance->selected(), std::optional<int>(11));
        QVERIFY(wholeInView(rows, glance->rows().last()));
        QVERIFY(!wholeInView(rows, glance->rows().first()));
        QTest::keyClick(glance, Qt::Key_Escape);
        m_app->toggleMenuBarWindow(icon);
        QTRY_VERIFY(!frameOnScreen(window));
    }

    void everyOtherWindow_liesInsideTheScreen()
    {
        m_app->finishLaunching();
        QVERIFY(framedInside(m_app->mainWindow()));

        m_app->openSettings();
        QVERIFY(framedInside(m_app->settingsWindow()));

        // The room above the middle cannot hold the panel: it goes as high as the screen lets it, its
        // frame (which the window manager tells in its own pixels) taken at its true size.
        m_panel->show();
        QVERIFY(framedInside(m_panel->panel()));
        QTRY_VERIFY(qAbs(frameOnScreen(m_panel->panel())->top() - area().top()) <= 1);
        m_panel->hide();

        app::AboutBox about;
        about.setObjectName(QStringLiteral("about"));
        app::keepOnScreen(&about);
        about.show();
        QVERIFY(framedInside(&about));
    }
};

int main(int argc, char *argv[])
{
    tessaloom::testing::PrivateXServer server(QStringLiteral("1024x768x24"));
    if (!server.isRunning()) {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 1;
    }
    server.makeDefault();
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_SCALE_FACTOR", "2");
    int result = 0;
    {
        QApplication app(argc, argv);
        TestScreenFitX11 test;
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "tst_screenfit_x11.moc"
