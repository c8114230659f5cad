/*
 * Implements the capture text field as a plain-text QTextEdit whose fixed height follows its
 * wrapped content between one and five lines. The height is fitted again after every document
 * change and every resize. A private proxy style draws the vertical scroll bar as a rounded handle
 * with no arrows. Return and Enter with no other modifiers emit submitted instead of editing, and
 * Down goes first to the owner's handler.
 */
#include "views/CaptureField.h"

#include "views/Style.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace tessaloom::views {

namespace {

// A slim scroll bar without arrows, for the rare draft taller than five lines: a rounded handle on
// nothing. Drawn by a small style of its own; a style sheet would bring Qt's whole style sheet
// engine into every start-up for it.
class SlimScrollBarStyle final : public QProxyStyle {
public:
    static constexpr int kWidth = 6;
    static constexpr int kMinimumHandle = 18;

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        if (metric == PM_ScrollBarExtent)
            return kWidth;
        if (metric == PM_ScrollBarSliderMin)
            return kMinimumHandle;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl part,
                         const QWidget *widget) const override
    {
        const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
        if (control != CC_ScrollBar || !bar || bar->orientation != Qt::Vertical)
            return QProxyStyle::subControlRect(control, option, part, widget);
        const QRect groove = bar->rect;
        const int range = bar->maximum - bar->minimum;
        const int length = groove.height();
        // The handle's share of the groove matches the visible share of the content, with the
        // product widened to 64 bits. For example, pageStep 100, range 300 and a 120 px groove
        // give 100*120/400 = 30, kept within 18..120. With nothing to scroll, the handle fills the
        // groove.
        const int handle = range <= 0 ? length
                                      : std::clamp(int(qint64(bar->pageStep) * length / (range + bar->pageStep)),
                                                   std::min(kMinimumHandle, length), length);
        // The handle travels over the groove less its own length: 90 px in the example above.
        const int top = QStyle::sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                        length - handle, bar->upsideDown);
        const QRect slider(groove.left(), groove.top() + top, groove.width(), handle);
        switch (part) {
        case SC_ScrollBarGroove:
            return groove;
        case SC_ScrollBarSlider:
            return slider;
        // The page areas are the parts of the groove above and below the handle, so a click there
        // pages as usual.
        case SC_ScrollBarSubPage:
            return QRect(groove.topLeft(), QPoint(groove.right(), slider.top() - 1));
        case SC_ScrollBarAddPage:
            return QRect(QPoint(groove.left(), slider.bottom() + 1), groove.bottomRight());
        default:
            return {};  // no arrows
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override
    {
        const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
        if (control != CC_ScrollBar || !bar || bar->orientation != Qt::Vertical) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        // With nothing to scroll, no handle is drawn, and the groove is never painted.
        if (bar->maximum <= bar->minimum)
            return;
        const bool hovered = (bar->activeSubControls & SC_ScrollBarSlider) && (bar->state & State_MouseOver);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0, 0, 0, hovered ? 96 : 56));
        const qreal radius = kWidth / 2.0;
        painter->drawRoundedRect(QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget)), radius, radius);
        painter->restore();
    }
};

}  // namespace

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
    // The style is parented to the scroll bar so it is deleted along with it, because setStyle
    // alone does not take ownership.
    auto *slim = new SlimScrollBarStyle;
    slim->setParent(verticalScrollBar());
    verticalScrollBar()->setStyle(slim);
    setViewportMargins(0, 0, 0, 0);
    // Each edit fits the height again. The call after this one sizes the still-empty field to one
    // line.
    connect(document(), &QTextDocument::contentsChanged, this, &CaptureField::fitHeight);
    fitHeight();
}

QString CaptureField::text() const
{
    // Raw text keeps characters such as no-break spaces. Only paragraph and line separators become
    // newlines.
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    raw.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return raw;
}

void CaptureField::setTextKeepingCaret(const QString &text)
{
    // Unchanged text is left alone, so a refresh carrying what the field already holds neither
    // rebuilds the document nor moves the caret. A real change puts the caret at the end.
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
    // The document margin is zero, so the document's height is whole lines. For example, 54 px at
    // 18 px spacing rounds to 3 lines. Anything past five lines stays at 5 and scrolls.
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
    // Return or keypad Enter on its own submits instead of inserting a newline. Shift+Return and
    // other modified presses go on to QTextEdit.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        event->accept();
        Q_EMIT submitted();
        return;
    }
    // Down is used up only when the owner's handler claims it. Otherwise the caret moves as usual.
    if (key == Qt::Key_Down && modifiers == Qt::NoModifier && m_downArrow && m_downArrow()) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

}  // namespace tessaloom::views
