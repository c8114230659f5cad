/*
 * Checks the two-step sign-in form, e-mail then verification code, against a fake identity client
 * whose answers are queued per step and may be delayed. Each test gets a fresh fake, a capture
 * fixture whose service the view reads for pending captures and the draft, and a recorder of
 * accessibility announcements; `show` then hosts the view in a window with a following button.
 * Answers arrive asynchronously, so results are awaited with the `QTRY_` macros. The tests pin
 * down that addresses and codes reach the client exactly as typed, that failures are shown and
 * announced, and where focus goes afterwards.
 */
#include "common/FakeIdentityClient.h"

#include "ViewTestSupport.h"
#include "platform/gui/accessibility/Accessibility.h"
#include "views/PrimaryButton.h"
#include "views/SignInView.h"

#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

using namespace tessaloom;
using tessaloom::platform::AnnouncementRecorder;
using tessaloom::testing::FakeIdentityClient;
using tessaloom::views::SignInView;

namespace {

// Builds a failed answer with the error code form_error; the failure tests show the view
// displaying `longMessage` when it is not empty and `message` otherwise.
FakeIdentityClient::AttemptAnswer failure(const QString &message, const QString &longMessage = {})
{
    return support::unexpected(FakeIdentityClient::serviceError(QStringLiteral("form_error"), message, longMessage));
}

// The last item, or an empty one: a list that stays empty fails the comparison instead of crashing.
QString lastOf(const QStringList &list)
{
    return list.isEmpty() ? QString() : list.constLast();
}

}  // namespace

// The raw pointers are created in `init` and deleted in `cleanup`; `window` and `view` exist only
// after `show`.
class TestSignInView : public QObject {
    Q_OBJECT

    FakeIdentityClient *identity = nullptr;
    CaptureFixture *capture = nullptr;
    QWidget *window = nullptr;
    SignInView *view = nullptr;
    AnnouncementRecorder *announced = nullptr;

    // The window owns the layout, the view and the extra button, so deleting the window frees them
    // all. Making it active lets the focus checks see a focus widget.
    void show()
    {
        window = new QWidget;
        auto *layout = new QVBoxLayout(window);
        // The view gets the fake client and the fixture's capture service; both must outlive it.
        view = new SignInView(identity, &capture->service);
        layout->addWidget(view);
        // The next tab stop after the view, as the root view's footer buttons are.
        layout->addWidget(new QPushButton(QStringLiteral("Next")));
        window->resize(380, 300);
        window->show();
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    // Return in the field sends the form itself, without going through the button.
    void typeAndSend(const QString &email)
    {
        QTest::keyClicks(view->emailField(), email);
        QTest::keyClick(view->emailField(), Qt::Key_Return);
    }

private Q_SLOTS:
    // Standard paths point to test locations rather than the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        identity = new FakeIdentityClient;
        identity->installAsShared();
        capture = new CaptureFixture;
        announced = new AnnouncementRecorder;
    }

    // The window, and with it the view, is deleted before the fakes it refers to, so no widget
    // outlives the objects it uses.
    void cleanup()
    {
        delete window;
        window = nullptr;
        delete announced;
        delete capture;
        delete identity;
    }

    // Sending is gated only on an empty field: three spaces enable the button. The verify button
    // may not exist yet in the e-mail step.
    void emailStep_focusedAndGatedOnlyOnEmptiness()
    {
        show();
        QTRY_VERIFY(view->emailField()->hasFocus());
        QVERIFY(!view->isCodeStep());
        QVERIFY(!view->sendCodeButton()->isEnabled());
        QTest::keyClicks(view->emailField(), QStringLiteral("   "));
        QVERIFY(view->sendCodeButton()->isEnabled());  // spaces count as not empty
        QCOMPARE(view->emailField()->accessibleName(), QStringLiteral("Email address"));
        QVERIFY(!view->verifyButton() || view->verifyButton()->isHidden());
    }

    // The first send fails and the second, by click, succeeds; both calls carry the address with
    // its spaces, which is why the caption holds two spaces after "to".
    void sendCode_success_movesToCodeStep()
    {
        show();
        identity->enqueueBeginAnswer(failure(QStringLiteral("Address not found")));
        typeAndSend(QStringLiteral(" sam@example.com "));
        QTRY_COMPARE(view->errorText(), std::optional<QString>(QStringLiteral("Address not found")));

        // Cleared so only the announcement of the successful send is counted.
        announced->clear();
        QTest::mouseClick(view->sendCodeButton(), Qt::LeftButton);
        QTRY_VERIFY(view->isCodeStep());
        QTRY_VERIFY(!view->isWorking());
        QCOMPARE(identity->beginEmails(),
                 (QStringList{QStringLiteral(" sam@example.com "), QStringLiteral(" sam@example.com ")}));
        QCOMPARE(view->errorText(), std::nullopt);
        QCOMPARE(view->codeCaption(), QStringLiteral("Code sent to  sam@example.com "));
        QCOMPARE(view->codeField()->accessibleName(), QStringLiteral("Verification code, sent to  sam@example.com "));
        QTRY_VERIFY(view->codeField()->hasFocus());
        QCOMPARE(announced->texts(), QStringList{QStringLiteral("Code sent to  sam@example.com ")});
        QVERIFY(!view->emailField()->isVisible());
        QVERIFY(!view->verifyButton()->isEnabled());
    }

