/*
 * Builds TessaloomApp from fake parts and checks its windows: their construction order, their
 * sizes and placement, how they stay on screen, accessibility names, keyboard shortcuts, and
 * quitting. The scenes are plain widgets whose height is set by a filler child, so the tests can
 * grow content at will. Fixture records, in order, which factories the application calls.
 * openWindow opens and activates a window by its short name. Pure placement helpers are checked
 * against worked rectangles.
 */
#include "app/AppDelegate.h"
#include "app/CapturePanelController.h"
#include "app/ScreenFit.h"
#include "app/TessaloomApp.h"
#include "common/FakeIdentityClient.h"
#include "platform/gui/updater/UpdaterController.h"
#include "platform/instance/RunningInstance.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

using tessaloom::app::RootViewOptions;
using tessaloom::app::TessaloomApp;

namespace {

// What one call to the root-view factory received and built. The widget is the root that is
// returned, and filler is its child, whose fixed height decides the root's height.
struct BuiltRoot {
    RootViewOptions options;
    std::function<void()> openSettings;
    QWidget *widget = nullptr;
    QWidget *filler = nullptr;
};

// Scenes made of plain widgets whose height the test controls.
struct FakeScenes {
    // One entry per factory call, in call order. Index 0 is the main window's root, and index 1
    // belongs to whichever of the menu bar or the panel was built next.
    QList<BuiltRoot> roots;
    int settingsBuilt = 0;
    QLabel *settings = nullptr;

    // The lambdas capture this, so the FakeScenes must outlive every application that uses them.
    TessaloomApp::Scenes scenes()
    {
        TessaloomApp::Scenes scenes;
        scenes.rootView = [this](RootViewOptions options, std::function<void()> openSettings) {
            BuiltRoot root{std::move(options), std::move(openSettings), new QWidget, new QWidget};
            auto *layout = new QVBoxLayout(root.widget);
            layout->setContentsMargins(0, 0, 0, 0);
            // With zero margins, the 200-pixel filler makes the root exactly 200 tall.
            root.filler->setFixedHeight(200);
            layout->addWidget(root.filler);
            roots.append(root);
            return root.widget;
        };
        scenes.settingsView = [this] {
            ++settingsBuilt;
            settings = new QLabel(QStringLiteral("settings"));
            settings->setFixedSize(440, 120);
            return settings;
        };
        return scenes;
    }
};

struct Fixture {
    // The members are destroyed in reverse order, so app goes first, before the panel and scenes
    // its parts point into.
    QTemporaryDir dir;
    FakeScenes fake;
    QStringList made;  // what the application object made, in order
    tessaloom::app::CapturePanelController panel;
    std::unique_ptr<TessaloomApp> app;

    Fixture()
    {
        TessaloomApp::Parts parts;
        // Each factory appends to made when it is called, so made records the order in which the
        // application builds its parts.
        parts.delegate = [this] {
            made << QStringLiteral("delegate");
            return std::make_unique<tessaloom::app::AppDelegate>(tessaloom::app::AppDelegate::Launch{});
        };
        parts.updater = [this] {
            made << QStringLiteral("updater");
            return std::make_unique<tessaloom::platform::UpdaterController>(true, QUrl(), QStringLiteral("0.1.0"));
        };
        parts.configureIdentity = [this] { made << QStringLiteral("identity"); };
        parts.scenes = fake.scenes();
        auto rootView = parts.scenes.rootView;
        // Wraps the fake factory, held by value in rootView, so that each root-view build is
        // recorded in made as well.
        parts.scenes.rootView = [this, rootView](RootViewOptions options, std::function<void()> openSettings) {
            made << QStringLiteral("root view");
            return rootView(std::move(options), std::move(openSettings));
        };
        // The instance server's name is a path inside the temporary folder. The quitting test
        // watches it appear and vanish.
        parts.instanceServerName = dir.filePath(QStringLiteral("instance"));
        parts.panel = &panel;
        app = std::make_unique<TessaloomApp>(std::move(parts));
    }
};

// Opens one of the application's windows by its short name and makes it the active one.
QWidget *openWindow(Fixture &f, const QString &window)
{
    // An unknown name, such as "about", opens nothing, returns nullptr and activates nothing.
    QWidget *shown = nullptr;
    if (window == QLatin1String("main")) {
        f.app->showMainWindow();
        shown = f.app->mainWindow();
    } else if (window == QLatin1String("menu bar")) {
        f.app->toggleMenuBarWindow(QRect(600, 0, 24, 24));
        shown = f.app->menuBarWindow();
    } else if (window == QLatin1String("settings")) {
        f.app->openSettings();
        shown = f.app->settingsWindow();
    } else if (window == QLatin1String("panel")) {
        f.panel.show();
        shown = f.panel.panel();
    }
    if (shown)
        QApplication::setActiveWindow(shown);
    return shown;
}

}  // namespace

