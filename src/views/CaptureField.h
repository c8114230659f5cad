#pragma once

#include <QTextEdit>

#include <functional>

namespace tessaloom::views {

// The capture view's text field: plain text, growing from one to five lines (taller text scrolls),
// Return submits while Return with modifiers and all other editing keys stay the field's own, and the
// Down arrow is offered to the owner first.
class CaptureField final : public QTextEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CaptureField)
public:
    explicit CaptureField(QWidget *parent = nullptr);

    // Asked on each Down-arrow press (and repeat); true means the key was taken.
    void setDownArrowHandler(std::function<bool()> handler) { m_downArrow = std::move(handler); }

    // The text exactly as typed, lines joined with "\n" (toPlainText() would turn no-break spaces
    // into plain ones).
    QString text() const;
    // Replaces the text without moving the caret back to the start when it is unchanged.
    void setTextKeepingCaret(const QString &text);

    int visibleLines() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeight();
    int heightForLines(int lines) const;

    std::function<bool()> m_downArrow;
    static constexpr int minimumLines = 1;
    static constexpr int maximumLines = 5;
};

}  // namespace tessaloom::views
