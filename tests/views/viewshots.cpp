// Renders the views in each of their states to PNG files, for people to look at.
// Usage: viewshots [output folder]   (default: ./viewshots). Run it under Xvfb or on a desktop.
#include "ViewTestSupport.h"

#include "app/SharedNames.h"
#include "common/FakeIdentityClient.h"
#include "views/CaptureField.h"
#include "views/CaptureView.h"
#include "views/DeckGlanceView.h"
#include "views/DeckRow.h"
#include "views/MenuBarLabel.h"
#include "views/PrimaryButton.h"
#include "views/RootView.h"
#include "views/SignInView.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

using namespace tessaloom;
using tessaloom::platform::IdentityUser;
using tessaloom::testing::FakeIdentityClient;
using State = tessaloom::deck::DeckService::State;

namespace {

// The hosts' widths: capture panel, main window, menu-bar window.
constexpr int panelWidth = 420;
constexpr int mainWidth = 380;
constexpr int menuBarWidth = 320;

// Output folder, set once in main before any shot is saved; each file path is built as this
// folder, a slash, the shot's name and ".png".
QString g_out;

// Waits about 90 ms in six 15 ms steps. Each qWait also processes events, so layouts, queued
// signals and timers can run before a shot is taken.
void settle()
{
    for (int i = 0; i < 6; ++i)
        QTest::qWait(15);
}

// Settles first, so the grab shows the widget after the last change and not a half-updated state.
void save(QWidget *widget, const QString &name)
{
    settle();
    widget->grab().save(g_out + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// A root view in a window of the host's width, sized to its content.
struct Scene {
    // Declared before root. Root is parented into this window by the layout, so freeing the window
    // at the end of the scene also frees the root view; root itself owns nothing.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    views::RootView *root = nullptr;

    Scene(int width, bool showsDeck, std::function<void()> dismiss, views::ViewServices services)
    {
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        root = new views::RootView(false, std::move(dismiss), showsDeck, services);
        layout->addWidget(root);
        window->setFixedWidth(width);
        window->show();
        // Makes the window active, so the views get focus and paint as they would in the front
        // window of a desktop.
        QApplication::setActiveWindow(window.get());
        fit();
    }
    // Content changes height between states, so fit runs again before every shot. heightForWidth
    // returns a negative value when the layout's height does not depend on its width; in that case
    // the size hint's height is used.
    void fit()
    {
        settle();
        window->setFixedHeight(window->heightForWidth(window->width()) > 0 ? window->heightForWidth(window->width())
                                                                           : window->sizeHint().height());
    }
    void shoot(const QString &name)
    {
        fit();
        save(window.get(), name);
    }
};

// Five tasks: three Ready and two Waiting, with and without a project name or micro tag. One title
// is long enough to wrap. The counts fill the footer.
deck::Deck sampleDeck()
{
    using deck::DeckItemStatus;
    using deck::DeckMicroTag;
    deck::Deck d;
    d.items = {deck::DeckTask{"t1", "Draft the launch announcement", QStringLiteral("Launch"), DeckMicroTag::DueSoon,
                              DeckItemStatus::Ready},
               deck::DeckTask{"t2", "Reply to Dana about the venue", std::nullopt, DeckMicroTag::QuickWin,
                              DeckItemStatus::Ready},
               deck::DeckTask{"t3", "Review the onboarding flow with design and write up every finding",
                              QStringLiteral("Onboarding"), std::nullopt, DeckItemStatus::Ready},
               deck::DeckTask{"t4", "Renew the TLS certificate", QStringLiteral("Ops"), DeckMicroTag::Blocks,
                              DeckItemStatus::Waiting},
               deck::DeckTask{"t5", "Book flights", QStringLiteral("Team"), std::nullopt, DeckItemStatus::Waiting}};
    d.attentionCount = 2;
    d.completedToday = 3;
    d.remainingHours = 2.5;
    d.overflowCount = 4;
    return d;
}

void signInScenes(FakeIdentityClient &identity, DeckFixture &deck)
{
    // No current user, so the root view shows the sign-in flow in every scene below.
    identity.setCurrentUser(std::nullopt);
    {
        CaptureFixture capture;
        // While the identity client reports it has not loaded, the root shows the loading state.
        identity.setLoaded(false);
        Scene scene(mainWidth, false, {}, {&identity, &capture.service, &deck.service, {}});
        scene.shoot(QStringLiteral("main-loading"));
        identity.setLoaded(true);
        scene.shoot(QStringLiteral("main-signin-email"));
        capture.service.setDraft(QStringLiteral("  Call the bank about the card  "));
        scene.shoot(QStringLiteral("main-signin-draft-notice"));
        // The draft is cleared before the pending count is set, so the next shot shows only the
        // pending notice and not the draft notice.
        capture.service.setDraft(QString());
        capture.makePending(3);
        auto *signIn = scene.root->signInView();
        QTest::keyClicks(signIn->emailField(), QStringLiteral("sam@example.com"));
        scene.shoot(QStringLiteral("main-signin-pending-notice"));
        // A one-hour step delay keeps the send-code request in flight, so the working state stays
        // on screen for the shot.
        identity.setStepDelay(std::chrono::hours(1));
        QTest::mouseClick(signIn->sendCodeButton(), Qt::LeftButton);
        scene.shoot(QStringLiteral("main-signin-working"));
    }
    {
        CaptureFixture capture;
        // The identity client is shared across all scenes, so the long delay from the first block
        // must be reset here.
        identity.setStepDelay(std::chrono::milliseconds(0));
        Scene scene(panelWidth, false, [] {}, {&identity, &capture.service, &deck.service, {}});
        auto *signIn = scene.root->signInView();
        // The queued error answers the next begin call, which is the Return below. The second
        // Return on the same field gets no queued error, and the next shot is of the code step.
        identity.enqueueBeginAnswer(support::unexpected(
            FakeIdentityClient::serviceError(QStringLiteral("form_identifier_not_found"), QStringLiteral("Not found"),
                                             QStringLiteral("Couldn’t find an account with that e-mail address."))));
        QTest::keyClicks(signIn->emailField(), QStringLiteral("sam@exmaple.com"));
        QTest::keyClick(signIn->emailField(), Qt::Key_Return);
        scene.shoot(QStringLiteral("panel-signin-email-error"));
        QTest::keyClick(signIn->emailField(), Qt::Key_Return);
        scene.shoot(QStringLiteral("panel-signin-code"));
        identity.enqueueSubmitCodeAnswer(support::unexpected(FakeIdentityClient::serviceError(
            QStringLiteral("form_code_incorrect"), QStringLiteral("Incorrect code"),
            QStringLiteral("The code you entered is incorrect. Check the latest e-mail and try again."))));
        QTest::keyClicks(signIn->codeField(), QStringLiteral("123455"));
        QTest::keyClick(signIn->codeField(), Qt::Key_Return);
        scene.shoot(QStringLiteral("panel-signin-code-error"));
    }
}

void captureScenes(FakeIdentityClient &identity, DeckFixture &deck)
{
    identity.setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
    // The fixture is declared before the Scene, so it is destroyed after it and the root view
    // never outlives the capture service it points to. The blocks below keep the same order.
    CaptureFixture capture;
    Scene scene(panelWidth, false, [] {}, {&identity, &capture.service, &deck.service, {}});
    auto *view = scene.root->captureView();
    auto *field = view->field();
    scene.shoot(QStringLiteral("panel-capture-hint"));
    QTest::keyClicks(field, QStringLiteral("Water the plants"));
    scene.shoot(QStringLiteral("panel-capture-typing"));
    // A whitespace-only draft submitted with Return gives the empty-capture state.
    capture.service.setDraft(QStringLiteral("   "));
    QTest::keyClick(field, Qt::Key_Return);
    scene.shoot(QStringLiteral("panel-capture-empty"));

    // Sets the fixture's answer for the next capture before Return submits it. The 300 ms wait
    // gives the result time to show.
    capture.answerDelivered();
    capture.service.setDraft(QStringLiteral("Water the plants"));
    QTest::keyClick(field, Qt::Key_Return);
    QTest::qWait(300);
    scene.shoot(QStringLiteral("panel-capture-added"));

    capture.answerQueued();
    capture.service.setDraft(QStringLiteral("Water the plants"));
    QTest::keyClick(field, Qt::Key_Return);
    QTest::qWait(300);
    scene.shoot(QStringLiteral("panel-capture-queued-1-to-sync"));

    // Lets remaining work finish before the fixture and scene are destroyed.
    settle();
}

// Each with an empty queue, so that the capture is sent at once and its answer awaited.
void interactiveScenes(FakeIdentityClient &identity, DeckFixture &deck)
{
    identity.setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
    {
        CaptureFixture capture;
        Scene scene(panelWidth, false, [] {}, {&identity, &capture.service, &deck.service, {}});
        capture.answerRejected(QStringLiteral("The server rejected this capture because its title is longer than 500 "
                                              "characters. Shorten it and try again, or split it into several tasks."));
        capture.service.setDraft(QStringLiteral("A very long task"));
        QTest::keyClick(scene.root->captureView()->field(), Qt::Key_Return);
        QTest::qWait(300);
        scene.shoot(QStringLiteral("panel-capture-rejected"));
    }
    {
        CaptureFixture capture;
        Scene scene(panelWidth, false, [] {}, {&identity, &capture.service, &deck.service, {}});
        auto *field = scene.root->captureView()->field();
        // Holding the fixture keeps the submitted capture unanswered. The field still takes typing
        // while it saves, and the six-line draft shows how the field grows.
        capture.hold();
        capture.service.setDraft(QStringLiteral("Plan the offsite"));
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClicks(field, QStringLiteral("Next one"));
        scene.shoot(QStringLiteral("panel-capture-saving"));
        capture.service.setDraft(
            QStringLiteral("First line\nsecond line\nthird line\nfourth line\nfifth line\nsixth line"));
        scene.shoot(QStringLiteral("panel-capture-six-lines"));
        // The held capture is released and awaited, so it completes before its fixture and scene
        // go away.
        capture.release();
        QTest::qWait(300);
    }
}

void deckScenes(FakeIdentityClient &identity, DeckFixture &deck)
{
    identity.setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
    CaptureFixture capture;
    capture.makePending(12);  // two digits: the footer's narrowest case
    // Both a stored deck and a loaded state are set from the same sample.
    deck.service.setLastGood(sampleDeck());
    deck.service.setState(State::loaded(sampleDeck()));
    Scene scene(menuBarWidth, true, {},
                {&identity, &capture.service, &deck.service, QUrl(QStringLiteral("http://127.0.0.1:8080/"))});
    auto *glance = scene.root->deckGlance();
    // Focusing the deck and moving down once gives a selected row. The Enter event then hovers the
    // fourth row, so one shot shows selection and hover on different rows.
    app::FocusNotifier::shared().post(app::focusDeck);
    glance->moveSelectionDown();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(glance->rows()[3], &enter);
    scene.shoot(QStringLiteral("menubar-deck"));

    scene.root->showAccountMenu();
    settle();
    // The account menu may not open as a popup, so the menu shot is saved only when one is active.
    if (QWidget *menu = QApplication::activePopupWidget()) {
        save(menu, QStringLiteral("menubar-account-menu"));
        menu->close();
    }
    // Clears the hover before the later shots.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(glance->rows()[3], &leave);

    // With the transport held, the refresh stays in flight for the refreshing shot. A transient
    // "offline" outcome is then queued and the transport released, so that fetch ends before the
    // next states are set.
    deck.transport->hold = true;
    (void)deck.service.refresh(true);
    scene.shoot(QStringLiteral("menubar-deck-refreshing"));
    deck.transport->outcomes.push_back(deck::DeckFetchOutcome::transient(QStringLiteral("offline")));
    deck.transport->release();
    settle();

    // The stored deck is cleared before the empty, error and loading states are set, so those
    // shots are not taken with it.
    deck.service.setLastGood(std::nullopt);
    deck.service.setState(State::empty());
    scene.shoot(QStringLiteral("menubar-empty"));
    deck.service.setState(State::error(deck::DeckService::unreachableMessage()));
    scene.shoot(QStringLiteral("menubar-error"));
    deck.service.setState(State::loading());
    scene.shoot(QStringLiteral("menubar-cold"));

    // On a small screen (384 points high, 1024×768 at scale 2) the rows scroll, the selection in view.
    {
        deck::Deck longDeck = sampleDeck();
        // Twelve tasks in all: the five samples plus seven follow-ups. With a height limit of 384,
        // eight moves down take the selection below the first rows, so the list must scroll to
        // keep it in view.
        for (int i = 0; i < 7; ++i)
            longDeck.items.append(deck::DeckTask{QStringLiteral("x%1").arg(i),
                                                 QStringLiteral("Follow-up %1").arg(i + 1), std::nullopt, std::nullopt,
                                                 deck::DeckItemStatus::Ready});
        deck.service.setState(State::loaded(longDeck));
        scene.root->setHeightLimit(384);
        app::FocusNotifier::shared().post(app::focusDeck);
        for (int i = 0; i < 8; ++i)
            glance->moveSelectionDown();
        scene.shoot(QStringLiteral("menubar-deck-small-screen"));
    }
    // Releases the transport hold for anything that runs after this scene.
    deck.transport->hold = false;
}

void menuBarLabels()
{
    // A 236 × 88 sheet: five 44-pixel columns plus 16 pixels of margin, and two 44-pixel bands.
    // The lower band, from y 44 to 88, is filled dark.
    QImage sheet(5 * 44 + 16, 2 * 40 + 8, QImage::Format_ARGB32);
    sheet.fill(QColor(236, 236, 236));
    QPainter painter(&sheet);
    painter.fillRect(0, 44, sheet.width(), 44, QColor(36, 36, 40));
    int x = 12;
    // Counts 0, 1, 7, 42 and 120 cover none, one digit, two digits and three digits. Each icon is
    // 22 pixels, drawn at x 12, 56, 100, 144 and 188, with 11 pixels above and below it in each
    // band (y 11 and y 55).
    for (qint64 n : {0, 1, 7, 42, 120}) {
        // The icon as the tray gets it, on a light and on a dark panel.
        painter.drawImage(x, 11, views::MenuBarLabel::render(n, 22, Qt::white));
        painter.drawImage(x, 55, views::MenuBarLabel::render(n, 22, Qt::white));
        x += 44;
    }
    painter.end();
    sheet.save(g_out + QStringLiteral("/menubar-label.png"));
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Test mode sends QStandardPaths to test-only locations, so the services do not write to the
    // user's real settings or data.
    QStandardPaths::setTestModeEnabled(true);
    // The first argument, if given, is read in the local 8-bit encoding. Otherwise the relative
    // folder "viewshots" is used; mkpath creates any missing parent folders.
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("viewshots");
    QDir().mkpath(g_out);

    FakeIdentityClient identity;
    identity.installAsShared();
    RecordingWorkspace workspace;
    DeckFixture deck;
    // Sets a rate-limit end 3600 seconds after the current UTC time, which lasts past the whole
    // run.
    deck.service.setRateLimitedUntil(QDateTime::currentDateTimeUtc().addSecs(3600));

    // One identity client and deck fixture are shared by every scene. Each scene function sets the
    // current user it needs before building its views.
    signInScenes(identity, deck);
    captureScenes(identity, deck);
    interactiveScenes(identity, deck);
    deckScenes(identity, deck);
    menuBarLabels();
    return 0;
}
