/*
 * Draws the filled action button and keeps its text, accessible name, enabled state, size policy
 * and spinner timer in step with four owner-set properties. Each setter stores its value and calls
 * refresh, which derives all of these again. A click runs the stored action through runDetached
 * only while enabled. sizeHint and paintEvent both lay out the spinner and caption from
 * contentSize, and a focus ring appears only for focus gained by Tab or Backtab.
 */
#include "views/PrimaryButton.h"

#include "views/Detached.h"
#include "views/Spinner.h"
#include "views/Style.h"

#include <QKeyEvent>
#include <QPainter>

namespace tessaloom::views {

namespace {
constexpr int spinnerSide = 14;
constexpr int spacing = 6;
constexpr int horizontalPadding = 16;
constexpr int verticalPadding = 7;
constexpr qreal cornerRadius = 8;
}  // namespace

PrimaryButton::PrimaryButton(const QString &title, QWidget *parent)
    : Button(parent)
    , m_title(title)
{
    setFont(systemFont(13, QFont::DemiBold));
    // Reached by Tab, but a click leaves the keyboard focus where the user types.
    setFocusPolicy(Qt::TabFocus);
    // Each tick moves the spinner step and repaints. The timer runs only while working, because
    // refresh starts and stops it.
    m_spin.setInterval(Spinner::stepInterval);
    connect(&m_spin, &QTimer::timeout, this, [this] {
        // Cycles through steps 0 to 11, passed to Spinner::paint.
        m_spinStep = (m_spinStep + 1) % 12;
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Qt delivers no clicks to a disabled button; the check keeps programmatic clicks honest too.
        if (isEnabled() && m_action)
            runDetached(m_action);
    });
    // Without this, a new button would have no text, accessible name or size policy until its
    // first setter call.
    refresh();
}

void PrimaryButton::setTitle(const QString &title)
{
    m_title = title;
    refresh();
}

void PrimaryButton::setWorking(bool working)
{
    m_working = working;
    refresh();
}

void PrimaryButton::setActionEnabled(bool enabled)
{
    m_actionEnabled = enabled;
    refresh();
}

void PrimaryButton::setFullWidth(bool fullWidth)
{
    m_fullWidth = fullWidth;
    refresh();
}

QString PrimaryButton::caption() const
{
    return m_working ? tr("Working…") : m_title;
}

qreal PrimaryButton::fillOpacity() const
{
    // Example: action allowed but working gives 0.45, the same as a disallowed action.
    return (m_actionEnabled && !m_working) ? 1.0 : 0.45;
}

void PrimaryButton::refresh()
{
    setText(caption());
    setAccessibleName(m_working ? tr("Working") : m_title);
    // Enabling is only requested here: under a disabled parent Qt keeps the button disabled.
    setEnabled(m_actionEnabled && !m_working);
    // Full width stretches across the offered width. The height stays fixed either way.
    setSizePolicy(m_fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (m_working)
        m_spin.start();
    else
        m_spin.stop();
    // The caption and spinner change the hint, so the layout must ask for it again.
    updateGeometry();
    update();
}

QSize PrimaryButton::contentSize() const
{
    const QFontMetrics metrics(font());
    int w = metrics.horizontalAdvance(caption());
    // Example: while working the row grows by 14 + 6 = 20 pixels for the spinner.
    if (m_working)
        w += spinnerSide + spacing;
    return {w, metrics.height()};
}

QSize PrimaryButton::sizeHint() const
{
    const QSize content = contentSize();
    // No fixed height: the caption's line height plus the padding.
    return {content.width() + (m_fullWidth ? 0 : 2 * horizontalPadding), content.height() + 2 * verticalPadding};
}

QSize PrimaryButton::minimumSizeHint() const
{
    // Never smaller than its hint, so the caption is not clipped by a tight layout.
    return sizeHint();
}

void PrimaryButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    QColor fill = accentColor();
    fill.setAlphaF(float(fillOpacity()));
    // Darkened only while pressed and enabled.
    if (isDown() && isEnabled())
        fill = fill.darker(112);
    painter.fillPath(continuousRoundedRect(bounds, cornerRadius), fill);

    if (m_keyboardFocus && hasFocus()) {
        QColor ring = accentColor();
        ring.setAlphaF(0.45f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        // The outer accent ring is 2 wide and inset by 1, with its radius cut by the same inset so
        // the curve follows the fill.
        painter.drawPath(continuousRoundedRect(bounds.adjusted(1, 1, -1, -1), cornerRadius - 1));
        painter.setPen(QPen(QColor(255, 255, 255, 150), 1));
        // An inner white line, inset 2.5 with its radius reduced by 2.5, sits inside the accent
        // ring.
        painter.drawPath(continuousRoundedRect(bounds.adjusted(2.5, 2.5, -2.5, -2.5), cornerRadius - 2.5));
    }

    // The label row, centred: the spinner while working, then the caption, all in white.
    const QSize content = contentSize();
    // The row is centred in the actual bounds. A full-width button's hint has no horizontal
    // padding, but its width comes from the layout.
    qreal x = (bounds.width() - content.width()) / 2.0;
    const qreal midY = bounds.height() / 2.0;
    if (m_working) {
        Spinner::paint(painter, QRectF(x, midY - spinnerSide / 2.0, spinnerSide, spinnerSide), Qt::white, m_spinStep);
        x += spinnerSide + spacing;
    }
    painter.setFont(font());
    painter.setPen(Qt::white);
    const QFontMetrics metrics(font());
    painter.drawText(QPointF(x, midY - metrics.height() / 2.0 + metrics.ascent()), caption());
}

void PrimaryButton::focusInEvent(QFocusEvent *event)
{
    // Focus from a click or from code sets this false, so no ring is drawn.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    Button::focusInEvent(event);
}

void PrimaryButton::focusOutEvent(QFocusEvent *event)
{
    // Cleared so that the reason for the next focus decides again.
    m_keyboardFocus = false;
    Button::focusOutEvent(event);
}

}  // namespace tessaloom::views
