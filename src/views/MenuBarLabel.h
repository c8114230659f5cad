#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>

namespace tessaloom::deck {
class DeckService;
}

namespace tessaloom::views {

// The label of the menu-bar (tray) item: the brand image alone, or with the number of flagged deck
// tasks. A tray shows one square icon, so the number is drawn as a badge on the image; the spoken
// text goes into the tooltip.
class MenuBarLabel final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MenuBarLabel)
public:
    // Null: the shared deck service.
    explicit MenuBarLabel(deck::DeckService *deck = nullptr, QObject *parent = nullptr);

    qint64 flaggedCount() const;
    // The count as the label's title ("7"), empty when nothing is flagged.
    QString title() const;
    // "Tessaloom", "Tessaloom, 1 item flagged", "Tessaloom, 7 items flagged".
    QString accessibleText() const;

    // The icon in the common tray sizes: the brand image in white on a tile of the accent colour, so
    // it reads on dark and light panels alike, with the count as a badge.
    QIcon icon() const;
    // The same with the brand image in `ink`.
    QIcon icon(const QColor &ink) const;
    // One rendering, `side` logical pixels square.
    static QImage render(qint64 flagged, int side, const QColor &ink, qreal dpr = 1.0);
    // The count badge's fill.
    static QColor badgeColor();

Q_SIGNALS:
    void changed();

private:
    QPointer<deck::DeckService> m_deck;
};

}  // namespace tessaloom::views
