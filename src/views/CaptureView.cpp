/*
 * Builds the capture view from a field on its surface, plus a row holding the feedback line and
 * the Add button, and keeps it in step with the capture service. Typing writes the draft to the
 * service, and the service's draft and saving signals come back through refreshFromService. Return
 * in the field and the button both run submit. Its result sets the feedback, is announced, and may
 * call the host's dismiss action. A focus notice naming capture clears the feedback and focuses
 * the field.
 */
#include "views/CaptureView.h"

#include "app/SharedNames.h"
#include "capture/CaptureService.h"
#include "platform/gui/accessibility/Accessibility.h"
#include "views/CaptureField.h"
#include "views/Detached.h"
#include "views/FieldSurface.h"
#include "views/PrimaryButton.h"
#include "views/Symbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tessaloom::views {

using platform::Accessibility;

CaptureView::CaptureView(std::function<void()> onDismiss, std::function<bool()> onArrowDownFromField,
                         capture::CaptureService *service, QWidget *parent)
    : QWidget(parent)
    , m_onDismiss(std::move(onDismiss))
    , m_onArrowDown(std::move(onArrowDownFromField))
    , m_service(service ? service : &capture::CaptureService::shared())
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);

    m_field = new CaptureField;
    m_field->setPlaceholderText(tr("What needs doing?"));
    makePlainField(m_field);
    auto *surface = fieldSurface(m_field);
    m_field->setAccessibleName(tr("New task"));
    stack->addWidget(surface);

    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    m_feedbackLine = new SymbolLabel;
    m_addButton = new PrimaryButton(tr("Add"));
    m_addButton->setAction(memberAction(this, &CaptureView::submit));
    row->addWidget(m_feedbackLine, 1, Qt::AlignVCenter);
    row->addWidget(m_addButton, 0, Qt::AlignVCenter);
    stack->addLayout(row);

    // Submission runs detached, so the signal returns at once while the coroutine waits on the
    // service.
    connect(m_field, &CaptureField::submitted, this, [this] { runDetached(memberAction(this, &CaptureView::submit)); });
    m_field->setDownArrowHandler([this] { return handleDownArrow(); });
    connect(m_field, &QTextEdit::textChanged, this, [this] {
        // Only a differing text is written back, so text set from the service is not echoed back
        // to it as a new draft.
        if (m_service && m_service->draft() != m_field->text())
            m_service->setDraft(m_field->text());
    });
    if (m_service) {
        connect(m_service, &capture::CaptureService::draftChanged, this, &CaptureView::refreshFromService);
        connect(m_service, &capture::CaptureService::isSavingChanged, this, &CaptureView::refreshFromService);
    }
    connect(&app::FocusNotifier::shared(), &app::FocusNotifier::posted, this, [this](const QString &name) {
        if (name != app::focusCapture)
            return;
        setFeedback(Feedback::None);
        focusField();
    });

    refreshFromService();
    setFeedback(Feedback::None);
}

CaptureView::~CaptureView() = default;

void CaptureView::refreshFromService()
{
    const QString draft = m_service ? m_service->draft() : QString();
    m_field->setTextKeepingCaret(draft);
    m_addButton->setWorking(m_service && m_service->isSaving());
    // Add is enabled only when the draft has something besides whitespace. The working state
    // follows the service's saving flag.
    m_addButton->setActionEnabled(!draft.trimmed().isEmpty());
}

QString CaptureView::feedbackText() const
{
    switch (m_feedback) {
    case Feedback::None:
        return tr("Press Return to add");
    case Feedback::Empty:
        return tr("Type a thought first. It lands in your inbox.");
    case Feedback::Added:
        return tr("Added to your inbox");
    case Feedback::Queued:
        return tr("Saved. Will sync shortly.");
    case Feedback::Failed:
        return m_failureMessage;
    }
    return {};
}

QString CaptureView::feedbackSymbol() const
{
    switch (m_feedback) {
    case Feedback::None:
    case Feedback::Empty:
        return {};
    case Feedback::Added:
        return QStringLiteral("checkmark.circle.fill");
    case Feedback::Queued:
        return QStringLiteral("checkmark.circle");
    case Feedback::Failed:
        return QStringLiteral("exclamationmark.circle.fill");
    }
    return {};
}

void CaptureView::setFeedback(Feedback feedback, const QString &message)
{
    m_feedback = feedback;
    m_failureMessage = feedback == Feedback::Failed ? message : QString();
    m_feedbackLine->setTextStyle(11, feedback == Feedback::None ? LabelStyle::Tertiary : LabelStyle::Secondary);
    m_feedbackLine->setMaximumLines(feedback == Feedback::Failed ? 2 : 0);
    m_feedbackLine->set(feedbackSymbol(), feedbackText());
}

void CaptureView::focusField()
{
    m_field->setFocus(Qt::OtherFocusReason);
}

void CaptureView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    focusField();
}

QCoro::Task<> CaptureView::submit()
{
    // The view may be destroyed while the service submits; self reveals that afterwards. The
    // service is held in a guarded local for the same reason.
    QPointer<CaptureView> self(this);
    setFeedback(Feedback::None);
    QPointer<capture::CaptureService> service = m_service;
    if (!service)
        co_return;
    if (service->draft().trimmed().isEmpty()) {
        setFeedback(Feedback::Empty);
        Accessibility::announce(tr("Type a thought first."));
        focusField();
        co_return;
    }

    // An empty result leaves the feedback cleared, with no announcement.
    const auto result = co_await service->submit();
    if (!self || !result)
        co_return;

    using Result = capture::CaptureQueue::CaptureResult;
    switch (result->kind) {
    case Result::Kind::Delivered:
        setFeedback(Feedback::Added);
        Accessibility::announce(tr("Added to your inbox"));
        dismissIfIdle();
        break;
    case Result::Kind::Queued:
        setFeedback(Feedback::Queued);
        Accessibility::announce(tr("Saved. Will sync shortly."));
        dismissIfIdle();
        break;
    // A rejected capture keeps the view open and shows the service's message as given.
    case Result::Kind::Rejected:
        setFeedback(Feedback::Failed, result->message);
        Accessibility::announce(result->message);
        break;
    }
    // The dismiss action may have destroyed the host and this view with it.
    if (self)
        focusField();
}

void CaptureView::dismissIfIdle()
{
    // Dismisses only when the draft is blank, so text typed during the submission keeps the view
    // open.
    const QString draft = m_service ? m_service->draft() : QString();
    if (draft.trimmed().isEmpty() && m_onDismiss)
        m_onDismiss();
}

bool CaptureView::handleDownArrow()
{
    if (!m_onArrowDown)
        return false;
    const QString draft = m_service ? m_service->draft() : QString();
    // In a multi-line draft, Down stays with the field so it can move the caret between lines.
    if (draft.contains(QLatin1Char('\n')))
        return false;
    return m_onArrowDown();
}

}  // namespace tessaloom::views
