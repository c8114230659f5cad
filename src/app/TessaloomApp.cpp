#include "app/TessaloomApp.h"

#include "app/AboutBox.h"
#include "app/AppDelegate.h"
#include "app/AppWindow.h"
#include "app/CapturePanelController.h"
#include "app/ScreenFit.h"
#include "platform/gui/updater/UpdaterController.h"
#include "platform/gui/windowing/XEmbedTray.h"
#include "platform/instance/RunningInstance.h"
#include "views/CheckForUpdatesView.h"
#include "views/RootView.h"
#include "views/WindowConfigurator.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace tessaloom::app {

Q_LOGGING_CATEGORY(lcTessaloomApp, TESSALOOM_BUNDLE_ID ".TessaloomApp")

namespace {

using namespace std::chrono_literals;

const QString kTrayWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kTrayWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A session that starts us at login may bring its panel up a little later.
constexpr auto kTrayHostWait = 30s;
// An XEmbed tray announces itself only to clients that listen on the root window; looking is cheaper.
constexpr auto kXEmbedTrayPoll = 250ms;
constexpr int kPopupGap = 4;

// Qt looks for a tray host once, when the first icon is made: only a watcher with a host registered
// counts, as a panel registers its host just after the watcher comes up.
bool trayHostRegistered(const QDBusConnection &bus)
{
    if (!bus.interface()->isServiceRegistered(kTrayWatcher))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kTrayWatcher, kTrayWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kTrayWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
    return reply.isValid() && reply.value().variant().toBool();
}

// Makes `window` a top-level window whose size is its content's: the user cannot resize it to
// anything else.
std::unique_ptr<QWidget> windowAround(std::unique_ptr<QWidget> window, QWidget *content, int width, int topInset)
{
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, topInset, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (width > 0)
        content->setFixedWidth(width);
    layout->addWidget(content);
    return window;
}

std::unique_ptr<QWidget> windowAround(QWidget *content, Qt::WindowFlags flags, int width, int topInset)
{
    return windowAround(std::make_unique<AppWindow>(flags), content, width, topInset);
}

// The frame the desktop's style gives popup menus, drawn over a window's edges (so the content keeps
// its width). Ignores the pointer.
class PopupFrame final : public QWidget {
public:
    explicit PopupFrame(QWidget *window)
        : QWidget(window)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
            setGeometry(parentWidget()->rect());
            raise();
        }
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QStyleOptionFrame frame;
        frame.initFrom(this);
        frame.lineWidth = std::max(1, style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, this));
        frame.midLineWidth = 0;
        style()->drawPrimitive(QStyle::PE_FrameMenu, &frame, &painter, this);
    }
};

// The menu-bar window: it drops from the tray icon like a popup, with a popup's frame so that its
// edges show on a light desktop too. It is a frameless tool window rather than a popup because the
// accessibility tree leaves popups out; it hides when the user turns to another window, as a popup
// does. It is never taller than the screen's usable area: the deck's rows scroll instead.
class MenuBarWindow final : public AppWindow {
public:
    MenuBarWindow()
        : AppWindow(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        new PopupFrame(this);
    }

    void setRootView(views::RootView *root) { m_root = root; }

    // Whether it was just hidden because the user clicked elsewhere, for instance on the tray icon
    // whose click would otherwise show it again at once.
    bool justHiddenByDeactivation() const
    {
        return m_deactivated.isValid() && !m_deactivated.hasExpired(kDeactivationEcho.count());
    }

    // Sizes it for `area` (the usable area of the anchor's screen) and puts it next to `anchor`.
    void placeAt(const QRect &anchor, const QRect &area)
    {
        m_anchor = anchor;
        m_area = area;
        if (m_root)
            m_root->setHeightLimit(area.isValid() ? area.height() : QWIDGETSIZE_MAX);
        adjustSize();
        place();
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::WindowDeactivate && isVisible()) {
            hide();
            m_deactivated.start();
        } else if (event->type() == QEvent::Show) {
            m_deactivated.invalidate();
        } else if (event->type() == QEvent::Resize && isVisible()) {
            // Its content changed while it is up: it stays next to the icon and on the screen.
            place();
        }
        return AppWindow::event(event);
    }

