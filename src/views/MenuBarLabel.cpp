/*
 * Turns the deck service's flagged count into the tray item's title, spoken text and icon. The
 * constructor falls back to the shared service and forwards its deckChanged as changed, so owners
 * can re-read title, accessibleText and icon then. icon builds one rendering per tray size through
 * the static render, which takes the count as an argument and needs no instance.
 */
#include "views/MenuBarLabel.h"

#include "deck/DeckService.h"
#include "views/Style.h"
#include "views/Symbols.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace tessaloom::views {

MenuBarLabel::MenuBarLabel(deck::DeckService *deck, QObject *parent)
    : QObject(parent)
    , m_deck(deck ? deck : &deck::DeckService::shared())
{
    if (m_deck)
        connect(m_deck, &deck::DeckService::deckChanged, this, &MenuBarLabel::changed);
}

qint64 MenuBarLabel::flaggedCount() const
{
    // m_deck is a QPointer, so once the service is destroyed this reads 0 and the label shows the
    // bare brand image.
    return m_deck ? m_deck->flaggedCount() : 0;
}

QString MenuBarLabel::title() const
{
    const qint64 n = flaggedCount();
    // Any count below one gives an empty title, the same as zero.
    return n >= 1 ? tr("%1").arg(n) : QString();
}

QString MenuBarLabel::accessibleText() const
{
    const qint64 n = flaggedCount();
    if (n < 1)
        return tr("Tessaloom");
    if (n == 1)
        return tr("Tessaloom, 1 item flagged");
    return tr("Tessaloom, %1 items flagged").arg(n);
}

QImage MenuBarLabel::render(qint64 flagged, int side, const QColor &ink, qreal dpr)
{
    // The buffer is side times dpr physical pixels; setting the ratio lets the drawing below stay
    // in logical units. Example: side 22 at dpr 2 gives 44 by 44.
    QImage image(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // Panels are dark or light and we can't ask which: the mark sits on a tile of its own colour,
    // which reads on either.
    const qreal tile = std::round(side * 20.0 / 22.0);
    // Centred square tile. Example: side 22 gives a tile of 20 at offset 1, and the mark below is
    // 14 at offset 4.
    const QRectF tileRect((side - tile) / 2.0, (side - tile) / 2.0, tile, tile);
    painter.setPen(Qt::NoPen);
    painter.setBrush(accentColor());
    painter.drawRoundedRect(tileRect, tile * 0.24, tile * 0.24);
    const qreal mark = std::round(side * 14.0 / 22.0);
    const qreal inset = (side - mark) / 2.0;
    painter.drawPixmap(QPointF(inset, inset), tintedImage(brandMarkPath(), QSizeF(mark, mark), ink, dpr));

    if (flagged >= 1) {
        const QString text = flagged > 99 ? QStringLiteral("99+") : QString::number(flagged);
        const qreal height = std::round(side * 0.58);
        // The badge never grows past the icon: a wide count ("99+") gets a smaller type instead.
        int pixels = std::max(7, int(std::round(side * 0.42)));
        QFont font = systemFont(pixels, QFont::Bold);
        // Steps the font down one pixel at a time, stopping at 5, until the text plus half the
        // badge height fits in side. Example: side 22 gives a badge height of 13 and a starting
        // size of 9 pixels.
        while (pixels > 5 && QFontMetricsF(font).horizontalAdvance(text) + height * 0.5 > side)
            font = systemFont(--pixels, QFont::Bold);
        // At least as wide as it is tall, so one digit gets a round badge, and never wider than
        // the icon.
        const qreal width =
            std::min<qreal>(side, std::max(height, QFontMetricsF(font).horizontalAdvance(text) + height * 0.5));
        const QRectF badge(side - width, side - height, width, height);
        // A thin gap around the badge keeps it apart from the tile.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.setBrush(Qt::black);
        // In Clear mode this erases the tile under a shape 1.2 larger than the badge, which leaves
        // a transparent ring once the badge is drawn over it.
        painter.drawRoundedRect(badge.adjusted(-1.2, -1.2, 1.2, 1.2), height / 2 + 1.2, height / 2 + 1.2);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setBrush(badgeColor());
        painter.drawRoundedRect(badge, height / 2, height / 2);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
    }
    painter.end();
    return image;
}

QColor MenuBarLabel::badgeColor()
{
    return QColor(0xd9, 0x2d, 0x20);
}

QIcon MenuBarLabel::icon(const QColor &ink) const
{
    QIcon icon;
    const qint64 n = flaggedCount();
    // The count is read once, so every size shows the same number.
    for (int side : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(render(n, side, ink)));
    return icon;
}

QIcon MenuBarLabel::icon() const
{
    return icon(Qt::white);
}

}  // namespace tessaloom::views