    // Row one fails at `begin` with a long message, which is shown; row two fails at the code
    // request with an empty long message, so the short one is shown.
    void sendCode_failures_showAndAnnounceDescription_data()
    {
        QTest::addColumn<bool>("failAtBegin");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("longMessage");
        QTest::addColumn<QString>("shown");
        QTest::newRow("begin, long message") << true << "Invalid"
                                             << "That address does not look right."
                                             << "That address does not look right.";
        QTest::newRow("request, short message") << false << "Too many requests"
                                                << ""
                                                << "Too many requests";
    }

    void sendCode_failures_showAndAnnounceDescription()
    {
        QFETCH(bool, failAtBegin);
        QFETCH(QString, message);
        QFETCH(QString, longMessage);
        QFETCH(QString, shown);
        show();
        if (failAtBegin)
            identity->enqueueBeginAnswer(failure(message, longMessage));
        else
            identity->enqueueRequestCodeAnswer(failure(message, longMessage));
        typeAndSend(QStringLiteral("sam@example.com"));
        QTRY_VERIFY(!view->isWorking());
        QCOMPARE(view->errorText(), std::optional<QString>(shown));
        QCOMPARE(announced->texts(), QStringList{shown});
        QVERIFY(!view->isCodeStep());  // no attempt is kept, also when only the request failed
        QCOMPARE(view->emailField()->text(), QStringLiteral("sam@example.com"));

        // The next send begins a new attempt.
        typeAndSend(QString());
        QTRY_VERIFY(view->isCodeStep());
        QCOMPARE(identity->beginEmails().size(), 2);
    }

    // Return sends even an empty address, and the empty string reaches the client, while the
    // button stays disabled: only the button is gated on emptiness.
    void returnInEmptyEmailField_sendsEmptyAddressUnchecked()
    {
        show();
        identity->enqueueBeginAnswer(failure(QStringLiteral("Enter an e-mail address.")));
        QTest::keyClick(view->emailField(), Qt::Key_Return);
        QTRY_COMPARE(identity->beginEmails(), QStringList{QString()});
        QTRY_COMPARE(view->errorText(), std::optional<QString>(QStringLiteral("Enter an e-mail address.")));
        QVERIFY(!view->sendCodeButton()->isEnabled());
    }

    // A failed verify stays on the code step with the error announced; a successful one clears the
    // error, announces nothing and leaves the button enabled.
    void verify_failureKeepsAttempt_successChangesNothing()
    {
        show();
        typeAndSend(QStringLiteral("sam@example.com"));
        QTRY_VERIFY(view->isCodeStep());
        QTRY_VERIFY(!view->isWorking());
        announced->clear();

        // Return in the empty code field verifies the empty code.
        identity->enqueueSubmitCodeAnswer(failure(QStringLiteral("Incorrect code")));
        QTest::keyClick(view->codeField(), Qt::Key_Return);
        QTRY_COMPARE(view->errorText(), std::optional<QString>(QStringLiteral("Incorrect code")));
        QCOMPARE(identity->submittedCodes(), QStringList{QString()});
        QCOMPARE(announced->texts(), QStringList{QStringLiteral("Incorrect code")});
        QVERIFY(view->isCodeStep());

        announced->clear();
        QTest::keyClicks(view->codeField(), QStringLiteral(" 12 34 "));
        QTest::mouseClick(view->verifyButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->isWorking());
        // The code is passed with its spaces; nothing is trimmed before submitting.
        QCOMPARE(identity->submittedCodes().last(), QStringLiteral(" 12 34 "));
        QCOMPARE(view->errorText(), std::nullopt);
        QVERIFY(announced->texts().isEmpty());
        QVERIFY(view->isCodeStep());  // the identity client publishes no user here
        QVERIFY(view->verifyButton()->isEnabled());
    }

