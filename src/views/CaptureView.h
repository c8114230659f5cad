#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace tessaloom::capture {
class CaptureService;
}

namespace tessaloom::views {

class CaptureField;
class PrimaryButton;
class SymbolLabel;

// The capture field with its feedback line and "Add" button. The draft lives in the capture service
// and is shared by every capture view; this view keeps only its feedback and focus. Each submission's
// outcome is shown in the feedback line and announced; after a delivered or queued capture the host's
// dismiss action runs when the user has not started a new draft meanwhile.
class CaptureView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CaptureView)
public:
    enum class Feedback { None, Failed, Added, Queued, Empty };

    // Null service: the shared one.
    CaptureView(std::function<void()> onDismiss, std::function<bool()> onArrowDownFromField,
                capture::CaptureService *service = nullptr, QWidget *parent = nullptr);
    ~CaptureView() override;

    QCoro::Task<> submit();
    void dismissIfIdle();
    bool handleDownArrow();

    Feedback feedback() const { return m_feedback; }
    QString feedbackText() const;
    QString feedbackSymbol() const;
    CaptureField *field() const { return m_field; }
    PrimaryButton *addButton() const { return m_addButton; }
    SymbolLabel *feedbackLine() const { return m_feedbackLine; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setFeedback(Feedback feedback, const QString &message = {});
    void focusField();
    void refreshFromService();

    std::function<void()> m_onDismiss;
    std::function<bool()> m_onArrowDown;
    QPointer<capture::CaptureService> m_service;
    Feedback m_feedback = Feedback::None;
    QString m_failureMessage;

    CaptureField *m_field = nullptr;
    SymbolLabel *m_feedbackLine = nullptr;
    PrimaryButton *m_addButton = nullptr;
};

}  // namespace tessaloom::views
