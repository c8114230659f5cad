/*
 * Exercises RootView, which chooses between a loading state, the sign-in form and the capture view
 * from the identity client's loaded flag and current user, and can add the deck glance below
 * capture. Most tests set the fakes before show because the root reads them when it is built;
 * later changes to the fakes must redraw it in place. Focus hand-offs between the capture field
 * and the glance are observed through the names posted on the shared FocusNotifier. Other tests
 * cover the footer's sync count, hotkey hint and buttons, Escape dismissal, activation on
 * appearance, and a height limit under which only the deck's rows shrink.
 */
#include "ViewTestSupport.h"

#include "app/SharedNames.h"
#include "common/FakeIdentityClient.h"
#include "views/CaptureField.h"
#include "views/CaptureView.h"
#include "views/DeckGlanceView.h"
#include "views/DeckRow.h"
#include "views/PlainButtons.h"
#include "views/RootView.h"
#include "views/SignInView.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

using namespace tessaloom;
using tessaloom::platform::IdentityUser;
using tessaloom::testing::FakeIdentityClient;
using tessaloom::views::RootView;
using Content = tessaloom::views::RootView::Content;
using State = tessaloom::deck::DeckService::State;

class TestRootView : public QObject {
    Q_OBJECT

    FakeIdentityClient *identity = nullptr;
    CaptureFixture *capture = nullptr;
    DeckFixture *deck = nullptr;
    QWidget *window = nullptr;
    RootView *root = nullptr;
    QStringList posted;
    // Counts calls to the dismiss callback, which show passes only for the panel variant.
    int dismissals = 0;
    // Counts calls to the activate callback installed by show.
    int activations = 0;

    void show(bool showsDeck, bool panel = false, bool activate = false)
    {
        window = new QWidget;
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        std::function<void()> dismiss;
        if (panel)
            dismiss = [this] { ++dismissals; };
        root = new RootView(activate, dismiss, showsDeck,
                            views::ViewServices{identity, &capture->service, &deck->service,
                                                QUrl(QStringLiteral("http://127.0.0.1:1/"))});
        // Replaces the activation action with a counter, so activation_onEveryAppearance can count
        // appearances.
        root->setActivate([this](QWidget *) { ++activations; });
        layout->addWidget(root);
        window->resize(380, 560);
        window->show();
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        identity = new FakeIdentityClient;
        identity->installAsShared();
        capture = new CaptureFixture;
        deck = new DeckFixture;
        // No fetch reaches the server in these tests unless one sets the deck itself.
        deck->service.setRateLimitedUntil(QDateTime::currentDateTimeUtc().addSecs(3600));
        posted.clear();
        dismissals = 0;
        activations = 0;
        connect(&app::FocusNotifier::shared(), &app::FocusNotifier::posted, this,
                [this](const QString &name) { posted.append(name); });
    }

    void cleanup()
    {
        disconnect(&app::FocusNotifier::shared(), nullptr, this, nullptr);
        // Releases the capture fixture and waits until saving stops, so no save is still running
        // when the services are deleted.
        capture->release();
        QTRY_VERIFY(!capture->service.isSaving());
        // The window and the root inside it go before the services and identity they hold pointers
        // to.
        delete window;
        window = nullptr;
        delete deck;
        delete capture;
        delete identity;
    }

    void stateTable_data()
    {
        // The account menu follows the presence of a user even before loading finishes, the glance
        // shows only when signed in with showsDeck, and the content's bottom padding drops from 16
        // to 10 when the glance is shown.
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("user");
        QTest::addColumn<bool>("showsDeck");
        QTest::addColumn<QString>("status");
        QTest::addColumn<Content>("content");
        QTest::addColumn<bool>("accountMenu");
        QTest::addColumn<bool>("deckShown");
        QTest::addColumn<int>("bottomPadding");
        QTest::newRow("not loaded, user present")
            << false << true << true << "Connecting…" << Content::Loading << true << false << 16;
        QTest::newRow("not loaded, nobody")
            << false << false << false << "Connecting…" << Content::Loading << false << false << 16;
        QTest::newRow("loaded, nobody, showsDeck")
            << true << false << true << "Sign in to continue" << Content::SignIn << false << false << 16;
        QTest::newRow("signed in, no deck")
            << true << true << false << "Quick capture" << Content::Capture << true << false << 16;
        QTest::newRow("signed in, deck") << true << true << true << "Quick capture" << Content::Capture << true << true
                                         << 10;
    }