private:
    void place()
    {
        if (m_area.isValid())
            move(TessaloomApp::popupPlacement(m_anchor, size(), m_area));
    }

    static constexpr std::chrono::milliseconds kDeactivationEcho{300};
    QElapsedTimer m_deactivated;
    QPointer<views::RootView> m_root;
    QRect m_anchor;
    QRect m_area;
};

QScreen *screenFor(const QRect &anchor)
{
    if (QScreen *screen = QGuiApplication::screenAt(anchor.center()))
        return screen;
    return QGuiApplication::primaryScreen();
}

// Centres the window's frame, as far as the frame is known before the window manager has it.
void centreOnScreen(QWidget *window)
{
    window->adjustSize();
    window->winId();
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame(QPoint(), window->frameGeometry().size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

// Runs the event loop until `task` is done, holding back the user's input meanwhile.
void runUntilDone(QCoro::Task<> task)
{
    struct State {
        bool done = false;
        QEventLoop loop;
    };
    auto state = std::make_shared<State>();
    [](QCoro::Task<> task, std::shared_ptr<State> state) -> QCoro::Task<> {
        co_await task;
        state->done = true;
        state->loop.quit();
    }(std::move(task), state);
    if (!state->done)
        state->loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Ctrl+Q quits from `widget`'s window while it is the active one, as the tray menu's Quit does. It is
// the Quit key of every Linux desktop; the toolkit's standard Quit key is empty wherever its platform
// theme follows another system's keyboard scheme.
void quitsOnShortcut(QWidget *widget)
{
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), widget, qApp, &QCoreApplication::quit);
}

// Escape and the desktop's Close keys (Ctrl+W) close `window`.
void closesOnShortcuts(QWidget *window)
{
    new QShortcut(QKeySequence::Close, window, window, &QWidget::close);
    new QShortcut(QKeySequence(Qt::Key_Escape), window, window, &QWidget::close);
}

void bringToFront(QWidget *window)
{
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

platform::IdentityClientOptions identityClientOptions(const QString &reportedBundleIdentifier)
{
    platform::IdentityClientOptions options;
    options.leastLogLevel = platform::IdentityClientOptions::LogLevel::Error;
    options.telemetryEnabled = true;
    options.keychainService = reportedBundleIdentifier;
    options.keychainAccessGroup = std::nullopt;
    options.proxyUrl = std::nullopt;
    options.redirectUrl = reportedBundleIdentifier + QStringLiteral("://callback");
    options.callbackUrlScheme = reportedBundleIdentifier;
    options.watchConnectivityEnabled = false;
    options.sessionSharingEnabled = false;
    options.hasLogHandler = false;
    options.hasRequestHooks = false;
    options.hasResponseHooks = false;
    return options;
}

TessaloomApp::TessaloomApp(Parts parts, QObject *parent)
    : QObject(parent)
    , m_scenes(std::move(parts.scenes))
    , m_instances(std::make_unique<platform::InstanceServer>(std::move(parts.instanceServerName)))
{
    if (parts.delegate)
        m_delegate = parts.delegate();
    if (parts.updater)
        m_updater = parts.updater();
    if (parts.configureIdentity)
        parts.configureIdentity();
    connect(m_instances.get(), &platform::InstanceServer::activationRequested, this, &TessaloomApp::showMainWindow);
    buildMainWindow();
    buildTrayMenu();
    if (parts.panel) {
        QPointer<TessaloomApp> self(this);
        parts.panel->setContentFactory([self](std::function<void()> dismiss) -> QWidget * {
            if (!self)
                return new QWidget;
            RootViewOptions options;
            options.onDismiss = std::move(dismiss);
            QWidget *root = self->m_scenes.rootView(std::move(options), [self] {
                if (self)
                    self->openSettings();
            });
            quitsOnShortcut(root);
            return root;
        });
    }
}

TessaloomApp::~TessaloomApp()
{
    delete m_tray;
}

QWidget *TessaloomApp::makeMainRootView()
{
    RootViewOptions options;
    options.activateOnAppear = true;
    return m_scenes.rootView(options, [this] { openSettings(); });
}

void TessaloomApp::buildMainWindow()
{
    m_mainRoot = makeMainRootView();
    m_mainWindow = windowAround(m_mainRoot, Qt::Window, mainWindowWidth, mainWindowTopInset);
    m_mainWindow->setObjectName(QStringLiteral("main"));
    m_mainWindow->setWindowTitle(tr("Tessaloom"));
    m_mainWindow->setAttribute(Qt::WA_QuitOnClose, false);
    new views::WindowConfigurator(m_mainWindow.get());
    quitsOnShortcut(m_mainWindow.get());
    keepOnScreen(m_mainWindow.get());
    m_mainWindow->installEventFilter(this);
}

void TessaloomApp::renewMainRootView()
{
    // Closing only hides the window; what it showed (a half-done sign-in, say) goes with the close.
    delete m_mainRoot;
    m_mainRoot = makeMainRootView();
    m_mainRoot->setFixedWidth(mainWindowWidth);
    m_mainWindow->layout()->addWidget(m_mainRoot);
}

bool TessaloomApp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_mainWindow.get() && event->type() == QEvent::Close)
        m_mainWindowClosed = true;
    return QObject::eventFilter(watched, event);
}

