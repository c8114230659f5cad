/*
 * Drives a DeckGlanceView placed in a parent window against a fake identity client, a deck fixture
 * whose service state each test sets directly, and a workspace that records opened links. The
 * tests check what the glance renders, its keyboard selection, focus hand-offs, scrolling under a
 * height limit and its reaction to user changes. init builds the fakes fresh for each test
 * function and cleanup deletes them, so show must run before anything touches glance or window.
 * Focus requests travel through the shared FocusNotifier, and every posted name is collected in
 * posted. The file ends with MenuBarLabel's title, spoken text and badge image, read from the same
 * deck service.
 */
#include "ViewTestSupport.h"
#include "common/FakeIdentityClient.h"

#include "app/SharedNames.h"
#include "views/DeckGlanceView.h"
#include "views/DeckRow.h"
#include "views/MenuBarLabel.h"

#include <QEnterEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

using namespace tessaloom;
using tessaloom::deck::DeckService;
using tessaloom::platform::IdentityUser;
using tessaloom::testing::FakeIdentityClient;
using tessaloom::views::DeckGlanceView;
using State = tessaloom::deck::DeckService::State;
using Kind = DeckGlanceView::Render::Kind;

namespace {

// Catches the keys the glance passes on.
class Parent final : public QWidget {
public:
    // Keys that bubbled past the glance because it left them unhandled; an empty list means the
    // glance consumed every key sent.
    QList<int> keys;

protected:
    // Records each key that reaches the window and stops it there, so the list holds exactly what
    // the glance passed on.
    void keyPressEvent(QKeyEvent *event) override { keys.append(event->key()); }
};

// Ends in a slash so task links land under /api/; the keys test expects opening the task with id
// t1 to give .../api/tasks/t1.
const QUrl apiBase(QStringLiteral("http://127.0.0.1:8080/api/"));

// Whether `widget` shows whole inside the rows' scroll area.
bool wholeInView(const QScrollArea *area, const QWidget *widget)
{
    // Maps the widget's top-left into viewport coordinates and keeps the widget's own size, so a
    // row partly scrolled out gives a rectangle that spills past the viewport and fails the
    // contains check.
    const QRect inViewport(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
    return area->viewport()->rect().contains(inViewport);
}

}  // namespace

class TestDeckGlanceView : public QObject {
    Q_OBJECT

    FakeIdentityClient *identity = nullptr;
    DeckFixture *deck = nullptr;
    RecordingWorkspace *workspace = nullptr;
    // Created by show and deleted in cleanup; the glance sits in its layout, so deleting the
    // window also deletes the glance, which is why cleanup only nulls glance.
    Parent *window = nullptr;
    DeckGlanceView *glance = nullptr;
    // Names posted on the shared FocusNotifier since init, appended by the connection made there;
    // tests clear it before the key whose effect they check.
    QStringList posted;