    void stateTable()
    {
        QFETCH(bool, loaded);
        QFETCH(bool, user);
        QFETCH(bool, showsDeck);
        identity->setLoaded(loaded);
        if (user)
            identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
        show(showsDeck);
        QTEST(root->statusText(), "status");
        QTEST(root->content(), "content");
        QTEST(root->hasAccountMenu(), "accountMenu");
        QTEST(root->isDeckShown(), "deckShown");
        QTEST(root->contentBottomPadding(), "bottomPadding");
        // Only the active content has a view; the other accessor returns null.
        QCOMPARE(root->captureView() != nullptr, root->content() == Content::Capture);
        QCOMPARE(root->signInView() != nullptr, root->content() == Content::SignIn);
    }

    void loadingThenSignIn_redraws()
    {
        identity->setLoaded(false);
        show(true);
        QCOMPARE(root->content(), Content::Loading);
        // Each identity change redraws the existing root, moving from loading to sign-in to
        // capture without a new show.
        identity->setLoaded(true);
        QCOMPARE(root->content(), Content::SignIn);
        identity->signIn(IdentityUser{QStringLiteral("u1"), {}});
        QCOMPARE(root->content(), Content::Capture);
        QVERIFY(root->isDeckShown());
        QCOMPARE(root->accountMenuHeading(), QStringLiteral("Signed in"));  // no primary e-mail
    }

    void footerCount_data()
    {
        // Zero pending gives empty texts; the spoken form pluralises "capture" from two on.
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("none") << 0 << ""
                              << "";
        QTest::newRow("one") << 1 << "1 to sync"
                             << "1 capture waiting to sync";
        QTest::newRow("two") << 2 << "2 to sync"
                             << "2 captures waiting to sync";
    }

    void footerCount()
    {
        QFETCH(int, pending);
        show(false);
        capture->makePending(pending);
        QTEST(root->syncCountText(), "text");
        QTEST(root->syncCountAccessibleText(), "spoken");
    }

    // In the narrow menu-bar window a long count still reads whole and Quit stays in view: the hint's
    // text gives way first, the key caps never.
    void footer_narrowWindow_keepsTheCountWhole_data()
    {
        QTest::addColumn<int>("pending");
        QTest::newRow("one") << 1;
        QTest::newRow("twelve") << 12;
    }
    void footer_narrowWindow_keepsTheCountWhole()
    {
        QFETCH(int, pending);
        show(true);
        capture->makePending(pending);
        // 320 wide is the narrow menu-bar width; the count must fit its full text inside its
        // contents margins.
        window->resize(320, window->height());
        QTRY_COMPARE(root->width(), 320);
        QWidget *count = root->syncCountLabel();
        QTRY_VERIFY(count->isVisible());
        const QString text = root->syncCountText();
        QVERIFY(count->width() - count->contentsMargins().left() - count->contentsMargins().right()
                >= count->fontMetrics().horizontalAdvance(text));
        auto *hint = static_cast<views::HotkeyHint *>(root->hotkeyHint());
        // The hint is never squeezed below its minimum size hint, and the quit button's rectangle
        // must lie wholly inside the root.
        QVERIFY(hint->width() >= hint->minimumSizeHint().width());
        const QRect quit(root->quitButton()->mapTo(root, QPoint(0, 0)), root->quitButton()->size());
        QVERIFY(root->rect().contains(quit));
    }

    void footer_hintIsFixed_buttonsRunTheirActions()
    {
        show(false);
        auto *hint = static_cast<views::HotkeyHint *>(root->hotkeyHint());
        // The hint shows fixed key caps and reads them out as one phrase ending in what the
        // shortcut does.
        QCOMPARE(hint->keys(), (QStringList{QStringLiteral("Ctrl"), QStringLiteral("Super"), QStringLiteral("C")}));
        QCOMPARE(hint->accessibleName(), QStringLiteral("Control Super C to capture"));
        int settings = 0;
        int quits = 0;
        // Each footer button runs the action set on the root; one click each must count exactly
        // one.
        root->setOpenSettings([&settings] { ++settings; });
        root->setQuit([&quits] { ++quits; });
        QTest::mouseClick(root->settingsButton(), Qt::LeftButton);
        QTest::mouseClick(root->quitButton(), Qt::LeftButton);
        QCOMPARE(settings, 1);
        QCOMPARE(quits, 1);
        QCOMPARE(root->settingsButton()->accessibleName(), QStringLiteral("Settings"));
        QCOMPARE(root->settingsButton()->toolTip(), QStringLiteral("Settings"));
    }

