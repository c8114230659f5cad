#pragma once

#include "platform/identity/IdentityClient.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace tessaloom::capture {
class CaptureService;
}

namespace tessaloom::views {

class PrimaryButton;
class SymbolLabel;
class TextLabel;

// What a signed-out user is told about work that waits for the sign-in: queued captures first, else a
// draft the capture service still holds (trimmed of white space and line breaks). None: no notice.
std::optional<QString> signedOutNotice(qint64 pendingCount, const QString &draft);

// The e-mail-and-code sign-in form. The e-mail step begins an attempt for the typed address and has
// the identity service e-mail a code; the code step verifies the typed code against that attempt.
// After a successful verification the identity client publishes the user and the root view replaces
// this form. Addresses and codes go to the identity client exactly as typed.
class SignInView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignInView)
public:
    enum class Field { Email, Code };

    // Null services mean the shared ones.
    explicit SignInView(platform::IdentityClient *identity = nullptr, capture::CaptureService *capture = nullptr,
                        QWidget *parent = nullptr);
    ~SignInView() override;

    bool isCodeStep() const { return m_pendingSignIn.has_value(); }
    bool isWorking() const { return m_working; }
    std::optional<QString> errorText() const { return m_errorText; }
    std::optional<QString> notice() const;

    // The parts a test or a screenshot drives. The code step's are null until the code step begins.
    QLineEdit *emailField() const { return m_emailField; }
    QLineEdit *codeField() const { return m_codeField; }
    PrimaryButton *sendCodeButton() const { return m_sendButton; }
    PrimaryButton *verifyButton() const { return m_verifyButton; }
    QString codeCaption() const;

    QCoro::Task<> sendCode();
    QCoro::Task<> verifyCode();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *fieldGroup(TextLabel *caption, QWidget *field);
    void buildCodeStep();
    void setWorking(bool working);
    void setErrorText(std::optional<QString> text);
    void fail(const platform::IdentityError &error);
    void refresh();
    void refreshNotice();

    QPointer<platform::IdentityClient> m_identity;
    QPointer<capture::CaptureService> m_capture;

    std::optional<platform::AuthAttempt> m_pendingSignIn;
    bool m_working = false;
    bool m_refocusAfterWork = false;  // the focus was in this form when the work began
    std::optional<QString> m_errorText;

    QVBoxLayout *m_stack = nullptr;
    QWidget *m_emailGroup = nullptr;
    QWidget *m_codeGroup = nullptr;
    TextLabel *m_codeCaption = nullptr;
    QLineEdit *m_emailField = nullptr;
    QLineEdit *m_codeField = nullptr;
    PrimaryButton *m_sendButton = nullptr;
    PrimaryButton *m_verifyButton = nullptr;
    SymbolLabel *m_errorLine = nullptr;
    TextLabel *m_noticeLine = nullptr;
};

}  // namespace tessaloom::views