    // A glance in a window. Unless `refreshes`, a server pause keeps the unforced refresh of showing
    // it from changing the state under the test.
    void show(State state, std::optional<tessaloom::deck::Deck> lastGood = std::nullopt, bool refreshes = false)
    {
        // The state and last good deck are set before the glance is built, so its first render
        // already reflects them.
        deck->service.setState(state);
        deck->service.setLastGood(lastGood);
        if (!refreshes)
            deck->service.setRateLimitedUntil(QDateTime::currentDateTimeUtc().addSecs(3600));
        window = new Parent;
        auto *layout = new QVBoxLayout(window);
        glance = new DeckGlanceView(&deck->service, identity, apiBase);
        layout->addWidget(glance);
        window->resize(380, 400);
        window->show();
        // The window must be active for focus requests to move keyboard focus, which focusGlance
        // and the key tests depend on.
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void focusGlance()
    {
        // Posts the same focus name the capture field's Down arrow posts; QTRY_VERIFY polls
        // because focus may only land after pending events run.
        app::FocusNotifier::shared().post(app::focusDeck);
        QTRY_VERIFY(glance->hasFocus());
    }

private Q_SLOTS:
    // Switches QStandardPaths to its test locations so anything the views store stays out of the
    // user's real directories.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        identity = new FakeIdentityClient;
        // Made the shared client so the glance and the deck service see this fake's user changes.
        identity->installAsShared();
        // A known user u1 lets the user-change tests leave it, and lets sameUserAgain set the same
        // id with another e-mail.
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("a@example.com")});
        deck = new DeckFixture;
        workspace = new RecordingWorkspace;
        posted.clear();
        connect(&app::FocusNotifier::shared(), &app::FocusNotifier::posted, this,
                [this](const QString &name) { posted.append(name); });
    }

    void cleanup()
    {
        // The notifier is shared across test functions and init connects again each time; without
        // this disconnect every later test would record each posted name several times.
        disconnect(&app::FocusNotifier::shared(), nullptr, this, nullptr);
        // Lets a fetch held by hold run to completion before the window and service are deleted.
        deck->transport->release();
        // The window, and with it the glance, goes first, because the glance holds pointers to the
        // deck service and identity deleted after it.
        delete window;
        window = nullptr;
        glance = nullptr;
        delete workspace;
        delete deck;
        delete identity;
    }

    // Rows cover each service state with and without a last good deck: loaded ignores lastGood,
    // error shows only its message, idle and loading fall back to lastGood or to the cold text,
    // and a last good deck with no items renders as Empty. The second deckOf argument shows in the
    // header as the flagged count, e.g. deckOf(4, 12) gives four rows and "12 flagged".
    void render_followsServiceState_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<std::optional<tessaloom::deck::Deck>>("lastGood");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("body");
        using OptDeck = std::optional<tessaloom::deck::Deck>;
        const QString coldText = QStringLiteral("Reaching Tessaloom…");
        const QString emptyText = QStringLiteral("Nothing in today's deck. Capture something above.");
        QTest::newRow("loaded") << State::loaded(deckOf(3, 2)) << OptDeck() << Kind::Rows << 3 << "2 flagged"
                                << "";
        QTest::newRow("loaded, lastGood ignored")
            << State::loaded(deckOf(2)) << OptDeck(deckOf(5)) << Kind::Rows << 2 << "All clear"
            << "";
        QTest::newRow("error") << State::error(QStringLiteral("Couldn’t reach Tessaloom.")) << OptDeck(deckOf(4))
                               << Kind::Error << 0 << ""
                               << "Couldn’t reach Tessaloom.";
        QTest::newRow("idle, nothing yet") << State::idle() << OptDeck() << Kind::Cold << 0 << "" << coldText;
        QTest::newRow("loading, nothing yet") << State::loading() << OptDeck() << Kind::Cold << 0 << "" << coldText;
        QTest::newRow("idle, last good") << State::idle() << OptDeck(deckOf(4, 12)) << Kind::Rows << 4 << "12 flagged"
                                         << "";
        QTest::newRow("loading, last good")
            << State::loading() << OptDeck(deckOf(1, 1)) << Kind::Rows << 1 << "1 flagged"
            << "";
        QTest::newRow("loading, last good empty")
            << State::loading() << OptDeck(deckOf(0)) << Kind::Empty << 0 << "All clear" << emptyText;
        QTest::newRow("empty") << State::empty() << OptDeck() << Kind::Empty << 0 << "All clear" << emptyText;
    }

    void render_followsServiceState()
    {
        QFETCH(State, state);
        QFETCH(std::optional<tessaloom::deck::Deck>, lastGood);
        QFETCH(int, rows);
        show(state, lastGood);
        QTEST(glance->render().kind, "kind");
        QCOMPARE(glance->shownTaskCount(), rows);
        QCOMPARE(glance->rows().size(), rows);
        QTEST(glance->headerStatusText(), "status");
        QTEST(glance->bodyText(), "body");
        // Only a glance with rows accepts Tab focus; with none it takes no focus and keys go past
        // it.
        QCOMPARE(glance->focusPolicy(), rows > 0 ? Qt::TabFocus : Qt::NoFocus);
    }

    void headerStatus_refreshOverShownDeck_showsSpinner()
    {
        // hold keeps the fetch pending, so the refresh started by showing stays in progress long
        // enough to see the spinner.
        deck->transport->hold = true;
        show(State::loaded(deckOf(3, 5)), deckOf(3, 5), true);
        QTRY_VERIFY(deck->service.isRefreshing());  // the refresh started by showing the glance
        // A refresh over a deck already shown swaps the header's flagged count for a spinner while
        // the three rows stay in place.
        QVERIFY(glance->headerShowsSpinner());
        QCOMPARE(glance->headerStatusText(), QString());
        QCOMPARE(glance->rows().size(), 3);

        // Queues the answer the held fetch will receive, then releases it; once the refresh ends
        // the count "5 flagged" comes back.
        deck->transport->outcomes.push_back(tessaloom::deck::DeckFetchOutcome::loaded(deckOf(3, 5)));
        deck->transport->release();
        QTRY_VERIFY(!deck->service.isRefreshing());
        QVERIFY(!glance->headerShowsSpinner());
        QCOMPARE(glance->headerStatusText(), QStringLiteral("5 flagged"));
    }

    // With nothing shown yet, a first fetch leaves the header empty and without a spinner; the
    // cold body carries the waiting state instead.
    void headerStatus_firstFetch_isEmptyAndBodySpins()
    {
        deck->transport->hold = true;
        show(State::idle(), std::nullopt, true);
        QTRY_VERIFY(deck->service.isRefreshing());
        QVERIFY(!glance->headerShowsSpinner());
        QCOMPARE(glance->headerStatusText(), QString());
        QCOMPARE(glance->render().kind, Kind::Cold);
    }

    void overflowAndSummary_data()
    {
        QTest::addColumn<qint64>("overflow");
        QTest::addColumn<QString>("overflowText");
        QTest::newRow("no overflow") << qint64(0) << "";
        QTest::newRow("one more") << qint64(1) << "+1 more in deck";
        QTest::newRow("many more") << qint64(14) << "+14 more in deck";
    }

    void overflowAndSummary()
    {
        QFETCH(qint64, overflow);
        // The extra deckOf arguments are the overflow count, done count and hours left; 2.5 hours
        // rounds half up to the "~3h" in the summary, as in the GlanceTexts table.
        show(State::loaded(deckOf(2, 0, overflow, 3, 2.5)));
        QTEST(glance->overflowText(), "overflowText");
        QCOMPARE(glance->summaryText(), QStringLiteral("3 done · ~3h left"));
        QCOMPARE(glance->summaryAccessibleText(), QStringLiteral("3 completed today, about 3 hours left"));
    }

    void rows_carryOneAccessibleLabel()
    {
        tessaloom::deck::Deck d = deckOf(0);
        // The second task has an empty project and the third has neither project nor tag, to show
        // how the row label joins missing and empty parts.
        d.items = {deckTask("a", "Write brief", QStringLiteral("Launch"), tessaloom::deck::DeckMicroTag::DueSoon),
                   deckTask("b", "Write brief", QString(), tessaloom::deck::DeckMicroTag::DueSoon),
                   deckTask("c", "Write brief")};
        show(State::loaded(d));
        const auto rows = glance->rows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]->accessibleName(), QStringLiteral("Write brief, Launch, Due soon"));
        // An empty project is kept as an empty field, leaving two commas, while an absent one is
        // dropped entirely.
        QCOMPARE(rows[1]->accessibleName(), QStringLiteral("Write brief, , Due soon"));
        QCOMPARE(rows[2]->accessibleName(), QStringLiteral("Write brief"));
        // A ready task with no micro tag has no pill at all, not an empty one.
        QCOMPARE(rows[2]->pillText(), std::nullopt);
    }

    // Keys, from a given selection (-1: none), with the glance focused.
    void keys_data()
    {
        // handled means no key reached the window; handsFocusBack means focusCapture was posted
        // and the glance lost focus; opened is the expected link or empty for none.
        QTest::addColumn<int>("tasks");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<bool>("handsFocusBack");
        QTest::addColumn<QString>("opened");
        QTest::newRow("down selects next") << 3 << 0 << int(Qt::Key_Down) << 1 << true << false << "";
        QTest::newRow("down stops on last") << 3 << 2 << int(Qt::Key_Down) << 2 << true << false << "";
        QTest::newRow("up moves up") << 3 << 2 << int(Qt::Key_Up) << 1 << true << false << "";
        // Up on the first row clears the selection and hands focus back to capture rather than
        // staying put.
        QTest::newRow("up on first hands back") << 3 << 0 << int(Qt::Key_Up) << -1 << true << true << "";
        // Row 1 holds the task with id t1 here, so Return opens its link built from apiBase.
        QTest::newRow("return opens selected")
            << 3 << 1 << int(Qt::Key_Return) << 1 << true << false << "http://127.0.0.1:8080/api/tasks/t1";
        QTest::newRow("escape hands back") << 3 << 1 << int(Qt::Key_Escape) << -1 << true << true << "";
    }

    void keys()
    {
        QFETCH(int, tasks);
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, to);
        QFETCH(bool, handled);
        QFETCH(bool, handsFocusBack);
        QFETCH(QString, opened);
        show(State::loaded(deckOf(tasks)));
        focusGlance();
        // Focusing a glance with no selection selects the first row.
        QCOMPARE(glance->selected(), std::optional<int>(0));
        // Moves down from row 0 to the starting row the data row names.
        for (int row = 0; row < from; ++row)
            QTest::keyClick(glance, Qt::Key_Down);
        QCOMPARE(glance->selected(), std::optional<int>(from));
        posted.clear();

        QTest::keyClick(glance, Qt::Key(key));
        QCOMPARE(glance->selected(), to < 0 ? std::nullopt : std::optional<int>(to));
        // A handled key never reaches the window, so an empty keys list equals handled.
        QCOMPARE(window->keys.isEmpty(), handled);
        QCOMPARE(posted, handsFocusBack ? QStringList{app::focusCapture} : QStringList{});
        QCOMPARE(glance->hasFocus(), !handsFocusBack);
        // Only Return with a selection opens a link; every other row expects nothing opened.
        QCOMPARE(workspace->opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
    }

    void keys_withNothingToActOn_passOn()
    {
        show(State::loaded(deckOf(2)));
        // Return and Escape with no selection are ignored and reach the enclosing view.
        QVERIFY(!glance->openSelectedTask());
        QVERIFY(!glance->escapeToCapture());
        // Up with no selection still hands focus back.
        QVERIFY(glance->moveSelectionUp());
        QCOMPARE(posted, QStringList{app::focusCapture});

        // Switching to empty removes every row, so Down has nothing to move to and the glance
        // drops its Tab focus.
        deck->service.setState(State::empty());
        QVERIFY(!glance->moveSelectionDown());
        QCOMPARE(glance->focusPolicy(), Qt::NoFocus);
        // Focus is forced despite NoFocus so the keys are delivered to the glance and must bubble
        // up unhandled.
        glance->setFocus();
        QTest::keyClick(glance, Qt::Key_Down);
        QTest::keyClick(glance, Qt::Key_Return);
        QTest::keyClick(glance, Qt::Key_Escape);
        QCOMPARE(window->keys, (QList<int>{Qt::Key_Down, Qt::Key_Return, Qt::Key_Escape}));
        QVERIFY(workspace->opened.isEmpty());
    }

    void focusDeck_selectsFirstOnlyWhenNoneSelected()
    {
        show(State::loaded(deckOf(4)));
        focusGlance();
        QCOMPARE(glance->selected(), std::optional<int>(0));
        QTest::keyClick(glance, Qt::Key_Down);
        QTest::keyClick(glance, Qt::Key_Down);
        // A second focusDeck with row 2 already selected keeps that selection rather than jumping
        // back to the first row.
        app::FocusNotifier::shared().post(app::focusDeck);
        QCOMPARE(glance->selected(), std::optional<int>(2));
        QVERIFY(glance->hasFocus());

        // Focus leaving for another widget drops the selection.
        auto *other = new QWidget(window);
        // StrongFocus is needed for setFocus to move focus away from the glance.
        other->setFocusPolicy(Qt::StrongFocus);
        other->show();
        other->setFocus();
        QTRY_VERIFY(!glance->hasFocus());
        QCOMPARE(glance->selected(), std::nullopt);
    }

    void focusDeck_withNothingShown_doesNothing()
    {
        // Loading with no last good deck shows no rows, so the focus request selects nothing and
        // takes no focus.
        show(State::loading());
        app::FocusNotifier::shared().post(app::focusDeck);
        QCOMPARE(glance->selected(), std::nullopt);
        QVERIFY(!glance->hasFocus());
    }

    // Without a limit the rows take their full height and nothing scrolls; under one they scroll and
    // the keyboard's selection stays in view, also when the limit changes under it.
    void rowsHeightLimit_rowsScroll_selectionStaysInView()
    {
        // Twelve rows with three more beyond them; the taller window gives the rows room for their
        // full height.
        show(State::loaded(deckOf(12, 0, 3)));
        window->resize(380, 700);
        QScrollArea *area = glance->rowsArea();
        const int full = glance->rowsFullHeight();
        const int row = glance->rows().first()->sizeHint().height();
        QCOMPARE(glance->rowsHeight(), full);
        QTRY_COMPARE(area->height(), full);
        // A scroll maximum of zero means every row fits without scrolling.
        QCOMPARE(area->verticalScrollBar()->maximum(), 0);
        // The scroll area never takes focus itself, so arrow keys keep reaching the glance.
        QCOMPARE(area->focusPolicy(), Qt::NoFocus);

        // A limit of exactly three row heights leaves nine rows to scroll.
        const int limit = 3 * row;
        glance->setRowsHeightLimit(limit);
        QCOMPARE(glance->rowsHeight(), limit);
        QTRY_COMPARE(area->height(), limit);
        QTRY_VERIFY(area->verticalScrollBar()->maximum() > 0);
        // The overflow line still counts the three tasks beyond the deck, not the rows hidden by
        // scrolling.
        QVERIFY(glance->overflowText().startsWith(QStringLiteral("+3")));

        focusGlance();
        QVERIFY(wholeInView(area, glance->rows().first()));
        // Each Down must scroll just enough to bring the newly selected row wholly into view; the
        // row index is printed on failure.
        for (int i = 1; i < 12; ++i) {
            QTest::keyClick(glance, Qt::Key_Down);
            QVERIFY2(wholeInView(area, glance->rows().at(i)), qPrintable(QString::number(i)));
        }
        // Selecting the last row scrolls fully to the bottom.
        QCOMPARE(area->verticalScrollBar()->value(), area->verticalScrollBar()->maximum());
        // Less room still (another screen): the selected row stays in sight.
        glance->setRowsHeightLimit(2 * row);
        QTRY_COMPARE(area->height(), 2 * row);
        QTRY_VERIFY(wholeInView(area, glance->rows().at(11)));
        glance->setRowsHeightLimit(limit);
        QTRY_COMPARE(area->height(), limit);
        // Walking back up from row 10 to row 0 keeps each selection in view and ends scrolled to
        // the top.
        for (int i = 10; i >= 0; --i) {
            QTest::keyClick(glance, Qt::Key_Up);
            QVERIFY2(wholeInView(area, glance->rows().at(i)), qPrintable(QString::number(i)));
        }
        QCOMPARE(area->verticalScrollBar()->value(), 0);
        QVERIFY(glance->hasFocus());

        // However little room there is, one row stays in sight; no limit shows them all again.
        glance->setRowsHeightLimit(row / 2);
        QCOMPARE(glance->rowsHeight(), row);
        // QWIDGETSIZE_MAX counts as no limit and restores the full height.
        glance->setRowsHeightLimit(QWIDGETSIZE_MAX);
        QCOMPARE(glance->rowsHeight(), full);
        QTRY_COMPARE(area->height(), full);
    }

    // A deck that arrives while a limit holds is limited too; a shorter one is not stretched.
    void rowsHeightLimit_holdsForLaterDecks()
    {
        show(State::loaded(deckOf(2)));
        const int row = glance->rows().first()->sizeHint().height();
        // The limit of four rows exceeds what two rows need, so the rows keep their full height
        // instead of being stretched to it.
        glance->setRowsHeightLimit(4 * row);
        QCOMPARE(glance->rowsHeight(), glance->rowsFullHeight());
        // A later twelve-row deck is held to the stored limit without setting it again.
        deck->service.setState(State::loaded(deckOf(12)));
        QCOMPARE(glance->rowsHeight(), 4 * row);
        QTRY_COMPARE(glance->rowsArea()->height(), 4 * row);
        // An empty deck shows no rows and takes no height at all.
        deck->service.setState(State::empty());
        QCOMPARE(glance->rowsHeight(), 0);
    }

    void shrinkingList_clampsSelection()
    {
        show(State::loaded(deckOf(5)));
        focusGlance();
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(glance, Qt::Key_Down);
        QCOMPARE(glance->selected(), std::optional<int>(4));
        // Row 4 cannot exist in a two-row list, so the selection clamps to the last row, index 1,
        // and that row draws as selected.
        deck->service.setState(State::loaded(deckOf(2)));
        QCOMPARE(glance->selected(), std::optional<int>(1));
        QCOMPARE(glance->rows().size(), 2);
        QVERIFY(glance->rows()[1]->isSelected());
        deck->service.setState(State::loaded(deckOf(4)));
        QCOMPARE(glance->selected(), std::optional<int>(1));  // a selection inside the list keeps its index
        // With no rows the selection is cleared rather than clamped.
        deck->service.setState(State::empty());
        QCOMPARE(glance->selected(), std::nullopt);
    }

    void userChange_forgetsDeckAndForcesRefresh_data()
    {
        // An empty optional stands for signing out; a value is the id of the next user to sign in.
        QTest::addColumn<std::optional<QString>>("next");
        QTest::newRow("sign-out") << std::optional<QString>();
        QTest::newRow("another user") << std::optional<QString>(QStringLiteral("u2"));
    }

    void userChange_forgetsDeckAndForcesRefresh()
    {
        QFETCH(std::optional<QString>, next);
        // Queues the answer for the unforced refresh that showing the glance starts.
        deck->transport->outcomes.push_back(tessaloom::deck::DeckFetchOutcome::loaded(deckOf(3)));
        show(State::loaded(deckOf(3)), deckOf(3), true);
        QTRY_COMPARE(deck->transport->calls, 1);  // the unforced refresh of showing it
        QTRY_VERIFY(!deck->service.isRefreshing());
        const int callsBefore = deck->transport->calls;
        focusGlance();
        // A fresh last fetch and a rate limit would block any unforced refresh; hold keeps the
        // forced one pending so isRefreshing can be observed.
        deck->service.setLastFetch(QDateTime::currentDateTimeUtc());
        deck->service.setRateLimitedUntil(QDateTime::currentDateTimeUtc().addSecs(60));
        deck->transport->hold = true;

        if (next)
            identity->signIn(IdentityUser{*next, QStringLiteral("b@example.com")});
        else
            identity->signOutNow();

        // A user change clears the last good deck, last fetch time and rate limit, and the
        // selection.
        QCOMPARE(deck->service.lastGood(), std::nullopt);
        QCOMPARE(deck->service.lastFetch(), std::nullopt);
        QCOMPARE(deck->service.rateLimitedUntil(), std::nullopt);
        QCOMPARE(glance->selected(), std::nullopt);
        // The forced refresh is under way (a rate-limit or throttle would have stopped an unforced one).
        QCOMPARE(deck->transport->calls, callsBefore + 1);
        QVERIFY(deck->service.isRefreshing());
        // With the last good deck gone and the refresh pending, the glance falls back to the cold
        // render.
        QCOMPARE(glance->render().kind, Kind::Cold);
    }

    void sameUserAgain_changesNothing()
    {
        show(State::loaded(deckOf(2)), deckOf(2));
        const int calls = deck->transport->calls;
        // Same id u1 with a different e-mail counts as the same user: the deck is kept and no
        // fetch starts.
        identity->setCurrentUser(IdentityUser{QStringLiteral("u1"), QStringLiteral("other@example.com")});
        QVERIFY(deck->service.lastGood().has_value());
        QCOMPARE(deck->transport->calls, calls);
    }

    void shownAndActivation_startUnforcedRefreshes()
    {
        show(State::idle(), std::nullopt, true);
        QTRY_COMPARE(deck->transport->calls, 1);
        QTRY_VERIFY(!deck->service.isRefreshing());
        // Becoming active starts one unforced refresh; going inactive starts none, so the call
        // count stays at 2.
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(deck->transport->calls, 2);  // the refresh starts its fetch within the handler
        QTRY_VERIFY(!deck->service.isRefreshing());
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
        QCOMPARE(deck->transport->calls, 2);
    }

    void click_opensTaskWithoutSelecting_idIsOnePathSegment()
    {
        tessaloom::deck::Deck d = deckOf(0);
        // An id with a slash, space, question mark and hash must end up as one percent-encoded
        // path segment.
        d.items = {deckTask(QStringLiteral("a/b c?d#e"), QStringLiteral("Odd id")), deckTask("t1", "Plain")};
        show(State::loaded(d));
        // A focused line edit shows that clicking a row leaves focus where it was.
        auto *field = new QLineEdit(window);
        field->show();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QCOMPARE(glance->rows().size(), 2);
        QTest::mouseClick(glance->rows()[0], Qt::LeftButton, {}, QPoint(2, 2));  // an empty part of the row
        // The click opens the task directly, without selecting the row or taking focus.
        QCOMPARE(workspace->opened,
                 QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:8080/api/tasks/a%2Fb%20c%3Fd%23e"))});
        QCOMPARE(workspace->opened.first().path(QUrl::FullyEncoded), QStringLiteral("/api/tasks/a%2Fb%20c%3Fd%23e"));
        QCOMPARE(glance->selected(), std::nullopt);
        QVERIFY(field->hasFocus());

        // A base without a trailing slash still gets tasks/ appended after its last segment rather
        // than replacing it.
        const DeckGlanceView noSlash(&deck->service, identity, QUrl(QStringLiteral("http://127.0.0.1:9/base")));
        QCOMPARE(noSlash.taskUrl(QStringLiteral("t9")), QUrl(QStringLiteral("http://127.0.0.1:9/base/tasks/t9")));
    }

    void hover_enterBeforeLeave_keepsNewRow()
    {
        show(State::loaded(deckOf(5)));
        const auto rows = glance->rows();
        QCOMPARE(rows.size(), 5);
        // One enter and one leave event are reused on several rows; the row that receives the
        // event decides which hover changes.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(rows[3], &enter);
        QCOMPARE(glance->hovered(), std::optional<int>(3));
        // Enter on row 4 arrives before leave on row 3; the late leave must not clear the hover
        // that row 4 just took.
        QApplication::sendEvent(rows[4], &enter);
        QApplication::sendEvent(rows[3], &leave);
        QCOMPARE(glance->hovered(), std::optional<int>(4));
        QVERIFY(rows[4]->isHovered() && !rows[3]->isHovered());
        // 0.04 is the hover background; a selected row draws at 0.06 even while hovered.
        QCOMPARE(rows[4]->backgroundOpacity(), 0.04);
        QApplication::sendEvent(rows[4], &leave);
        QCOMPARE(glance->hovered(), std::nullopt);

        focusGlance();
        QApplication::sendEvent(rows[0], &enter);
        QCOMPARE(rows[0]->backgroundOpacity(), 0.06);  // selection wins over hover
    }

    void menuBarLabel_texts_data()
    {
        QTest::addColumn<qint64>("flagged");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("spoken");
        // Zero or a negative flagged count gives an empty title and the plain name; a positive
        // count adds "item" for one and "items" otherwise.
        QTest::newRow("none") << qint64(0) << ""
                              << "Tessaloom";
        QTest::newRow("negative") << qint64(-2) << ""
                                  << "Tessaloom";
        QTest::newRow("one") << qint64(1) << "1"
                             << "Tessaloom, 1 item flagged";
        QTest::newRow("seven") << qint64(7) << "7"
                               << "Tessaloom, 7 items flagged";
    }

    void menuBarLabel_texts()
    {
        QFETCH(qint64, flagged);
        tessaloom::views::MenuBarLabel label(&deck->service);
        QSignalSpy changed(&label, &tessaloom::views::MenuBarLabel::changed);
        deck->service.setState(State::loaded(deckOf(1, flagged)));
        // A single state change emits changed exactly once.
        QCOMPARE(changed.count(), 1);
        QTEST(label.title(), "title");
        QTEST(label.accessibleText(), "spoken");
        // Rendered at 0 flagged as the baseline; a badged image differs from it only when at least
        // one item is flagged.
        const QImage plain = tessaloom::views::MenuBarLabel::render(0, 22, Qt::black);
        const QImage badged = tessaloom::views::MenuBarLabel::render(flagged, 22, Qt::black);
        QCOMPARE(plain == badged, flagged < 1);
        QVERIFY(!label.icon(Qt::black).isNull());
    }
};

QTEST_MAIN(TestDeckGlanceView)
#include "tst_deckglanceview.moc"
