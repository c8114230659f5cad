#include "views/CaptureField.h"

#include "views/Style.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace tessaloom::views {

CaptureField::CaptureField(QWidget *parent)
    : QTextEdit(parent)
{
    setAcceptRichText(false);
    setTabChangesFocus(true);
    setFont(systemFont(15));
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(0);
    // A slim scroll bar without arrows, for the rare draft taller than five lines.
    verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 56); border-radius: 3px; min-height: 18px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(0, 0, 0, 96); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    setViewportMargins(0, 0, 0, 0);
    connect(document(), &QTextDocument::contentsChanged, this, &CaptureField::fitHeight);
    fitHeight();
}

QString CaptureField::text() const
{
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    raw.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return raw;
}

void CaptureField::setTextKeepingCaret(const QString &text)
{
    if (this->text() == text)
        return;
    setPlainText(text);
    moveCursor(QTextCursor::End);
}

int CaptureField::heightForLines(int lines) const
{
    return int(std::ceil(QFontMetricsF(font()).lineSpacing() * lines));
}

int CaptureField::visibleLines() const
{
    const qreal lineHeight = QFontMetricsF(font()).lineSpacing();
    return std::clamp(int(std::lround(document()->size().height() / lineHeight)), minimumLines, maximumLines);
}

void CaptureField::fitHeight()
{
    const int target = heightForLines(visibleLines());
    if (height() != target) {
        setFixedHeight(target);
        updateGeometry();
    }
}

QSize CaptureField::sizeHint() const
{
    return {240, heightForLines(visibleLines())};
}

QSize CaptureField::minimumSizeHint() const
{
    return {60, heightForLines(minimumLines)};
}

void CaptureField::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // A new width rewraps the text.
    fitHeight();
}

void CaptureField::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        event->accept();
        Q_EMIT submitted();
        return;
    }
    if (key == Qt::Key_Down && modifiers == Qt::NoModifier && m_downArrow && m_downArrow()) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

}  // namespace tessaloom::views
