/*
 * Paints the borderless pieces of the view's chrome: symbol and text buttons, a separator line and
 * the footer's hotkey hint. Each takes its colours from the parent's palette when it has a parent,
 * through referencePalette. Both button types get their colour from interactiveColor, so pressed,
 * hovered and focused states look alike. HotkeyHint draws its caps with Keycap's static helpers at
 * a tighter padding and measures them the same way in sizeHint and paintEvent.
 */
#include "views/PlainButtons.h"

#include "views/Keycap.h"
#include "views/Symbols.h"

#include <QPainter>

#include <cmath>

namespace tessaloom::views {

namespace {

QPalette referencePalette(const QWidget *widget)
{
    return widget->parentWidget() ? widget->parentWidget()->palette() : widget->palette();
}

// Pressed gives the primary colour. Hover or focus moves one step up, tertiary to secondary and
// any other style to primary. Otherwise the button keeps its own style's colour.
QColor interactiveColor(const QAbstractButton *button, LabelStyle style)
{
    const QPalette palette = referencePalette(button);
    if (button->isDown())
        return labelColor(palette, LabelStyle::Primary);
    if (button->underMouse() || button->hasFocus())
        return style == LabelStyle::Tertiary ? labelColor(palette, LabelStyle::Secondary)
                                             : labelColor(palette, LabelStyle::Primary);
    return labelColor(palette, style);
}

}  // namespace

SymbolButton::SymbolButton(const QString &symbol, int pointSize, LabelStyle style, QWidget *parent)
    : Button(parent)
    , m_symbol(symbol)
    , m_pointSize(pointSize)
    , m_style(style)
{
    // Without WA_Hover, entering or leaving with the pointer would not repaint the button, and
    // underMouse changes would not show.
    setAttribute(Qt::WA_Hover);
    // Tab reaches the button, but a click does not take the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolButton::sizeHint() const
{
    // A symbol in an N-point font is a little taller than the font's cap height; leave a touch of
    // room so the pointer finds it.
    const int side = int(std::round(m_pointSize * 1.25)) + 4;
    // Example: 12 points gives a side of 15 + 4 = 19 plus the margins. paintEvent draws the symbol
    // at 15, which leaves 2 pixels of slack around it.
    const QMargins m = contentsMargins();
    return {side + m.left() + m.right(), side + m.top() + m.bottom()};
}

void SymbolButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const qreal side = std::round(m_pointSize * 1.25);
    // Centres the symbol square in the contents rect, so the margins shift it.
    const QPointF origin(area.left() + (area.width() - side) / 2.0, area.top() + (area.height() - side) / 2.0);
    painter.drawPixmap(origin, tintedImage(symbolPath(m_symbol), QSizeF(side, side), interactiveColor(this, m_style),
                                           devicePixelRatioF()));
}

TextButton::TextButton(const QString &text, int pointSize, LabelStyle style, QWidget *parent)
    : Button(parent)
    , m_style(style)
{
    setText(text);
    setFont(systemFont(pointSize));
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Exactly one line tall, with no vertical padding.
    return {metrics.horizontalAdvance(text()) + 2, metrics.height()};
}

void TextButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(interactiveColor(this, m_style));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

Divider::Divider(qreal opacity, QWidget *parent)
    : QWidget(parent)
    , m_opacity(opacity)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The system separator is the primary colour at about 0.1.
    painter.fillRect(rect(), primaryAt(referencePalette(this), 0.1 * m_opacity));
}

namespace {
// The caps of a combination sit close together, so that the hint leaves room in a narrow footer for
// the number of captures waiting.
constexpr int keycapPadding = 3;
constexpr int keycapSpacing = 2;
constexpr int textSpacing = 6;  // between the caps and the text
}  // namespace

HotkeyHint::HotkeyHint(const QStringList &keys, const QString &spokenKeys, QWidget *parent)
    : QWidget(parent)
    , m_keys(keys)
    , m_text(tr("to capture"))
{
    // The spoken name is built from spokenKeys, not from the cap texts.
    setAccessibleName(tr("%1 to capture").arg(spokenKeys));
    setFont(systemFont(11));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int HotkeyHint::capsWidth() const
{
    int width = 0;
    for (const QString &key : m_keys)
        width += Keycap::capSize(key, keycapPadding).width() + keycapSpacing;
    // Each cap adds a trailing gap, and the last one is taken off. Example: caps 20, 24 and 14
    // wide give 58 + 6 - 2 = 62.
    return width - keycapSpacing;
}

QSize HotkeyHint::sizeHint() const
{
    int height = 0;
    for (const QString &key : m_keys)
        height = std::max(height, Keycap::capSize(key, keycapPadding).height());
    const QFontMetrics metrics(font());
    // Height is the taller of the tallest cap and one text line.
    return {capsWidth() + textSpacing + metrics.horizontalAdvance(m_text) + 1, std::max(height, metrics.height())};
}

QSize HotkeyHint::minimumSizeHint() const
{
    // Only the caps are guaranteed, so a layout may squeeze the text down to nothing.
    return {capsWidth(), sizeHint().height()};
}

void HotkeyHint::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette palette = referencePalette(this);
    int x = 0;
    for (const QString &key : m_keys) {
        const QSize cap = Keycap::capSize(key, keycapPadding);
        // Each cap is centred vertically on its own, so caps of different heights share one middle
        // line.
        Keycap::paintCap(painter, QRect(x, (height() - cap.height()) / 2, cap.width(), cap.height()), key, palette,
                         keycapPadding);
        x += cap.width() + keycapSpacing;
    }
    painter.setFont(font());
    painter.setPen(labelColor(palette, LabelStyle::Tertiary));
    const QFontMetrics metrics(font());
    // The loop leaves a trailing gap after the last cap, which is removed before the text gap is
    // added.
    const int textX = x - keycapSpacing + textSpacing;
    // The baseline centres the text line. The text is elided to the width left over, which is
    // clamped to 0 when the caps fill the widget.
    painter.drawText(QPoint(textX, (height() - metrics.height()) / 2 + metrics.ascent()),
                     metrics.elidedText(m_text, Qt::ElideRight, std::max(0, width() - textX)));
}

}  // namespace tessaloom::views
