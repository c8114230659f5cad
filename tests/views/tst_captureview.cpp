/*
 * Drives CaptureView, a text field with an Add button and a feedback line, against a
 * CaptureFixture. The fixture's capture service delivers through a scripted transport that can
 * hold each delivery until it is released. Each test shows the view in a window followed by
 * another tab stop, types or clicks as a person would, and then checks several results: the
 * feedback state, symbol and text, the texts AnnouncementRecorder holds, how often the dismiss and
 * Down-arrow handlers ran, and where focus lands. The draft lives in the service, so typing,
 * setDraft() and other views all see one text. cleanup() releases held deliveries and waits for
 * saving to end before tearing down.
 */
#include "ViewTestSupport.h"

#include "app/SharedNames.h"
#include "platform/gui/accessibility/Accessibility.h"
#include "views/CaptureField.h"
#include "views/CaptureView.h"
#include "views/PrimaryButton.h"
#include "views/Symbols.h"
#include "views/TextLabel.h"

#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

using namespace tessaloom;
using tessaloom::platform::AnnouncementRecorder;
using tessaloom::views::CaptureView;
using Feedback = tessaloom::views::CaptureView::Feedback;

namespace {
// What the scripted transport answers in the outcome rows: delivered, a transient failure that
// queues, or a rejection carrying the row's message.
enum class Answer { Delivered, Queued, Rejected };
}

class TestCaptureView : public QObject {
    Q_OBJECT

    CaptureFixture *capture = nullptr;
    // Created per test; texts() lists what the view announced, in order.
    AnnouncementRecorder *announced = nullptr;
    QWidget *window = nullptr;
    CaptureView *view = nullptr;
    int dismissals = 0;
    int arrowAsks = 0;

    // A capture view; `arrow` none: no Down-arrow handler, else what the handler answers.
    void show(std::optional<bool> arrow = std::nullopt, bool withDismiss = true)
    {
        // When withDismiss is false or arrow is empty, the matching std::function stays empty and
        // the view gets no handler. A set arrow handler counts each ask and returns the fixed
        // answer.
        window = new QWidget;
        auto *layout = new QVBoxLayout(window);
        std::function<void()> dismiss;
        if (withDismiss)
            dismiss = [this] { ++dismissals; };
        std::function<bool()> down;
        if (arrow)
            down = [this, answer = *arrow] {
                ++arrowAsks;
                return answer;
            };
        view = new CaptureView(dismiss, down, &capture->service);
        layout->addWidget(view);
        // The next tab stop after the view, as the root view's footer buttons are.
        layout->addWidget(new QPushButton(QStringLiteral("Next")));
        window->resize(380, 200);
        window->show();
        // Makes the window active so keyboard focus and key clicks take effect; the test then
        // waits until the view has focused its field.
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(view->field()->hasFocus());
    }

