/*
 * Draws and sizes one task row of the deck glance as a button, and reports pointer entry and exit
 * by the row's index. The constructor keeps the task and works out the pill text once. The
 * selection and hover setters store state and repaint; painting derives the background, chevron,
 * pill and elided texts from that state. The size hints measure with the same fonts and paddings
 * that painting uses, so the layout and the drawing agree.
 */
#include "views/DeckRow.h"

#include "views/GlanceTexts.h"
#include "views/Style.h"
#include "views/Symbols.h"
#include "views/TagPill.h"

#include <QPainter>

#include <algorithm>

namespace tessaloom::views {

namespace {
// These metrics are shared by sizeHint, minimumSizeHint and paintEvent, so changing one moves both
// the measured size and the drawing.
constexpr int horizontalPadding = 10;
constexpr int verticalPadding = 6;
constexpr int chevronFrame = 9;
constexpr int spacing = 10;
constexpr int titleSpacing = 6;
constexpr int minimumGap = 10;
constexpr qreal cornerRadius = 7;

QFont titleFont()
{
    return systemFont(13);
}

QFont projectFont()
{
    return systemFont(11);
}
}  // namespace

DeckRow::DeckRow(deck::DeckTask task, int index, QWidget *parent)
    : QAbstractButton(parent)
    , m_task(std::move(task))
    , m_index(index)
    , m_pill(views::pillText(m_task))
{
    // A click on a row leaves keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(joinedDetail(m_task.title, m_task.projectName, m_pill));
    setText(m_task.title);
}

void DeckRow::setSelected(bool selected)
{
    // Repaints only on a real change, so repeated calls with the same value cost nothing.
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

void DeckRow::setHovered(bool hovered)
{
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    update();
}

qreal DeckRow::backgroundOpacity() const
{
    return m_selected ? 0.06 : (m_hovered ? 0.04 : 0.0);
}

QSize DeckRow::sizeHint() const
{
    const QFontMetrics title(titleFont());
    const QFontMetrics project(projectFont());
    // For example, with a 100 px title: 20 + 9 + 10 + 100 = 139; a 40 px project adds 6 + 40, and
    // a 50 px pill adds 10 + 50, giving 245. The height is the taller of the title and the pill,
    // plus 12.
    int width = 2 * horizontalPadding + chevronFrame + spacing + title.horizontalAdvance(m_task.title);
    if (m_task.projectName)
        width += titleSpacing + project.horizontalAdvance(*m_task.projectName);
    int height = title.height();
    if (m_pill) {
        const QSize pill = TagPill(*m_pill).sizeHint();
        width += minimumGap + pill.width();
        height = std::max(height, pill.height());
    }
    return {width, height + 2 * verticalPadding};
}

QSize DeckRow::minimumSizeHint() const
{
    // The narrowest row still fits one letter and an ellipsis of the title, plus the whole pill;
    // the project counts for nothing because painting may drop it entirely.
    const int pill = m_pill ? TagPill(*m_pill).sizeHint().width() + minimumGap : 0;
    return {2 * horizontalPadding + chevronFrame + spacing
                + QFontMetrics(titleFont()).horizontalAdvance(QStringLiteral("M…")) + pill,
            sizeHint().height()};
}

void DeckRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Colours are taken from the parent's palette when there is a parent, so rows match the
    // surface they sit on.
    const QPalette reference = parentWidget() ? parentWidget()->palette() : palette();
    if (backgroundOpacity() > 0)
        paintSurface(painter, QRectF(rect()), cornerRadius, reference, backgroundOpacity(), 0);

    const QRect inner = rect().adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const int midY = inner.center().y();

    // The chevron keeps its place when hidden.
    if (m_selected) {
        const QSizeF chevron(chevronFrame, chevronFrame);
        const QPixmap image = tintedImage(symbolPath(QStringLiteral("chevron.right")), chevron,
                                          labelColor(reference, LabelStyle::Secondary), devicePixelRatioF());
        // Centres the chevron vertically on the inner rectangle, nudged down half a pixel.
        painter.drawPixmap(QPointF(inner.left(), midY - chevronFrame / 2.0 + 0.5), image);
    }

    // inner.right() is the last pixel inside the rectangle, so adding 1 makes this an exclusive
    // edge that the pill's width can be subtracted from.
    int right = inner.right() + 1;
    if (m_pill) {
        const TagPill pill(*m_pill);
        const QSize size = pill.sizeHint();
        // The pill is right-aligned. Afterwards `right` moves left past the pill and the gap,
        // which leaves the text only the space to its left.
        const QRect pillRect(right - size.width(), midY - size.height() / 2 + 1, size.width(), size.height());
        pill.paint(painter, pillRect, reference);
        right = pillRect.left() - minimumGap;
    }

    // Title first; the project gives way before the title does.
    const int left = inner.left() + chevronFrame + spacing;
    // Clamped at zero for the case where the pill leaves no room for text.
    const int available = std::max(0, right - left);
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics projectMetrics(projectFont());
    // This is the width the title really takes, capped at the space available, so the project
    // starts right after the visible title.
    const int titleWidth = std::min(available, titleMetrics.horizontalAdvance(m_task.title));
    painter.setFont(titleFont());
    painter.setPen(labelColor(reference, LabelStyle::Primary));
    const QString title = titleMetrics.elidedText(m_task.title, Qt::ElideRight, available);
    painter.drawText(QPoint(left, midY - titleMetrics.height() / 2 + titleMetrics.ascent() + 1), title);

    if (m_task.projectName) {
        // For example, 200 px available and a 150 px title leave 200 − 150 − 6 = 44 px for the
        // project.
        const int projectSpace = available - titleWidth - titleSpacing;
        // A project cut to a lone "…" says nothing; it shows once a couple of letters fit.
        if (projectSpace >= projectMetrics.horizontalAdvance(QStringLiteral("Ab…"))) {
            painter.setFont(projectFont());
            painter.setPen(labelColor(reference, LabelStyle::Tertiary));
            const QString project = projectMetrics.elidedText(*m_task.projectName, Qt::ElideRight, projectSpace);
            painter.drawText(QPoint(left + titleWidth + titleSpacing,
                                    midY - projectMetrics.height() / 2 + projectMetrics.ascent() + 1),
                             project);
        }
    }
}

void DeckRow::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    // The index lets the owner tell which row the pointer is over without keeping a map from
    // widgets to rows.
    Q_EMIT pointerEntered(m_index);
}

void DeckRow::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    Q_EMIT pointerLeft(m_index);
}

void DeckRow::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    // A window that hides under the pointer sends no leave; the row counts as left all the same.
    if (m_hovered)
        Q_EMIT pointerLeft(m_index);
}

}  // namespace tessaloom::views
