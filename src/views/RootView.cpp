#include "views/RootView.h"

#include "app/SharedNames.h"
#include "capture/CaptureService.h"
#include "deck/DeckService.h"
#include "platform/identity/IdentityClient.h"
#include "views/CaptureView.h"
#include "views/DeckGlanceView.h"
#include "views/Detached.h"
#include "views/PlainButtons.h"
#include "views/SignInView.h"
#include "views/Spinner.h"
#include "views/Style.h"
#include "views/Symbols.h"
#include "views/TextLabel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace tessaloom::views {

namespace {

// The brand mark on its small rounded badge, left of the title.
class BrandBadge final : public QWidget {
public:
    explicit BrandBadge(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(26, 26);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QPalette palette = parentWidget() ? parentWidget()->palette() : this->palette();
        paintSurface(painter, QRectF(rect()), 7, palette, 0.06, 0.1);
        const QSizeF mark(17, 17);
        painter.drawPixmap(
            QPointF((width() - mark.width()) / 2, (height() - mark.height()) / 2),
            tintedImage(brandMarkPath(), mark, labelColor(palette, LabelStyle::Secondary), devicePixelRatioF()));
    }
};

QCoro::Task<> signOutIgnoringOutcome(QPointer<platform::IdentityClient> identity)
{
    if (!identity)
        co_return;
    // A failed sign-out changes nothing: the view keeps showing the signed-in state.
    (void)co_await identity->signOut();
}

}  // namespace

bool focusDeckIfAvailable(deck::DeckService &deck)
{
    if (!deck.hasDeckItems())
        return false;
    app::FocusNotifier::shared().post(app::focusDeck);
    return true;
}

RootView::RootView(bool activateOnAppear, std::function<void()> onDismiss, bool showsDeck, ViewServices services,
                   QWidget *parent)
    : QWidget(parent)
    , m_activateOnAppear(activateOnAppear)
    , m_onDismiss(std::move(onDismiss))
    , m_showsDeck(showsDeck)
    , m_identity(services.identity ? services.identity : platform::IdentityClient::shared())
    , m_capture(services.capture ? services.capture : &capture::CaptureService::shared())
    , m_deck(services.deck ? services.deck : &deck::DeckService::shared())
    , m_apiBase(services.apiBase)
    , m_quit([] { QCoreApplication::quit(); })
    , m_activate([](QWidget *window) {
        window->raise();
        window->activateWindow();
    })
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addLayout(buildHeader());
    stack->addWidget(new Divider(0.6));
    buildContentArea(stack);
    stack->addWidget(new Divider(0.5));
    stack->addLayout(buildFooter());
    observeServices();
    refresh();
}

// Brand badge, title and status, and the account menu's button.
QLayout *RootView::buildHeader()
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 20, 16);
    header->setSpacing(10);
    header->addWidget(new BrandBadge, 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto *title = new TextLabel(tr("Tessaloom"));
    title->setTextStyle(14, QFont::DemiBold, LabelStyle::Primary);
    m_status = new TextLabel;
    m_status->setTextStyle(11, QFont::Normal, LabelStyle::Secondary);
    titles->addWidget(title);
    titles->addWidget(m_status);
    header->addLayout(titles);
    header->addStretch(1);
    m_accountButton = new SymbolButton(QStringLiteral("person.crop.circle"), 15, LabelStyle::Secondary);
    m_accountButton->setAccessibleName(tr("Account"));
    m_accountButton->setToolTip(tr("Account"));
    connect(m_accountButton, &QAbstractButton::clicked, this, &RootView::showAccountMenu);
    header->addWidget(m_accountButton, 0, Qt::AlignVCenter);
    return header;
}

// The slot for the loading row, sign-in form or capture field, then the one for the deck glance.
void RootView::buildContentArea(QVBoxLayout *stack)
{
    m_contentArea = new QWidget;
    m_contentLayout = new QVBoxLayout(m_contentArea);
    m_contentLayout->setSpacing(0);
    stack->addWidget(m_contentArea);

    m_deckSlot = new QVBoxLayout;
    m_deckSlot->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(m_deckSlot);
    stack->addStretch(1);
}