    void type(const QString &text) { QTest::keyClicks(view->field(), text); }
    void pressReturn() { QTest::keyClick(view->field(), Qt::Key_Return); }

private Q_SLOTS:
    // Test mode keeps any standard paths the code asks for apart from the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        // A fresh fixture means a new temporary folder, queue and transport script for each test.
        capture = new CaptureFixture;
        announced = new AnnouncementRecorder;
        dismissals = 0;
        arrowAsks = 0;
    }

    void cleanup()
    {
        capture->release();
        QTRY_VERIFY(!capture->service.isSaving());  // the held answer lands before the fixture goes
        // The view holds a pointer to the fixture's service, so the window is deleted before the
        // fixture.
        delete window;
        window = nullptr;
        delete announced;
        delete capture;
    }

    void restingState_showsHint()
    {
        show();
        QCOMPARE(view->feedback(), Feedback::None);
        QCOMPARE(view->feedbackText(), QStringLiteral("Press Return to add"));
        QCOMPARE(view->feedbackSymbol(), QString());
        QCOMPARE(view->field()->placeholderText(), QStringLiteral("What needs doing?"));
        QCOMPARE(view->field()->accessibleName(), QStringLiteral("New task"));
        QVERIFY(!view->addButton()->isEnabled());
        QCOMPARE(view->addButton()->title(), QStringLiteral("Add"));
    }

    // The rejection message is long enough to be cut to two lines in the feedback line, while the
    // announcement still carries it whole.
    void outcomes_showAnnounceAndDismiss_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<Feedback>("feedback");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("dismissed");
        const QString message =
            QStringLiteral("Title too long: the server accepts at most 500 characters in a task title, "
                           "so this capture was not added. Shorten it and try again.");
        QTest::newRow("delivered") << Answer::Delivered << Feedback::Added << "checkmark.circle.fill"
                                   << "Added to your inbox" << true;
        QTest::newRow("queued") << Answer::Queued << Feedback::Queued << "checkmark.circle"
                                << "Saved. Will sync shortly." << true;
        QTest::newRow("rejected, long message")
            << Answer::Rejected << Feedback::Failed << "exclamationmark.circle.fill" << message << false;
    }

    void outcomes_showAnnounceAndDismiss()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, text);
        QFETCH(bool, dismissed);
        show();
        // The answer is scripted before typing, and the draft has spaces at both ends so the
        // trimming can be seen.
        if (answer == Answer::Delivered)
            capture->answerDelivered();
        else if (answer == Answer::Queued)
            capture->answerQueued();
        else
            capture->answerRejected(text);
        type(QStringLiteral("  Water the plants "));
        pressReturn();
        QTRY_VERIFY(view->feedback() != Feedback::None);

        QCOMPARE(capture->submitted(), QStringList{QStringLiteral("Water the plants")});  // the service trims
        QTEST(view->feedback(), "feedback");
        QTEST(view->feedbackSymbol(), "symbol");
        QCOMPARE(view->feedbackText(), text);
        QCOMPARE(announced->texts(), QStringList{text});  // announced whole, even when the line is cut
        QCOMPARE(dismissals, dismissed ? 1 : 0);
        QVERIFY(view->field()->hasFocus());
        if (answer == Answer::Rejected) {
            QCOMPARE(view->feedbackLine()->textLabel()->visibleLines(200).size(), 2);
            QCOMPARE(capture->service.draft(), QStringLiteral("  Water the plants "));  // the service put it back
        }
    }

    // Spaces and a Shift+Return line break trim to nothing, so Add stays disabled and Return shows
    // the Empty feedback. Only the hint's first sentence is announced, nothing is sent, and the
    // draft is kept exactly as typed.
    void emptyDraft_asksForAThought_sendsNothing()
    {
        show();
        type(QStringLiteral("  "));
        QTest::keyClick(view->field(), Qt::Key_Return, Qt::ShiftModifier);  // a line break, the field's own
        type(QStringLiteral(" "));
        QVERIFY(!view->addButton()->isEnabled());
        pressReturn();
        QCOMPARE(view->feedback(), Feedback::Empty);
        QCOMPARE(view->feedbackText(), QStringLiteral("Type a thought first. It lands in your inbox."));
        QCOMPARE(announced->texts(), QStringList{QStringLiteral("Type a thought first.")});
        QVERIFY(capture->submitted().isEmpty());
        QCOMPARE(capture->service.draft(), QStringLiteral("  \n "));
        QCOMPARE(dismissals, 0);
    }

    // The held delivery keeps the service saving while "Second" is typed. When the queued answer
    // lands, the draft holds new text, so the view shows the outcome without dismissing and leaves
    // "Second" in place.
    void newTextTypedWhileSaving_keepsTheViewOpen()
    {
        show();
        capture->hold();
        capture->answerQueued();
        type(QStringLiteral("First"));
        pressReturn();
        QTRY_VERIFY(capture->service.isSaving());
        QVERIFY(view->addButton()->isWorking());
        type(QStringLiteral("Second"));
        capture->release();
        QTRY_COMPARE(view->feedback(), Feedback::Queued);
        QCOMPARE(dismissals, 0);
        QCOMPARE(capture->service.draft(), QStringLiteral("Second"));
        QVERIFY(!view->addButton()->isWorking());
    }

    // The first Return hands "Call mum" to the service, leaving the draft empty, so the second
    // Return shows Empty at once. After release, Added follows, and both announcements appear in
    // that order.
    void returnTwice_secondSeesEmptyDraftUntilFirstAnswers()
    {
        show();
        capture->hold();
        capture->answerDelivered();
        type(QStringLiteral("Call mum"));
        pressReturn();
        pressReturn();
        QCOMPARE(view->feedback(), Feedback::Empty);
        QTRY_COMPARE(capture->submitted().size(), 1);
        capture->release();
        QTRY_COMPARE(view->feedback(), Feedback::Added);
        QCOMPARE(announced->texts(),
                 (QStringList{QStringLiteral("Type a thought first."), QStringLiteral("Added to your inbox")}));
        QCOMPARE(dismissals, 1);
    }

    // While the first capture saves, the service refuses a second submit. The view then shows and
    // announces nothing, and only one title reaches the transport.
    void refusedSubmission_endsSilentlyWithHint()
    {
        show();
        capture->hold();
        type(QStringLiteral("One"));
        pressReturn();
        type(QStringLiteral("Two"));  // while the first saves: the service refuses a second submit
        pressReturn();
        QCOMPARE(view->feedback(), Feedback::None);
        QVERIFY(announced->texts().isEmpty());
        QTRY_COMPARE(capture->submitted().size(), 1);
        QCOMPARE(view->feedback(), Feedback::None);
    }

    // The host handler is asked only when the draft has no line break. The caret moves down a
    // wrapped line whenever the handler is absent, declines, or is not asked.
    void downArrow_data()
    {
        QTest::addColumn<std::optional<bool>>("handler");
        QTest::addColumn<QString>("draft");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("caretMoves");
        // A long one-line draft wraps, so the caret has somewhere to go when the field gets the key.
        const QString oneLine = QStringLiteral("one line that is long enough to wrap in the field ").repeated(3);
        QTest::newRow("host takes it") << std::optional<bool>(true) << oneLine << true << false;
        QTest::newRow("host declines") << std::optional<bool>(false) << oneLine << true << true;
        QTest::newRow("no host action") << std::optional<bool>() << oneLine << false << true;
        QTest::newRow("line break in draft") << std::optional<bool>(true) << "two\nlines" << false << true;
    }

    void downArrow()
    {
        QFETCH(std::optional<bool>, handler);
        QFETCH(QString, draft);
        QFETCH(bool, asked);
        QFETCH(bool, caretMoves);
        show(handler);
        // setDraft updates the field; the caret is put at the start so any move down shows as a
        // nonzero position.
        capture->service.setDraft(draft);
        QTextCursor cursor = view->field()->textCursor();
        cursor.setPosition(0);
        view->field()->setTextCursor(cursor);
        QTest::keyClick(view->field(), Qt::Key_Down);
        QCOMPARE(arrowAsks, asked ? 1 : 0);
        QCOMPARE(view->field()->textCursor().position() != 0, caretMoves);
    }

    void focusCapture_clearsFeedbackAndFocuses_focusDeckDoesNot()
    {
        show();
        capture->answerRejected(QStringLiteral("No"));
        type(QStringLiteral("x"));
        pressReturn();
        QTRY_COMPARE(view->feedback(), Feedback::Failed);
        // A focusable sibling takes focus away, so the focus requests below start from a field
        // without focus.
        auto *other = new QWidget(window);
        other->setFocusPolicy(Qt::StrongFocus);
        other->show();
        other->setFocus();
        QTRY_VERIFY(!view->field()->hasFocus());

        // A request for the deck leaves the Failed feedback and focus alone; only a request for
        // capture resets the feedback to the hint and refocuses the field.
        app::FocusNotifier::shared().post(app::focusDeck);
        QCOMPARE(view->feedback(), Feedback::Failed);
        QVERIFY(!view->field()->hasFocus());

        app::FocusNotifier::shared().post(app::focusCapture);
        QCOMPARE(view->feedback(), Feedback::None);
        QCOMPARE(view->feedbackText(), QStringLiteral("Press Return to add"));
        QTRY_VERIFY(view->field()->hasFocus());
    }

    // A second view over the same service shows the shared draft. A change made through the
    // service reaches the first view's field and enables its Add button.
    void draft_isSharedBetweenViews()
    {
        show();
        type(QStringLiteral("Shared"));
        QCOMPARE(capture->service.draft(), QStringLiteral("Shared"));
        CaptureView second({}, {}, &capture->service);
        QCOMPARE(second.field()->text(), QStringLiteral("Shared"));
        capture->service.setDraft(QStringLiteral("Changed elsewhere"));
        QCOMPARE(view->field()->text(), QStringLiteral("Changed elsewhere"));
        QVERIFY(view->addButton()->isEnabled());
    }

    // A non-breaking space, trailing and leading spaces and a Shift+Return break all reach the
    // draft unchanged; trimming happens only at submit.
    void field_keepsTheDraftExactlyAsTyped()
    {
        show();
        type(QStringLiteral("a\u00a0b "));
        QTest::keyClick(view->field(), Qt::Key_Return, Qt::ShiftModifier);  // a line break, not a submit
        type(QStringLiteral(" c"));
        QCOMPARE(capture->service.draft(), QStringLiteral("a\u00a0b \n c"));
        QVERIFY(capture->submitted().isEmpty());
    }

    // Clicking Add submits as Return does; with no dismiss handler, the Added outcome leaves
    // nothing else to run.
    void addButton_submitsLikeReturn()
    {
        show(std::nullopt, false);
        capture->answerDelivered();
        type(QStringLiteral("Buy milk"));
        QTest::mouseClick(view->addButton(), Qt::LeftButton);
        QTRY_COMPARE(view->feedback(), Feedback::Added);
        QCOMPARE(capture->submitted(), QStringList{QStringLiteral("Buy milk")});
        QCOMPARE(dismissals, 0);  // no host action: nothing to run
    }

    // Keys go where the keyboard focus is, as a person's typing does.
    void typeIntoFocus(const QString &text)
    {
        // Fails the test if no widget has focus, rather than sending keys nowhere.
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClicks(focus, text);
    }

    // After the click on Add, focus must be back in the field while the first capture saves. The
    // typed "Second" then lands in the draft, and a Return from wherever focus is submits it.
    void clickOnAdd_leavesTheTypingInTheField()
    {
        show(std::nullopt, false);
        capture->hold();
        capture->answerDelivered();
        capture->answerDelivered();
        type(QStringLiteral("First"));
        QTest::mouseClick(view->addButton(), Qt::LeftButton);
        QTRY_VERIFY(view->addButton()->isWorking());
        typeIntoFocus(QStringLiteral("Second"));  // while the first one saves
        capture->release();
        QTRY_COMPARE(view->feedback(), Feedback::Added);
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClick(focus, Qt::Key_Return);
        QTRY_COMPARE(capture->submitted(), (QStringList{QStringLiteral("First"), QStringLiteral("Second")}));
    }

    void addReachedByTab_focusReturnsToTheFieldAfterTheSave()
    {
        show(std::nullopt, false);
        capture->hold();
        capture->answerQueued();
        type(QStringLiteral("First"));
        // Tab from the field reaches Add, and Space presses it. After the save, focus goes back to
        // the field rather than staying on the button.
        QTest::keyClick(view->field(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), view->addButton());
        QTest::keyClick(view->addButton(), Qt::Key_Space);
        QTRY_VERIFY(view->addButton()->isWorking());
        capture->release();
        QTRY_COMPARE(view->feedback(), Feedback::Queued);
        QTRY_VERIFY(view->field()->hasFocus());
    }

    // The field grows with each line of the draft up to five; a seven-line draft still shows five
    // lines.
    void fieldGrows_fromOneToFiveLines()
    {
        show();
        const int one = view->field()->height();
        QCOMPARE(view->field()->visibleLines(), 1);
        capture->service.setDraft(QStringLiteral("1\n2\n3"));
        QCOMPARE(view->field()->visibleLines(), 3);
        QVERIFY(view->field()->height() > one);
        capture->service.setDraft(QStringLiteral("1\n2\n3\n4\n5\n6\n7"));
        QCOMPARE(view->field()->visibleLines(), 5);
    }

    // Past five lines the draft scrolls by a slim bar with no arrows: its handle spans the track in
    // proportion to what shows, dragging it scrolls, and a click below it pages down.
    void tallDraft_scrollsByASlimBar()
    {
        // Twenty lines with five showing is a quarter of the content, so the handle must be
        // shorter than half the bar.
        show();
        QStringList lines;
        for (int i = 1; i <= 20; ++i)
            lines << QString::number(i);
        capture->service.setDraft(lines.join(QLatin1Char('\n')));
        QScrollBar *bar = view->field()->verticalScrollBar();
        QTRY_VERIFY(bar->isVisible());
        QCOMPARE(bar->width(), 6);
        bar->setValue(0);

        // A style option filled from the bar's current state lets the style report where the
        // handle and arrow areas are.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        const QRect handle =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        QCOMPARE(handle.top(), 0);  // no arrow above it
        QVERIFY(handle.height() >= 18);
        QVERIFY(handle.height() < bar->height() / 2);  // a quarter of the lines show
        // An empty add-line area means there is no arrow below the track either.
        QVERIFY(
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty());

        // Dragging the handle to the bottom edge scrolls all the way to the maximum.
        QTest::mousePress(bar, Qt::LeftButton, {}, handle.center());
        QTest::mouseMove(bar, QPoint(handle.center().x(), bar->height() - 1));
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(handle.center().x(), bar->height() - 1));
        QCOMPARE(bar->value(), bar->maximum());

        bar->setValue(0);
        // A click below the handle, near the bottom, pages down by one pageStep from 0.
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(3, bar->height() - 2));
        QTRY_COMPARE(bar->value(), bar->pageStep());
    }
};

// A full QApplication, because the tests show widgets and move focus.
QTEST_MAIN(TestCaptureView)
#include "tst_captureview.moc"