// Built when the tray icon is first clicked: without a tray it is never needed, and building it
// costs start-up time.
void TessaloomApp::buildMenuBarWindow()
{
    if (m_menuBarWindow)
        return;
    RootViewOptions options;
    options.showsDeck = true;
    QWidget *root = m_scenes.rootView(options, [this] { openSettings(); });
    auto window = std::make_unique<MenuBarWindow>();
    window->setRootView(qobject_cast<views::RootView *>(root));
    m_menuBarWindow = windowAround(std::move(window), root, menuBarWindowWidth, 0);
    m_menuBarWindow->setObjectName(QStringLiteral("menuBar"));
    m_menuBarWindow->setWindowTitle(tr("Tessaloom"));
    quitsOnShortcut(m_menuBarWindow.get());
}

void TessaloomApp::buildTrayMenu()
{
    m_trayMenu = std::make_unique<QMenu>();
    m_trayMenu->addAction(tr("About Tessaloom"), this, &TessaloomApp::showAbout);
    if (m_updater) {
        m_checkForUpdates = new views::CheckForUpdatesView(m_updater->updater(), this);
        m_trayMenu->addAction(m_checkForUpdates->action());
    }
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(tr("Settings…"), this, &TessaloomApp::openSettings);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(tr("Quit"), qApp, &QCoreApplication::quit);
}

void TessaloomApp::finishLaunching()
{
    // Quitting began before the event loop first turned (a SIGTERM at once).
    if (m_quitting)
        return;
    showMainWindow();
    if (m_delegate)
        m_delegate->applicationDidFinishLaunching();
    // From now on a second copy finds this one and hands over to it.
    m_instances->listen();
    waitForTrayHost();
}

void TessaloomApp::finishQuitting()
{
    m_quitting = true;
    for (QWidget *window : QApplication::topLevelWidgets())
        window->hide();
    if (m_tray)
        m_tray->hide();
    m_trayDecided = true;  // a tray host that comes up now gets no icon
    // A copy started now would be handed a window that is about to go.
    m_instances.reset();
    if (platform::IdentityClient *identity = platform::IdentityClient::shared())
        runUntilDone(identity->endSessionNotKept());
}

void TessaloomApp::showMainWindow()
{
    if (!m_mainWindowPlaced) {
        m_mainWindowPlaced = true;
        centreOnScreen(m_mainWindow.get());
    }
    if (m_mainWindowClosed) {
        m_mainWindowClosed = false;
        renewMainRootView();
    }
    bringToFront(m_mainWindow.get());
}

void TessaloomApp::openSettings()
{
    if (!m_settingsWindow) {
        m_settingsWindow = windowAround(m_scenes.settingsView(), Qt::Window, 0, 0);
        m_settingsWindow->setObjectName(QStringLiteral("settings"));
        m_settingsWindow->setWindowTitle(tr("Tessaloom Settings"));
        m_settingsWindow->setAttribute(Qt::WA_QuitOnClose, false);
        closesOnShortcuts(m_settingsWindow.get());
        quitsOnShortcut(m_settingsWindow.get());
        keepOnScreen(m_settingsWindow.get());
        centreOnScreen(m_settingsWindow.get());
    }
    // The menu-bar popup would keep the pointer and keyboard; it steps aside for the settings.
    if (m_menuBarWindow)
        m_menuBarWindow->hide();
    bringToFront(m_settingsWindow.get());
}