class TestTessaloomApp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void identityOptions_matchTheApplication_data()
    {
        QTest::addColumn<QString>("bundleID");
        QTest::addColumn<QString>("redirect");
        QTest::newRow("built identifier")
            << QStringLiteral("app.tessaloom.Tessaloom") << QStringLiteral("app.tessaloom.Tessaloom://callback");
        // With no identifier, the redirect is just "://callback": the identifier is simply
        // prefixed.
        QTest::newRow("none reported") << QString() << QStringLiteral("://callback");
    }
    void identityOptions_matchTheApplication()
    {
        QFETCH(QString, bundleID);
        QFETCH(QString, redirect);
        const auto options = tessaloom::app::identityClientOptions(bundleID);
        QCOMPARE(options.leastLogLevel, tessaloom::platform::IdentityClientOptions::LogLevel::Error);
        QVERIFY(options.telemetryEnabled);
        QCOMPARE(options.keychainService, bundleID);
        QVERIFY(!options.keychainAccessGroup);
        QVERIFY(!options.proxyUrl);
        QCOMPARE(options.redirectUrl, redirect);
        QCOMPARE(options.callbackUrlScheme, bundleID);
        QVERIFY(!options.watchConnectivityEnabled);
        QVERIFY(!options.sessionSharingEnabled);
        QVERIFY(!options.hasLogHandler);
        QVERIFY(!options.hasRequestHooks);
        QVERIFY(!options.hasResponseHooks);
    }

    void building_makesItsPartsInOrder_beforeAnyView()
    {
        Fixture f;
        // The delegate, then the updater, then identity configuration, all before the first root
        // view is built.
        QCOMPARE(f.made, (QStringList{QStringLiteral("delegate"), QStringLiteral("updater"), QStringLiteral("identity"),
                                      QStringLiteral("root view")}));
    }

    void rootViews_areBuiltAsEachSurfaceNeeds()
    {
        Fixture f;
        // The constructor has already built the main window's root.
        QCOMPARE(f.fake.roots.size(), 1);
        const RootViewOptions main = f.fake.roots[0].options;
        QVERIFY(main.activateOnAppear && !main.onDismiss && !main.showsDeck);
        // The menu-bar window's only when the tray icon is first clicked, and only once.
        QVERIFY(!f.app->menuBarWindow());
        f.app->toggleMenuBarWindow(QRect(600, 0, 24, 24));
        // The second toggle closes the window again and builds nothing new.
        f.app->toggleMenuBarWindow(QRect(600, 0, 24, 24));
        QCOMPARE(f.fake.roots.size(), 2);
        const RootViewOptions menuBar = f.fake.roots[1].options;
        QVERIFY(!menuBar.activateOnAppear && !menuBar.onDismiss && menuBar.showsDeck);
        QCOMPARE(f.fake.roots[0].widget->window(), f.app->mainWindow());
        QCOMPARE(f.fake.roots[1].widget->window(), f.app->menuBarWindow());
    }

    void capturePanel_showsARootViewThatDismissesIt()
    {
        Fixture f;
        f.panel.show();
        // Showing the panel builds the second root, as the menu-bar window was never opened here.
        QCOMPARE(f.fake.roots.size(), 2);
        const BuiltRoot &root = f.fake.roots[1];
        QVERIFY(!root.options.activateOnAppear && root.options.onDismiss && !root.options.showsDeck);
        QCOMPARE(root.widget->window(), f.panel.panel());
        // Calling the root's dismiss callback hides the panel, and its openSettings callback shows
        // the settings window.
        root.options.onDismiss();
        QVERIFY(!f.panel.panel()->isVisible());
        root.openSettings();
        QVERIFY(f.app->settingsWindow() && f.app->settingsWindow()->isVisible());
    }

    void mainWindow_isFixedToItsContent_withTheInsetAbove_andCentred()
    {
        Fixture f;
        f.app->finishLaunching();
        QWidget *window = f.app->mainWindow();
        QVERIFY(window->isVisible());
        QCOMPARE(window->objectName(), QStringLiteral("main"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Tessaloom"));

        QWidget *root = f.fake.roots[0].widget;
        // The height is 12 pixels of inset above the root plus the filler's 200, which gives 212;
        // the root sits at y 12.
        QCOMPARE(window->size(), QSize(380, 212));
        QCOMPARE(root->geometry(), QRect(0, 12, 380, 200));
        // Equal minimum and maximum sizes mean the user cannot resize the window.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        // A tolerance of one pixel allows for rounding when halving odd sizes.
        QVERIFY(qAbs(window->frameGeometry().center().x() - visible.center().x()) <= 1);
        QVERIFY(qAbs(window->frameGeometry().center().y() - visible.center().y()) <= 1);

        f.fake.roots[0].filler->setFixedHeight(260);
        // 260 plus the 12-pixel inset gives 272. QTRY waits for the resize, which follows the
        // layout through the event loop.
        QTRY_COMPARE(window->size(), QSize(380, 272));
        QCOMPARE(window->minimumSize(), window->maximumSize());
    }

    void closingTheMainWindow_keepsTheApplication_andAnotherCopyBringsItBack()
    {
        Fixture f;
        f.app->finishLaunching();
        f.app->mainWindow()->close();
        QVERIFY(!f.app->mainWindow()->isVisible());

        // This reaches the application as another copy would, through the instance server name
        // with process id 1. The closed window must reappear, which shows that closing did not
        // quit.
        QCoro::waitFor(tessaloom::platform::activate({1, f.dir.filePath(QStringLiteral("instance"))}));
        QTRY_VERIFY(f.app->mainWindow()->isVisible());
    }

    // Quitting: every window goes before anything waits, another copy is no longer handed a window,
    // and the identity client's ending of a session not kept is waited for.
    void finishQuitting_hidesEverything_thenWaitsForTheIdentityClient()
    {
        using namespace std::chrono_literals;
        Fixture f;
        tessaloom::testing::FakeIdentityClient identity;
        identity.installAsShared();
        // Each identity step takes 100 ms, giving finishQuitting something real to wait for.
        identity.setStepDelay(100ms);
        f.app->finishLaunching();
        f.app->openSettings();
        f.panel.toggle();
        QVERIFY(QFile::exists(f.dir.filePath(QStringLiteral("instance"))));
        QStringList visibleWhenEnding;
        // This runs when the end of the unkept session starts, recording every window still
        // visible at that moment.
        identity.setOnEndSessionNotKept([&] {
            for (QWidget *window : QApplication::topLevelWidgets())
                if (window->isVisible())
                    visibleWhenEnding << window->objectName();
        });

        f.app->finishQuitting();
        QCOMPARE(identity.endSessionNotKeptCalls(), 1);
        // Both the call and its completion are counted, so finishQuitting returned only after the
        // identity client finished.
        QCOMPARE(identity.endSessionNotKeptDone(), 1);
        QVERIFY2(visibleWhenEnding.isEmpty(), qPrintable(visibleWhenEnding.join(u',')));

        // The instance server's file is removed, so a later copy finds no running instance there.
        QVERIFY(!QFile::exists(f.dir.filePath(QStringLiteral("instance"))));
    }

    // A closed main window that opens again shows a newly built root view (a fresh sign-in form),
    // as a newly opened window would; showing it while it is up keeps what it shows.
    void mainWindowShownAfterClose_startsWithFreshContent()
    {
        Fixture f;
        f.app->finishLaunching();
        // A QPointer turns null once the old root is deleted; QTRY at the end allows for a
        // deferred deletion.
        QPointer<QWidget> first = f.fake.roots[0].widget;
        const qsizetype built = f.fake.roots.size();
        // Showing the window while it is up must not rebuild its root.
        f.app->showMainWindow();
        QCOMPARE(f.fake.roots.size(), built);

        f.app->mainWindow()->close();
        f.app->showMainWindow();
        QCOMPARE(f.fake.roots.size(), built + 1);
        const BuiltRoot &fresh = f.fake.roots.last();
        QVERIFY(fresh.options.activateOnAppear && !fresh.options.onDismiss && !fresh.options.showsDeck);
        QCOMPARE(fresh.widget->window(), f.app->mainWindow());
        QVERIFY(fresh.widget->isVisible());
        QTRY_VERIFY(!first);
        QTRY_COMPARE(f.app->mainWindow()->size(), QSize(380, 212));
    }

    void menuBarWindow_is320Wide_nextToTheAnchor()
    {
        Fixture f;
        const QRect anchor(600, 0, 24, 24);
        f.app->toggleMenuBarWindow(anchor);
        QWidget *popup = f.app->menuBarWindow();
        QVERIFY(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(popup->isVisible());
        QCOMPARE(popup->width(), 320);
        // The anchor's bottom is 23, as a QRect's bottom is top plus height minus one. One more
        // pixel reaches its lower edge at 24, and a gap of 4 gives a top of 28.
        QCOMPARE(popup->geometry().top(), anchor.bottom() + 1 + 4);
        f.app->toggleMenuBarWindow(anchor);
        QVERIFY(!popup->isVisible());
    }

    // Screen readers find each window under the application as a window (a frame on the desktop's
    // accessibility bus), by its name, which is also its title in task lists and window switchers.
    void everyWindow_isANamedWindowInTheAccessibilityTree_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("name");
        QTest::newRow("main") << "main"
                              << "Tessaloom";
        QTest::newRow("menu bar") << "menu bar"
                                  << "Tessaloom";
        QTest::newRow("settings") << "settings"
                                  << "Tessaloom Settings";
        QTest::newRow("capture panel") << "panel"
                                       << "Quick Capture";
    }
    void everyWindow_isANamedWindowInTheAccessibilityTree()
    {
        QFETCH(QString, window);
        Fixture f;
        QWidget *shown = openWindow(f, window);
        QVERIFY(shown && shown->isVisible());
        QTEST(shown->windowTitle(), "name");
        // The application's accessible children are its top-level windows; the loop looks for the
        // one backed by the shown widget.
        QAccessibleInterface *application = QAccessible::queryAccessibleInterface(qApp);
        QVERIFY(application);
        QAccessibleInterface *found = nullptr;
        for (int i = 0; i < application->childCount(); ++i) {
            if (application->child(i)->object() == shown)
                found = application->child(i);
        }
        QVERIFY(found);
        QCOMPARE(found->role(), QAccessible::Window);
        QTEST(found->text(QAccessible::Name), "name");
    }

    void ctrlQ_quitsFromEveryWindow_data()
    {
        QTest::addColumn<QString>("window");
        // "about" is the one case openWindow does not handle; it is opened from the tray menu
        // instead.
        for (const char *window : {"main", "menu bar", "settings", "panel", "about"})
            QTest::newRow(window) << QString::fromLatin1(window);
    }
    void ctrlQ_quitsFromEveryWindow()
    {
        QFETCH(QString, window);
        Fixture f;
        // The keys go to whichever window is up and active once the event loop runs; quitting ends it.
        QTimer::singleShot(0, &f.panel, [&f, window] {
            if (window == QLatin1String("about")) {
                // Action 0 is "About Tessaloom", as the tray-menu test shows.
                f.app->trayMenu()->actions().at(0)->trigger();  // runs the box until it is closed
                return;
            }
            openWindow(f, window);
        });
        QTimer press;
        // Every 50 ms, Ctrl+Q goes to the active modal widget, or else to the active window, and
        // this repeats until the loop ends.
        connect(&press, &QTimer::timeout, &f.panel, [] {
            QWidget *active =
                QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow();
            if (active && active->isVisible()) {
                QApplication::setActiveWindow(active);
                QTest::keyClick(active, Qt::Key_Q, Qt::ControlModifier);
            }
        });
        press.start(50);
        // After 20 seconds the loop exits with 1, so the comparison below fails instead of
        // hanging.
        QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    void settings_closeWithEscapeAndCtrlW_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers();
        QTest::newRow("Ctrl+W") << int(Qt::Key_W) << Qt::KeyboardModifiers(Qt::ControlModifier);
    }
    void settings_closeWithEscapeAndCtrlW()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        Fixture f;
        QWidget *settings = openWindow(f, QStringLiteral("settings"));
        QVERIFY(settings && settings->isVisible());
        QTest::keyClick(settings, Qt::Key(key), modifiers);
        QTRY_VERIFY(!settings->isVisible());
    }

    // Like a popup, it goes away when the user turns to another window.
    void menuBarWindow_hidesWhenAnotherWindowIsActivated()
    {
        Fixture f;
        const QRect anchor(600, 0, 24, 24);
        f.app->toggleMenuBarWindow(anchor);
        QWidget *popup = f.app->menuBarWindow();
        QApplication::setActiveWindow(popup);
        // The popup must first really be active; otherwise activating another window would prove
        // nothing.
        QTRY_VERIFY(popup->isActiveWindow());
        QWidget other;
        other.show();
        QApplication::setActiveWindow(&other);
        QTRY_VERIFY(!popup->isVisible());
    }

    void popupPlacement_staysOnScreenNextToTheAnchor_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QPoint>("expected");
        // The popup is 320 wide on a 1280 by 800 screen. The anchor's centre x is 612, minus 160
        // gives 452, and y is 23 plus 1 plus 4, which gives 28. At the bottom, y is 776 minus 4
        // minus 300, which gives 472.
        QTest::newRow("panel on top") << QRect(600, 0, 24, 24) << QPoint(452, 28);
        QTest::newRow("panel at the bottom") << QRect(600, 776, 24, 24) << QPoint(452, 472);
        // The centre, 1262 minus 160, would reach past the edge, so x is clamped to 1280 minus
        // 320, which gives 960. In the left corner, 12 minus 160 is clamped to 0.
        QTest::newRow("right corner") << QRect(1250, 0, 24, 24) << QPoint(960, 28);
        QTest::newRow("left corner") << QRect(0, 0, 24, 24) << QPoint(0, 28);
        // For a 1 by 1 rectangle, the centre and the bottom are both its own point: x is 640 minus
        // 160, which gives 480, and y is 400 plus 5, which gives 405.
        QTest::newRow("pointer in the middle") << QRect(640, 400, 1, 1) << QPoint(480, 405);
    }
    void popupPlacement_staysOnScreenNextToTheAnchor()
    {
        QFETCH(QRect, anchor);
        QFETCH(QPoint, expected);
        QCOMPARE(TessaloomApp::popupPlacement(anchor, QSize(320, 300), QRect(0, 0, 1280, 800)), expected);
    }

    void keptInside_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QPoint>("expected");
        // The area spans y 28 to 768 and x 0 to 1024.
        const QRect area(0, 28, 1024, 740);
        QTest::newRow("inside stays") << QRect(100, 100, 400, 300) << QPoint(100, 100);
        // The bottom is pulled up to 768 minus 300, which gives 468. Past the right, x becomes
        // 1024 minus 400, which gives 624.
        QTest::newRow("below the bottom") << QRect(100, 600, 400, 300) << QPoint(100, 468);
        QTest::newRow("above the top") << QRect(100, -50, 400, 300) << QPoint(100, 28);
        QTest::newRow("past the right") << QRect(900, 100, 400, 300) << QPoint(624, 100);
        QTest::newRow("past the left") << QRect(-20, 100, 400, 300) << QPoint(0, 100);
        // When the frame cannot fit, its top or top-left is kept inside the area in preference to
        // its bottom or right edge.
        QTest::newRow("taller than the area: top inside") << QRect(100, 200, 400, 900) << QPoint(100, 28);
        QTest::newRow("larger than the area: top-left inside") << QRect(500, 200, 1200, 900) << QPoint(0, 28);
        // A frame beyond both the right and the bottom is clamped on both axes.
        QTest::newRow("second screen") << QRect(1000, 700, 400, 300) << QPoint(624, 468);
    }
    void keptInside()
    {
        QFETCH(QRect, frame);
        QFETCH(QPoint, expected);
        const QRect kept = tessaloom::app::keptInside(frame, QRect(0, 28, 1024, 740));
        QCOMPARE(kept.topLeft(), expected);
        // Only the position changes; the frame's size is always kept.
        QCOMPARE(kept.size(), frame.size());
    }

    // Content that grows moves the main and settings windows back onto the screen; a window taller
    // than the screen keeps its top on it. Moves the user makes are theirs.
    void windows_stayOnTheScreen_asTheirContentGrows()
    {
        Fixture f;
        f.app->finishLaunching();
        QWidget *window = f.app->mainWindow();
        const QRect visible = window->screen()->availableGeometry();
        f.fake.roots[0].filler->setFixedHeight(visible.height() - 100);
        // The window is the filler plus the 12-pixel inset, so its height is 88 less than the
        // screen's.
        QTRY_COMPARE(window->height(), visible.height() - 88);
        QTRY_VERIFY(visible.contains(window->frameGeometry()));

        // A move of the user's is theirs, also partly off the screen, until the window grows.
        const QPoint dragged(visible.left() + 10, visible.bottom() - 100);
        window->move(dragged);
        QTRY_COMPARE(window->frameGeometry().topLeft(), dragged);
        QCoreApplication::processEvents();
        // After pending events run, the window is still where the user put it, so a move alone is
        // not undone.
        QCOMPARE(window->frameGeometry().topLeft(), dragged);
        // A change in the content's height, here 20 pixels less, makes the application place the
        // window inside the screen again.
        f.fake.roots[0].filler->setFixedHeight(visible.height() - 120);
        QTRY_VERIFY(visible.contains(window->frameGeometry()));
        const QPoint placed = window->frameGeometry().topLeft();

        f.app->openSettings();
        QWidget *settings = f.app->settingsWindow();
        f.fake.settings->setFixedSize(440, visible.height() + 200);
        QTRY_COMPARE(settings->height(), visible.height() + 200);
        // Settings taller than the screen keep their top on the screen's top edge.
        QTRY_COMPARE(settings->frameGeometry().top(), visible.top());
        QVERIFY(visible.contains(settings->frameGeometry().topLeft()));
        // Changes to the settings window leave the main window where it was placed.
        QCOMPARE(window->frameGeometry().topLeft(), placed);
    }

    // The menu-bar window above an icon at the bottom of the screen grows upwards: it stays next to
    // the icon and on the screen.
    void menuBarWindow_growing_staysNextToTheAnchor()
    {
        Fixture f;
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        // The anchor's bottom is the screen's bottom: top is bottom minus 23, and the height is
        // 24.
        const QRect anchor(visible.center().x(), visible.bottom() - 23, 24, 24);
        f.app->toggleMenuBarWindow(anchor);
        QWidget *popup = f.app->menuBarWindow();
        // The popup ends 4 pixels above the anchor. Its bottom is one pixel short of that gap's
        // edge, following QRect's convention.
        QCOMPARE(popup->geometry().bottom(), anchor.top() - 4 - 1);
        f.fake.roots[1].filler->setFixedHeight(300);
        QTRY_COMPARE(popup->height(), 300);
        QTRY_COMPARE(popup->geometry().bottom(), anchor.top() - 4 - 1);
        f.fake.roots[1].filler->setFixedHeight(visible.height() + 100);
        // Content taller than the screen pins the popup's top to the screen's top instead.
        QTRY_COMPARE(popup->geometry().top(), visible.top());
    }

    void trayMenu_carriesTheCommandsInOrder()
    {
        Fixture f;
        QStringList texts;
        for (QAction *action : f.app->trayMenu()->actions())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(texts, (QStringList{QStringLiteral("About Tessaloom"), QStringLiteral("Check for Updates…"),
                                     QStringLiteral("-"), QStringLiteral("Settings…"), QStringLiteral("-"),
                                     QStringLiteral("Quit")}));
        // No feed configured: a check can never start.
        QVERIFY(!f.app->trayMenu()->actions().at(1)->isEnabled());
    }

    void settings_openOnce_fromTheMenuAndTheRootViews()
    {
        Fixture f;
        QVERIFY(!f.app->settingsWindow());
        f.app->toggleMenuBarWindow(QRect(600, 0, 24, 24));
        // Opening settings from the menu-bar window's root also hides that window.
        f.fake.roots[1].openSettings();
        QVERIFY(!f.app->menuBarWindow()->isVisible());
        QWidget *settings = f.app->settingsWindow();
        QVERIFY(settings && settings->isVisible());
        settings->close();
        f.fake.roots[0].openSettings();
        // Action 3 is "Settings…", counting the separators in the menu's action list.
        f.app->trayMenu()->actions().at(3)->trigger();
        QCOMPARE(f.app->settingsWindow(), settings);
        QVERIFY(settings->isVisible());
        // Every route reuses the one settings window; its view is built only once.
        QCOMPARE(f.fake.settingsBuilt, 1);
    }
};

QTEST_MAIN(TestTessaloomApp)
#include "tst_tessaloomapp.moc"