    // Under a height limit (a small screen) only the deck's rows give way, scrolling; the capture
    // field, the rest of the glance and the footer keep their full height. The limit holds as the
    // deck changes, and one row stays in sight however low the limit.
    void heightLimit_onlyTheDeckRowsGiveWay()
    {
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
        // Twelve rows with one flagged and no overflow, loaded before show so the first layout
        // already holds them.
        deck->service.setState(State::loaded(deckOf(12, 1, 0)));
        show(true);
        // As the menu-bar window hosts it: fixed width, the window's size its content's.
        window->layout()->setSizeConstraint(QLayout::SetFixedSize);
        root->setFixedWidth(320);
        auto *glance = root->deckGlance();
        QScrollArea *rows = glance->rowsArea();
        QTRY_COMPARE(rows->height(), glance->rowsFullHeight());
        const int natural = window->height();
        const int fieldHeight = root->captureView()->height();
        const int rowHeight = glance->rows().first()->height();

        // Taking five row heights off the natural height forces the rows to scroll while
        // everything else keeps its size.
        const int limit = natural - 5 * rowHeight;
        root->setHeightLimit(limit);
        QTRY_COMPARE(window->height(), limit);
        QTRY_VERIFY(rows->verticalScrollBar()->maximum() > 0);
        QCOMPARE(root->captureView()->height(), fieldHeight);
        for (QWidget *footer : {root->hotkeyHint(), static_cast<QWidget *>(root->settingsButton()),
                                static_cast<QWidget *>(root->quitButton())}) {
            QVERIFY(footer->isVisible());
            QVERIFY(root->rect().contains(QRect(footer->mapTo(root, QPoint()), footer->size())));
        }

        // The overflow line comes: the rows make room for it.
        deck->service.setState(State::loaded(deckOf(12, 1, 4)));
        QVERIFY(!glance->overflowText().isEmpty());
        QTRY_COMPARE(window->height(), limit);
        QTRY_VERIFY(rows->height() < limit - natural + glance->rowsFullHeight());
        // A two-row deck needs less than the limit, so the window shrinks and the rows show at
        // full height.
        deck->service.setState(State::loaded(deckOf(2)));
        QTRY_VERIFY(window->height() < limit);
        QCOMPARE(rows->height(), glance->rowsFullHeight());
        deck->service.setState(State::loaded(deckOf(12, 1, 0)));
        QTRY_COMPARE(window->height(), limit);

        // A quarter of the natural height is too little for even one row, yet one row height is
        // kept.
        root->setHeightLimit(natural / 4);
        QTRY_COMPARE(rows->height(), rowHeight);
        // No limit returns the window to its natural height with nothing left to scroll.
        root->setHeightLimit(QWIDGETSIZE_MAX);
        QTRY_COMPARE(window->height(), natural);
        QCOMPARE(rows->verticalScrollBar()->maximum(), 0);
    }

    void downArrow_handOff_bothWays()
    {
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
        show(true);
        auto *field = root->captureView()->field();
        QTRY_VERIFY(field->hasFocus());

        // An empty deck (or none yet): not handled, nothing posted.
        deck->service.setState(State::empty());
        QTest::keyClick(field, Qt::Key_Down);
        QVERIFY(posted.isEmpty());
        QVERIFY(field->hasFocus());

        // With items: "tl.focusDeck" once per press, the glance takes focus on its first row.
        deck->service.setState(State::loaded(deckOf(3)));
        // Each Down posts focusDeck once; the glance takes focus and selects its first row.
        QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(posted, QStringList{app::focusDeck});
        auto *glance = root->deckGlance();
        QTRY_VERIFY(glance->hasFocus());
        QCOMPARE(glance->selected(), std::optional<int>(0));

        // Up on the first row gives focus back to the field, which clears its feedback line.
        QTest::keyClick(glance, Qt::Key_Up);
        QCOMPARE(posted, (QStringList{app::focusDeck, app::focusCapture}));
        QTRY_VERIFY(field->hasFocus());
        QCOMPARE(glance->selected(), std::nullopt);

        // Available only for a deck with rows; an error state counts as none.
        QVERIFY(views::focusDeckIfAvailable(deck->service));
        deck->service.setState(State::error(QStringLiteral("x")));
        QVERIFY(!views::focusDeckIfAvailable(deck->service));
    }

