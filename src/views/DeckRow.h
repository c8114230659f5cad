#pragma once

#include "deck/Deck.h"

#include <QAbstractButton>

#include <optional>

namespace tessaloom::views {

// One task of the deck glance: chevron (shown when selected), title, project, tag pill, on a rounded
// background that marks selection and hover. The whole padded rectangle takes the pointer. It is one
// accessible button labelled with the title, project and tag; a click opens the task and moves
// neither selection nor focus.
class DeckRow final : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeckRow)
public:
    DeckRow(deck::DeckTask task, int index, QWidget *parent = nullptr);

    const deck::DeckTask &task() const { return m_task; }
    int index() const { return m_index; }
    std::optional<QString> pillText() const { return m_pill; }

    void setSelected(bool selected);
    void setHovered(bool hovered);
    bool isSelected() const { return m_selected; }
    bool isHovered() const { return m_hovered; }
    // The background's fill opacity: 0.06 selected, 0.04 hovered, else 0.
    qreal backgroundOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void pointerEntered(int index);
    void pointerLeft(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    deck::DeckTask m_task;
    int m_index = 0;
    std::optional<QString> m_pill;
    bool m_selected = false;
    bool m_hovered = false;
};

}  // namespace tessaloom::views