// Hotkey hint, captures waiting to sync, settings and quit.
QLayout *RootView::buildFooter()
{
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(20, 10, 20, 10);
    footer->setSpacing(6);
    // The default combination in the desktop's names for its keys; it does not follow a recorded one.
    m_hotkeyHint = new HotkeyHint({tr("Ctrl"), tr("Super"), QStringLiteral("C")}, tr("Control Super C"));
    footer->addWidget(m_hotkeyHint, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    m_syncCount = new TextLabel;
    m_syncCount->setTextStyle(11, QFont::Normal, LabelStyle::Tertiary);
    m_syncCount->setContentsMargins(0, 0, 10, 0);
    // A count is read whole: the hint's text gives way first.
    m_syncCount->setSizePolicy(QSizePolicy::Fixed, m_syncCount->sizePolicy().verticalPolicy());
    footer->addWidget(m_syncCount, 0, Qt::AlignVCenter);
    m_settingsButton = new SymbolButton(QStringLiteral("gearshape"), 12, LabelStyle::Secondary);
    m_settingsButton->setContentsMargins(0, 0, 10, 0);
    m_settingsButton->setAccessibleName(tr("Settings"));
    m_settingsButton->setToolTip(tr("Settings"));
    connect(m_settingsButton, &QAbstractButton::clicked, this, [this] {
        if (m_openSettings)
            m_openSettings();
    });
    footer->addWidget(m_settingsButton, 0, Qt::AlignVCenter);
    m_quitButton = new TextButton(tr("Quit"), 11, LabelStyle::Secondary);
    connect(m_quitButton, &QAbstractButton::clicked, this, [this] {
        if (m_quit)
            m_quit();
    });
    footer->addWidget(m_quitButton, 0, Qt::AlignVCenter);
    return footer;
}

// What the view follows: the identity client's state and the number of captures waiting.
void RootView::observeServices()
{
    if (m_identity) {
        connect(m_identity, &platform::IdentityClient::isLoadedChanged, this, &RootView::refresh);
        connect(m_identity, &platform::IdentityClient::currentUserChanged, this, &RootView::refresh);
    }
    if (m_capture)
        connect(m_capture, &capture::CaptureService::pendingCountChanged, this, &RootView::refresh);
}

RootView::~RootView() = default;

bool RootView::isLoaded() const
{
    return m_identity && m_identity->isLoaded();
}

bool RootView::isSignedIn() const
{
    return m_identity && m_identity->currentUser().has_value();
}

QString RootView::statusText() const
{
    return m_status->text();
}

bool RootView::hasAccountMenu() const
{
    return !m_accountButton->isHidden();
}

QString RootView::accountMenuHeading() const
{
    const auto user = m_identity ? m_identity->currentUser() : std::nullopt;
    if (user && !user->primaryEmail.isEmpty())
        return user->primaryEmail;
    return tr("Signed in");
}

QWidget *RootView::syncCountLabel() const
{
    return m_syncCount;
}

QString RootView::syncCountText() const
{
    return m_syncCount->isHidden() ? QString() : m_syncCount->text();
}

QString RootView::syncCountAccessibleText() const
{
    return m_syncCount->isHidden() ? QString() : m_syncCount->accessibleName();
}

int RootView::contentBottomPadding() const
{
    return m_contentLayout->contentsMargins().bottom();
}

void RootView::refresh()
{
    const bool loaded = isLoaded();
    const bool signedIn = isSignedIn();
    const bool deckShown = m_showsDeck && loaded && signedIn;

    Content content = Content::Loading;
    if (!loaded) {
        m_status->setText(tr("Connecting…"));
    } else if (!signedIn) {
        m_status->setText(tr("Sign in to continue"));
        content = Content::SignIn;
    } else {
        m_status->setText(tr("Quick capture"));
        content = Content::Capture;
    }
    m_accountButton->setVisible(signedIn);
    m_contentLayout->setContentsMargins(20, 16, 20, deckShown ? 10 : 16);
    if (!m_contentBuilt || content != m_content)
        replaceContent(content);

    // The glance is made fresh each time it is shown: no selection, no hover, no focus.
    if (deckShown && !m_deckGlance) {
        m_deckGlance = new DeckGlanceView(m_deck, m_identity, m_apiBase);
        m_deckSlot->addWidget(m_deckGlance);
        // Shown now rather than on the next turn, so that its height counts against the limit at once.
        m_deckGlance->show();
        fitToHeightLimit();
    } else if (!deckShown && m_deckGlance) {
        delete m_deckGlance;
        m_deckGlance = nullptr;
    }

    const qint64 pending = m_capture ? m_capture->pendingCount() : 0;
    m_syncCount->setVisible(pending >= 1);
    if (pending >= 1) {
        m_syncCount->setText(tr("%1 to sync").arg(pending));
        m_syncCount->setAccessibleName(pending == 1 ? tr("1 capture waiting to sync")
                                                    : tr("%1 captures waiting to sync").arg(pending));
    }
}

void RootView::replaceContent(Content content)
{
    m_content = content;
    m_contentBuilt = true;
    // A new child starts with fresh state (an empty sign-in form, no capture feedback).
    delete m_contentChild;
    m_contentChild = nullptr;
    m_captureView = nullptr;
    m_signInView = nullptr;

    switch (content) {
    case Content::Loading: {
        auto *row = new QWidget;
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 10, 0, 10);
        layout->setSpacing(10);
        layout->addWidget(new Spinner(nullptr, 16));
        auto *text = new TextLabel(tr("Reaching Tessaloom…"));
        text->setTextStyle(12, QFont::Normal, LabelStyle::Secondary);
        layout->addWidget(text);
        layout->addStretch(1);
        m_contentChild = row;
        break;
    }
    case Content::SignIn:
        m_signInView = new SignInView(m_identity, m_capture);
        m_contentChild = m_signInView;
        break;
    case Content::Capture: {
        std::function<bool()> downArrow;
        if (m_showsDeck) {
            downArrow = [deck = m_deck] { return deck && focusDeckIfAvailable(*deck); };
        }
        m_captureView = new CaptureView(m_onDismiss, std::move(downArrow), m_capture);
        m_contentChild = m_captureView;
        break;
    }
    }
    m_contentLayout->addWidget(m_contentChild);
}