    void downArrow_withoutDeck_isNotOffered()
    {
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), {}});
        deck->service.setState(State::loaded(deckOf(3)));
        // With showsDeck false there is no glance to hand focus to, so Down posts nothing even
        // though the deck has rows.
        show(false);
        QTRY_VERIFY(root->captureView()->field()->hasFocus());
        QTest::keyClick(root->captureView()->field(), Qt::Key_Down);
        QVERIFY(posted.isEmpty());
    }

    void escape_data()
    {
        QTest::addColumn<bool>("panel");
        QTest::addColumn<int>("dismissed");
        QTest::newRow("capture panel hides") << true << 1;
        QTest::newRow("other windows do nothing") << false << 0;
    }

    void escape()
    {
        QFETCH(bool, panel);
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), {}});
        // The panel variant is shown without the deck; only it has a dismiss callback, so only it
        // counts a dismissal.
        show(!panel, panel);
        QTRY_VERIFY(root->captureView()->field()->hasFocus());
        QTest::keyClick(root->captureView()->field(), Qt::Key_Escape);
        QTEST(dismissals, "dismissed");
    }

    void escapeInGlanceWithSelection_staysInTheGlance()
    {
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), {}});
        deck->service.setState(State::loaded(deckOf(2)));
        show(true, true);
        app::FocusNotifier::shared().post(app::focusDeck);
        QTRY_VERIFY(root->deckGlance()->hasFocus());
        // Escape with a row selected returns focus to the field instead of dismissing the panel.
        QTest::keyClick(root->deckGlance(), Qt::Key_Escape);
        QCOMPARE(dismissals, 0);
        QTRY_VERIFY(root->captureView()->field()->hasFocus());
        // Without a selection the glance ignores Escape; with focus in the field the panel hides.
        QTest::keyClick(root->captureView()->field(), Qt::Key_Escape);
        QCOMPARE(dismissals, 1);
    }

    void signOut_withDeckShown_returnsToSignInForm()
    {
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("sam@example.com")});
        deck->service.setState(State::loaded(deckOf(2)));
        show(true);
        QVERIFY(root->isDeckShown());
        QCOMPARE(root->accountMenuHeading(), QStringLiteral("sam@example.com"));
        QCOMPARE(root->accountButton()->accessibleName(), QStringLiteral("Account"));
        // Signing out moves back to the sign-in form and drops the glance, the account menu and
        // the capture status.
        root->signOut();
        QTRY_COMPARE(identity->signOutCalls(), 1);
        QTRY_COMPARE(root->content(), Content::SignIn);
        QVERIFY(!root->isDeckShown());
        QVERIFY(!root->hasAccountMenu());
        QCOMPARE(root->statusText(), QStringLiteral("Sign in to continue"));
    }

    void failedSignOut_keepsSignedInState()
    {
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), {}});
        // The queued network error becomes the answer to the next sign-out, which must leave
        // capture in place.
        identity->enqueueSignOutAnswer(support::unexpected(FakeIdentityClient::networkError(7)));
        show(false);
        root->signOut();
        QTRY_COMPARE(identity->signOutCalls(), 1);
        QCOMPARE(root->content(), Content::Capture);
    }

    void activation_onEveryAppearance()
    {
        // Activation runs on every appearance when enabled: once on the first show and again after
        // hide and show.
        show(false, false, true);
        QCOMPARE(activations, 1);
        window->hide();
        window->show();
        QCOMPARE(activations, 2);
        // A second window built with activate false must never call the callback.
        delete window;
        window = nullptr;
        activations = 0;
        show(true, false, false);
        QCOMPARE(activations, 0);
    }

    void contentSwitch_givesFreshSignInForm()
    {
        show(false);
        // Text typed into the sign-in form must not survive a switch to capture and back; the new
        // form starts empty.
        root->signInView()->emailField()->setText(QStringLiteral("typed@example.com"));
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), {}});
        identity->setCurrentUser(std::nullopt);
        QCOMPARE(root->signInView()->emailField()->text(), QString());
    }
};

QTEST_MAIN(TestRootView)
#include "tst_rootview.moc"