    // The 40 ms delay keeps the first run going long enough to see the working state. A click
    // during it is ignored, yet Return in the still-editable field starts a second `begin`, so two
    // addresses are recorded.
    void working_gatesTheButtonButNotReturn()
    {
        show();
        identity->setStepDelay(std::chrono::milliseconds(40));
        QTest::keyClicks(view->emailField(), QStringLiteral("sam@example.com"));
        QTest::mouseClick(view->sendCodeButton(), Qt::LeftButton);
        QVERIFY(view->isWorking());
        QVERIFY(view->sendCodeButton()->isWorking());
        QVERIFY(!view->sendCodeButton()->isEnabled());
        QCOMPARE(view->sendCodeButton()->accessibleName(), QStringLiteral("Working"));
        QTest::mouseClick(view->sendCodeButton(), Qt::LeftButton);  // ignored while working
        QVERIFY(view->emailField()->isEnabled());                   // the field stays editable
        QTest::keyClick(view->emailField(), Qt::Key_Return);        // Return starts another run
        QTRY_COMPARE(identity->beginEmails().size(), 2);
        QTRY_VERIFY(view->isCodeStep());
        QTRY_VERIFY(!view->isWorking());
        QVERIFY(!view->sendCodeButton()->isWorking());
    }

    // Types into whatever has focus, so the text only reaches the service if focus went back to
    // the field.
    void typeIntoFocus(const QString &text)
    {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClicks(focus, text);
    }

    // A failed run by click, more typing, then Return: what was typed in all goes to the service.
    void clickOnButton_leavesTheTypingInTheField_data()
    {
        QTest::addColumn<bool>("codeStep");
        QTest::newRow("Send code") << false;
        QTest::newRow("Verify") << true;
    }
    void clickOnButton_leavesTheTypingInTheField()
    {
        QFETCH(bool, codeStep);
        show();
        if (codeStep) {
            typeAndSend(QStringLiteral("sam@example.com"));
            QTRY_VERIFY(view->isCodeStep());
            QTRY_VERIFY(!view->isWorking());
            identity->enqueueSubmitCodeAnswer(failure(QStringLiteral("Incorrect code")));
        } else {
            identity->enqueueBeginAnswer(failure(QStringLiteral("Address not found")));
        }
        QLineEdit *field = codeStep ? view->codeField() : view->emailField();
        QTest::keyClicks(field, codeStep ? QStringLiteral("12") : QStringLiteral("sam@example"));
        // The delay is set after typing, so the run started by the click can be seen as working
        // before its answer arrives.
        identity->setStepDelay(std::chrono::milliseconds(40));
        QTest::mouseClick(codeStep ? view->verifyButton() : view->sendCodeButton(), Qt::LeftButton);
        QVERIFY(view->isWorking());
        QTRY_VERIFY(!view->isWorking());
        QVERIFY(view->errorText().has_value());
        typeIntoFocus(codeStep ? QStringLiteral("34") : QStringLiteral(".com"));
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClick(focus, Qt::Key_Return);
        if (codeStep)
            QTRY_COMPARE(lastOf(identity->submittedCodes()), QStringLiteral("1234"));
        else
            QTRY_COMPARE(lastOf(identity->beginEmails()), QStringLiteral("sam@example.com"));
    }

    // Tab from the field reaches Send code, and Space presses it; once the failed run ends, focus
    // must be back in the e-mail field.
    void sendCodeReachedByTab_focusReturnsToTheField()
    {
        show();
        identity->enqueueBeginAnswer(failure(QStringLiteral("Address not found")));
        identity->setStepDelay(std::chrono::milliseconds(40));
        QTest::keyClicks(view->emailField(), QStringLiteral("sam@example.com"));
        QTest::keyClick(view->emailField(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), view->sendCodeButton());
        QTest::keyClick(view->sendCodeButton(), Qt::Key_Space);
        QVERIFY(view->isWorking());
        QTRY_VERIFY(!view->isWorking());
        QTRY_VERIFY(view->emailField()->hasFocus());
    }

    // A pending count overrides the draft and picks singular or plural wording; with none pending,
    // a draft with any word gives the draft notice, while a blank-only draft counts as no draft.
    // An empty expected string stands for no notice, through `value_or`.
    void notice_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("notice");
        QTest::newRow("one pending, whatever the draft") << 1 << "a draft"
                                                         << "1 capture waiting. It will sync after you sign in.";
        QTest::newRow("twelve pending") << 12 << ""
                                        << "12 captures waiting. They will sync after you sign in.";
        QTest::newRow("a word between spaces") << 0 << "  word \n"
                                               << "Your task is still here. Sign in to add it.";
        QTest::newRow("only blanks") << 0 << " \n\t "
                                     << "";
        QTest::newRow("nothing") << 0 << ""
                                 << "";
    }

    // The view's notice and the free `signedOutNotice` are compared against the same row, so both
    // must agree for the same count and draft.
    void notice()
    {
        QFETCH(int, pending);
        QFETCH(QString, draft);
        QFETCH(QString, notice);
        show();
        capture->makePending(pending);
        capture->service.setDraft(draft);
        QCOMPARE(view->notice().value_or(QString()), notice);
        QCOMPARE(tessaloom::views::signedOutNotice(pending, draft).value_or(QString()), notice);
    }
};

QTEST_MAIN(TestSignInView)
#include "tst_signinview.moc"