void RootView::showAccountMenu()
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The section heading, who is signed in: an inert item, drawn by the desktop's style like the
    // other items (styles that draw QMenu sections at all differ too much).
    QAction *heading = menu->addAction(accountMenuHeading());
    heading->setEnabled(false);
    QAction *signOutAction = menu->addAction(tr("Sign out"));
    connect(signOutAction, &QAction::triggered, this, &RootView::signOut);
    menu->popup(m_accountButton->mapToGlobal(
        QPoint(m_accountButton->width() - menu->sizeHint().width(), m_accountButton->height() + 4)));
}

void RootView::signOut()
{
    // Runs to its end even if the view goes away; the identity client's change redraws the view.
    runDetached([identity = m_identity]() { return signOutIgnoringOutcome(identity); });
}

void RootView::setHeightLimit(int height)
{
    m_heightLimit = height;
    fitToHeightLimit();
}

void RootView::fitToHeightLimit()
{
    if (!m_deckGlance)
        return;
    if (m_heightLimit == QWIDGETSIZE_MAX) {
        m_deckGlance->setRowsHeightLimit(QWIDGETSIZE_MAX);
        return;
    }
    // What the rest of the view takes does not depend on the rows: they get what is left.
    const int height = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
    const int others = height - m_deckGlance->rowsHeight();
    m_deckGlance->setRowsHeightLimit(m_heightLimit - others);
}

bool RootView::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // Something in the view changed its height (a message, the overflow line, the sign-in form).
    if (event->type() == QEvent::LayoutRequest)
        fitToHeightLimit();
    return handled;
}

void RootView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (m_onDismiss) {
            m_onDismiss();
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void RootView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_activateOnAppear && !event->spontaneous() && m_activate)
        m_activate(window());
}

}  // namespace tessaloom::views
