/*
 * Runs the two-step e-mail sign-in form. The constructor lays out the e-mail step; sendCode begins
 * an attempt and asks for an e-mailed code, and storing that attempt in m_pendingSignIn is what
 * moves the form to the code step, whose widgets buildCodeStep inserts on first need. refresh
 * derives each widget's visibility, working and enabled state from the pending attempt, the
 * working flag, the error text and the fields' text, while refreshNotice separately follows the
 * capture service's queue and draft. Both coroutines guard the view and the identity client with
 * QPointer across each co_await and clear the working state on every path on which the view still
 * exists.
 */
#include "views/SignInView.h"

#include "capture/CaptureService.h"
#include "platform/gui/accessibility/Accessibility.h"
#include "views/Detached.h"
#include "views/FieldSurface.h"
#include "views/PrimaryButton.h"
#include "views/Symbols.h"
#include "views/TextLabel.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace tessaloom::views {

using platform::Accessibility;
using platform::AuthAttempt;
using platform::IdentityError;

// The count wins over the draft: 3 pending gives "3 captures waiting…"; 0 pending with a draft of
// only spaces and newlines gives no notice. Zero or negative counts fall through to the draft
// check.
std::optional<QString> signedOutNotice(qint64 pendingCount, const QString &draft)
{
    if (pendingCount == 1)
        return SignInView::tr("1 capture waiting. It will sync after you sign in.");
    if (pendingCount > 1)
        return SignInView::tr("%1 captures waiting. They will sync after you sign in.").arg(pendingCount);
    if (!draft.trimmed().isEmpty())
        return SignInView::tr("Your task is still here. Sign in to add it.");
    return std::nullopt;
}

SignInView::SignInView(platform::IdentityClient *identity, capture::CaptureService *capture, QWidget *parent)
    : QWidget(parent)
    , m_identity(identity ? identity : platform::IdentityClient::shared())
    , m_capture(capture ? capture : &capture::CaptureService::shared())
{
    m_stack = new QVBoxLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->setSpacing(16);

    // E-mail step.
    m_emailField = new QLineEdit;
    m_emailField->setPlaceholderText(QStringLiteral("name@example.com"));
    m_emailField->setFont(systemFont(14));
    // These hints tell on-screen keyboards and input methods to offer address characters without
    // auto-capitalising.
    m_emailField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    m_emailField->setAccessibleName(tr("Email address"));
    auto *emailCaption = new TextLabel(QStringLiteral("Email"));
    m_emailGroup = fieldGroup(emailCaption, m_emailField);

    m_sendButton = new PrimaryButton(tr("Send code"));
    m_sendButton->setFullWidth(true);
    m_sendButton->setAction(memberAction(this, &SignInView::sendCode));

    m_errorLine = new SymbolLabel;
    m_errorLine->setTextStyle(11, LabelStyle::Secondary);

    m_noticeLine = new TextLabel;
    m_noticeLine->setTextStyle(11, QFont::Normal, LabelStyle::Secondary);
    m_noticeLine->setWraps(true);

    // The code step's widgets join the stack when the code step begins (see buildCodeStep).
    m_stack->addWidget(m_emailGroup);
    m_stack->addWidget(m_sendButton);
    m_stack->addWidget(m_errorLine);
    m_stack->addWidget(m_noticeLine);

    // Return starts a run whatever the working state says; only the buttons are gated.
    connect(m_emailField, &QLineEdit::returnPressed, this,
            [this] { runDetached(memberAction(this, &SignInView::sendCode)); });
    connect(m_emailField, &QLineEdit::textChanged, this, &SignInView::refresh);
    if (m_capture) {
        connect(m_capture, &capture::CaptureService::pendingCountChanged, this, &SignInView::refreshNotice);
        connect(m_capture, &capture::CaptureService::draftChanged, this, &SignInView::refreshNotice);
    }
    // Tab goes from the address straight to the send button; the code step adds its own stops
    // after it.
    setTabOrder(m_emailField, m_sendButton);
    refresh();
    refreshNotice();
}

// Built on the way to the code step, not with the form: most starts never reach it, and its field's
// font would be one more font to load before the first window shows.
void SignInView::buildCodeStep()
{
    // refresh calls this on every pass at the code step, so it must be idempotent: the widgets are
    // built once.
    if (m_codeGroup)
        return;
    m_codeField = new QLineEdit;
    m_codeField->setPlaceholderText(QStringLiteral("123456"));
    m_codeField->setFont(systemFont(16, QFont::Medium));
    m_codeField->setInputMethodHints(Qt::ImhDigitsOnly);
    m_codeCaption = new TextLabel;
    m_codeGroup = fieldGroup(m_codeCaption, m_codeField);
    // Built hidden; refresh decides its visibility right after, from the step the form is at.
    m_codeGroup->hide();

    m_verifyButton = new PrimaryButton(tr("Verify"));
    m_verifyButton->setFullWidth(true);
    m_verifyButton->setAction(memberAction(this, &SignInView::verifyCode));
    m_verifyButton->hide();

    // Where the form has them: the code group after the e-mail group, the verify button after the send button.
    m_stack->insertWidget(m_stack->indexOf(m_emailGroup) + 1, m_codeGroup);
    m_stack->insertWidget(m_stack->indexOf(m_sendButton) + 1, m_verifyButton);

    connect(m_codeField, &QLineEdit::returnPressed, this,
            [this] { runDetached(memberAction(this, &SignInView::verifyCode)); });
    connect(m_codeField, &QLineEdit::textChanged, this, &SignInView::refresh);
    // Tab order continues from the send button into the code field, then to the verify button.
    setTabOrder(m_sendButton, m_codeField);
    setTabOrder(m_codeField, m_verifyButton);
}

SignInView::~SignInView() = default;

