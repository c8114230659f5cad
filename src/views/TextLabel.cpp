/*
 * Lays out and paints text itself instead of through QLabel, so wrapping, the line limit and the
 * final "…" all come from visibleLines. sizeHint, heightForWidth and paintEvent all use
 * visibleLines or the same font metrics, so the height a layout grants matches the lines drawn.
 * QLabel still holds the text, alignment and contents margins.
 */
#include "views/TextLabel.h"

#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace tessaloom::views {

TextLabel::TextLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    // Plain text keeps markup from being interpreted and text() equal to the string shown.
    setTextFormat(Qt::PlainText);
    setFont(systemFont(13));
    // The vertical policy stays fixed until setWraps turns wrapping on.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TextLabel::setTextStyle(int pointSize, QFont::Weight weight, LabelStyle style)
{
    setFont(systemFont(pointSize, weight));
    setLabelStyle(style);
}

void TextLabel::setLabelStyle(LabelStyle style)
{
    m_style = style;
    update();
}

void TextLabel::setWraps(bool wraps)
{
    m_wraps = wraps;
    // QLabel keeps the height-for-width flag of its size policy in step with its word wrap. A fixed
    // vertical policy would pin a wrapping label to its one-line size hint.
    setWordWrap(wraps);
    QSizePolicy policy = sizePolicy();
    policy.setVerticalPolicy(wraps ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    setSizePolicy(policy);
    updateGeometry();
}

void TextLabel::setMaximumLines(int lines)
{
    m_maxLines = lines;
    updateGeometry();
    update();
}

QStringList TextLabel::visibleLines(int width) const
{
    const QFontMetrics metrics(font());
    const QString content = text();
    // A non-wrapping label turns newlines into spaces and draws a single cut line.
    if (!m_wraps) {
        QString line = content;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return {metrics.elidedText(line, Qt::ElideRight, width)};
    }
    QString prepared = content;
    // Line separators force breaks while QTextLayout keeps the text as one paragraph.
    prepared.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(prepared, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With a limit of 2, the first line is added normally and the second takes the whole rest.
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1) {
            // The last allowed line takes the rest of the text, cut at the width.
            QString rest = prepared.mid(line.textStart());
            // When nothing follows this line, the rest already fits and is only trimmed, not cut.
            const bool more = line.textStart() + line.textLength() < prepared.size();
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            lines.append(more ? metrics.elidedText(rest, Qt::ElideRight, width) : rest.trimmed());
            break;
        }
        lines.append(prepared.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator));
    }
    layout.endLayout();
    // Empty text still counts as one line, so the label keeps one line's height.
    if (lines.isEmpty())
        lines.append(QString());
    return lines;
}

QSize TextLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    int natural = 0;
    for (const QString &line : text().split(QLatin1Char('\n')))
        natural = std::max(natural, metrics.horizontalAdvance(line));
    natural += 1;
    if (m_wraps)
        natural = std::min(natural, 360);
    const int h = m_wraps ? heightForWidth(natural + m.left() + m.right()) : metrics.height() + m.top() + m.bottom();
    return {natural + m.left() + m.right(), h};
}

QSize TextLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    if (m_wraps)
        return {metrics.horizontalAdvance(QStringLiteral("MMMM")) + m.left() + m.right(),
                metrics.height() + m.top() + m.bottom()};
    // A short label's minimum never exceeds its natural width.
    return {std::min(sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("M…")) + m.left() + m.right()),
            metrics.height() + m.top() + m.bottom()};
}

int TextLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const QFontMetrics metrics(font());
    // The width after margins is at least 1, so layout never runs at zero or a negative width.
    const int lines = int(visibleLines(std::max(1, width - m.left() - m.right())).size());
    // The leading under the last line is dropped. Three lines with spacing 17 and leading 1 give
    // 50, plus margins.
    return lines * metrics.lineSpacing() - metrics.leading() + m.top() + m.bottom();
}

void TextLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    QPalette reference = parentWidget() ? parentWidget()->palette() : palette();
    QColor color = labelColor(reference, m_style);
    if (!isEnabled())
        color.setAlphaF(color.alphaF() * 0.6f);
    painter.setPen(color);
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    const QStringList lines = visibleLines(area.width());
    // A single line sits in the middle of a taller widget; wrapped text starts at the top.
    const int blockHeight = int(lines.size()) * metrics.lineSpacing() - metrics.leading();
    // For example, a 30-pixel area holding a 16-pixel block gets 7 pixels above it.
    const int slack = m_wraps ? 0 : std::max(0, (area.height() - blockHeight) / 2);
    // Text is drawn at the baseline, an ascent below the top of each line.
    int y = area.top() + slack + metrics.ascent();
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    for (const QString &line : lines) {
        int x = area.left();
        const int w = metrics.horizontalAdvance(line);
        if (horizontal & Qt::AlignHCenter)
            x = area.left() + (area.width() - w) / 2;
        else if (horizontal & Qt::AlignRight)
            x = area.right() - w;
        painter.drawText(QPoint(x, y), line);
        y += metrics.lineSpacing();
    }
}

}  // namespace tessaloom::views