QPoint TessaloomApp::popupPlacement(const QRect &anchor, const QSize &size, const QRect &visible)
{
    int x = anchor.x() + anchor.width() / 2 - size.width() / 2;
    int y = anchor.bottom() + 1 + kPopupGap;
    if (y + size.height() > visible.bottom() + 1)
        y = anchor.top() - kPopupGap - size.height();
    x = std::clamp(x, visible.left(), std::max(visible.left(), visible.right() + 1 - size.width()));
    y = std::clamp(y, visible.top(), std::max(visible.top(), visible.bottom() + 1 - size.height()));
    return QPoint(x, y);
}

void TessaloomApp::toggleMenuBarWindow(const QRect &anchor)
{
    buildMenuBarWindow();
    if (m_menuBarWindow->isVisible()) {
        m_menuBarWindow->hide();
        return;
    }
    auto *window = static_cast<MenuBarWindow *>(m_menuBarWindow.get());
    // The click on the icon that took the focus away has closed it already.
    if (window->justHiddenByDeactivation())
        return;
    QScreen *screen = screenFor(anchor);
    window->placeAt(anchor, screen ? screen->availableGeometry() : QRect());
    m_menuBarWindow->show();
    m_menuBarWindow->activateWindow();
}

void TessaloomApp::waitForTrayHost()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool hasBus = bus.isConnected() && bus.interface();
    if ((hasBus && trayHostRegistered(bus)) || platform::xembedTrayPresent()) {
        createTrayIcon();
        return;
    }
    qCDebug(lcTessaloomApp) << "waiting for a tray host";
    if (hasBus) {
        m_trayWatcher = new QDBusServiceWatcher(kTrayWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_trayWatcher, &QDBusServiceWatcher::serviceRegistered, this, &TessaloomApp::checkTrayHost);
        bus.connect(kTrayWatcher, kTrayWatcherPath, kTrayWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(checkTrayHost()));
    }
    m_xembedPoll = new QTimer(this);
    m_xembedPoll->setInterval(kXEmbedTrayPoll);
    connect(m_xembedPoll, &QTimer::timeout, this, [this] {
        if (platform::xembedTrayPresent())
            createTrayIcon();
    });
    m_xembedPoll->start();
    QTimer::singleShot(kTrayHostWait, this, &TessaloomApp::createTrayIcon);
}

void TessaloomApp::checkTrayHost()
{
    if (m_trayDecided)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() && trayHostRegistered(bus))
        createTrayIcon();
}

void TessaloomApp::createTrayIcon()
{
    if (m_trayDecided)
        return;
    m_trayDecided = true;
    if (m_trayWatcher) {
        QDBusConnection::sessionBus().disconnect(kTrayWatcher, kTrayWatcherPath, kTrayWatcher,
                                                 QStringLiteral("StatusNotifierHostRegistered"), this,
                                                 SLOT(checkTrayHost()));
        m_trayWatcher->deleteLater();
        m_trayWatcher = nullptr;
    }
    if (m_xembedPoll) {
        m_xembedPoll->deleteLater();
        m_xembedPoll = nullptr;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCDebug(lcTessaloomApp) << "no tray host; the main window is the way in";
        return;
    }
    qCDebug(lcTessaloomApp) << "making the tray icon";
    m_tray = new QSystemTrayIcon();
    if (m_scenes.bindTrayLabel)
        m_scenes.bindTrayLabel(m_tray);
    m_tray->setContextMenu(m_trayMenu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
            return;
        QRect anchor = m_tray->geometry();
        if (!anchor.isValid())
            anchor = QRect(QCursor::pos(), QSize(1, 1));
        toggleMenuBarWindow(anchor);
    });
    m_tray->show();
    new platform::XEmbedTrayFollower(m_tray);  // lives as long as the icon
}

void TessaloomApp::showAbout()
{
    AboutBox about;
    quitsOnShortcut(&about);
    keepOnScreen(&about);
    about.exec();
}

}  // namespace tessaloom::app