QWidget *SignInView::fieldGroup(TextLabel *caption, QWidget *field)
{
    caption->setTextStyle(11, QFont::Medium, LabelStyle::Secondary);
    makePlainField(field);
    auto *group = new QWidget;
    auto *column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(caption);
    column->addWidget(fieldSurface(field));
    return group;
}

QString SignInView::codeCaption() const
{
    // Empty until the code step has been built.
    return m_codeCaption ? m_codeCaption->text() : QString();
}

std::optional<QString> SignInView::notice() const
{
    if (!m_capture)
        return std::nullopt;
    return signedOutNotice(m_capture->pendingCount(), m_capture->draft());
}

void SignInView::refresh()
{
    const bool codeStep = isCodeStep();
    if (codeStep)
        buildCodeStep();
    const QString email = m_emailField->text();
    m_emailGroup->setVisible(!codeStep);
    m_sendButton->setVisible(!codeStep);
    m_sendButton->setWorking(m_working);
    // Enabled for any non-empty text, including spaces only, since addresses go to the identity
    // client unchanged.
    m_sendButton->setActionEnabled(!email.isEmpty());
    if (m_codeGroup) {
        m_codeGroup->setVisible(codeStep);
        m_verifyButton->setVisible(codeStep);
        // The caption and the spoken label follow the address as it reads now, not as it was sent.
        m_codeCaption->setText(QStringLiteral("Code sent to ") + email);
        m_codeField->setAccessibleName(tr("Verification code, sent to ") + email);
        m_verifyButton->setWorking(m_working);
        m_verifyButton->setActionEnabled(!m_codeField->text().isEmpty());
    }

    // The error line is hidden while no error is set, and is given its icon and text only when one
    // is.
    m_errorLine->setVisible(m_errorText.has_value());
    if (m_errorText)
        m_errorLine->set(QStringLiteral("exclamationmark.circle.fill"), *m_errorText);
}

void SignInView::refreshNotice()
{
    const std::optional<QString> text = notice();
    m_noticeLine->setVisible(text.has_value());
    // The text is cleared as well as hidden, so no stale notice remains when the notice
    // disappears.
    m_noticeLine->setText(text.value_or(QString()));
}

void SignInView::setWorking(bool working)
{
    // The focus is checked only at the start of a run, before the working buttons take it away.
    if (working && !m_working) {
        const QWidget *focus = window()->focusWidget();
        m_refocusAfterWork = focus && isAncestorOf(focus);
    }
    // ended is true only for a working-to-idle transition, so refocusing happens once per run.
    const bool ended = m_working && !working;
    m_working = working;
    refresh();
    // A button turning to its working state is disabled and loses the focus to the next tab stop;
    // the typing goes on in the field of the step the form is at.
    if (ended && m_refocusAfterWork)
        (isCodeStep() ? m_codeField : m_emailField)->setFocus(Qt::OtherFocusReason);
}

void SignInView::setErrorText(std::optional<QString> text)
{
    m_errorText = std::move(text);
    refresh();
}

void SignInView::fail(const IdentityError &error)
{
    const QString description = error.localizedDescription();
    // An empty-to-set change makes refresh show the error line.
    setErrorText(description);
    // The same text is spoken so screen-reader users hear the failure.
    Accessibility::announce(description);
}

void SignInView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // At the code step the focus is left alone; sendCode moves it to the code field itself.
    if (!isCodeStep())
        m_emailField->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<> SignInView::sendCode()
{
    QPointer<SignInView> self(this);
    setWorking(true);
    setErrorText(std::nullopt);
    // A local copy, checked after each await, notices if the identity client was destroyed while
    // the request ran.
    QPointer<platform::IdentityClient> identity = m_identity;
    if (!identity) {
        setWorking(false);
        co_return;
    }

    // The address is read once before the first await, so editing during the request does not
    // change what is sent.
    const QString email = m_emailField->text();
    platform::IdentityResult<AuthAttempt> begun = co_await identity->beginAuthAttempt(email);
    if (!self)
        co_return;
    if (!begun) {
        fail(begun.error());
        setWorking(false);
        co_return;
    }
    // Checked again because the client may have been destroyed during the first await.
    if (!identity) {
        setWorking(false);
        co_return;
    }
    platform::IdentityResult<AuthAttempt> requested = co_await identity->requestEmailCode(begun.value());
    if (!self)
        co_return;
    if (!requested) {
        fail(requested.error());
        setWorking(false);
        co_return;
    }

    // Setting the attempt switches to the code step; the refresh builds the code widgets, so the
    // code field exists for the focus call that follows.
    m_pendingSignIn = requested.value();
    refresh();
    m_codeField->setFocus(Qt::OtherFocusReason);
    Accessibility::announce(QStringLiteral("Code sent to ") + m_emailField->text());
    setWorking(false);
}

QCoro::Task<> SignInView::verifyCode()
{
    // Without a pending attempt nothing happens, not even a change to the working state.
    if (!m_pendingSignIn)
        co_return;
    QPointer<SignInView> self(this);
    setWorking(true);
    setErrorText(std::nullopt);
    QPointer<platform::IdentityClient> identity = m_identity;
    if (!identity) {
        setWorking(false);
        co_return;
    }

    // The attempt is copied, so the call keeps its own value across the await.
    const AuthAttempt attempt = *m_pendingSignIn;
    platform::IdentityResult<AuthAttempt> verified = co_await identity->submitCode(attempt, m_codeField->text());
    if (!self)
        co_return;
    // On success the identity client publishes the user and the root view replaces this form; the
    // returned attempt is not needed.
    if (!verified)
        fail(verified.error());
    // On failure the pending attempt is kept, so the form stays at the code step and another code
    // can be tried.
    setWorking(false);
}

}  // namespace tessaloom::views
