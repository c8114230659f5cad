#pragma once

#include "deck/Deck.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace tessaloom::deck {
class DeckService;
}
namespace tessaloom::platform {
class IdentityClient;
}

namespace tessaloom::views {

class DeckRow;
class Spinner;
class TextLabel;

// Today's deck under the capture field in the menu-bar window: "Today" with a status, the tasks as
// selectable rows, the overflow line and the summary; or a loading line, the service's error, or the
// empty-deck hint. It takes keyboard focus from the capture field ("tl.focusDeck") and hands it back
// ("tl.focusCapture"); Return or a click opens the task's page. Showing it, the application becoming
// active and a change of the signed-in user refresh the deck. Nothing about the deck is kept here: it
// is derived from the service on every update. The rows show at full height unless the host limits
// their height (a small screen): then they scroll, and the selected row is kept in view.
class DeckGlanceView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeckGlanceView)
public:
    struct Render {
        enum class Kind { Rows, Error, Cold, Empty };
        Kind kind = Kind::Cold;
        deck::Deck deck;  // Rows
        QString message;  // Error
    };

    // Null services mean the shared ones; an empty `apiBase` means the configured API base URL.
    explicit DeckGlanceView(deck::DeckService *service = nullptr, platform::IdentityClient *identity = nullptr,
                            QUrl apiBase = {}, QWidget *parent = nullptr);
    ~DeckGlanceView() override;

    Render render() const;
    int shownTaskCount() const;
    std::optional<int> selected() const { return m_selected; }
    std::optional<int> hovered() const { return m_hovered; }

    // The right-hand header element: a spinner over a shown deck that refreshes, else a text
    // ("N flagged", "All clear") or nothing.
    bool headerShowsSpinner() const;
    QString headerStatusText() const;
    QString bodyText() const;  // error, cold or empty text; empty for rows
    QString overflowText() const;
    QString summaryText() const;
    QString summaryAccessibleText() const;
    QList<DeckRow *> rows() const { return m_rows; }
    // What holds the rows and scrolls them when they are given less than their full height.
    QScrollArea *rowsArea() const { return m_rowsArea; }

    // The most height the rows may take (QWIDGETSIZE_MAX: no limit); at least one row's height is
    // kept. The overflow line and the summary stay below them.
    void setRowsHeightLimit(int height);
    int rowsHeightLimit() const { return m_rowsHeightLimit; }
    // The height the rows take in the glance now (0 while they are not shown), and what they would
    // take without a limit.
    int rowsHeight() const;
    int rowsFullHeight() const;

    // Key handlers: true = handled, false = ignored (the key goes on to the enclosing view).
    bool moveSelectionDown();
    bool moveSelectionUp();
    bool openSelectedTask();
    bool escapeToCapture();
    void handOffFocusToCapture();
    void openTask(const deck::DeckTask &task);
    QUrl taskUrl(const QString &taskId) const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QHBoxLayout *makeHeader();
    QWidget *makeRowsPage();
    QWidget *makeMessage();
    QWidget *makeColdPage();
    QWidget *makeEmptyHint();
    void followTriggers();

    void refresh();  // re-derives everything from the service
    void rebuildRows(const QList<deck::DeckTask> &tasks);
    void setSelected(std::optional<int> index);
    void scrollToSelected();
    void setHovered(std::optional<int> index);
    void focusIn();
    void userMaybeChanged();
    void startRefresh(bool force);

    QPointer<deck::DeckService> m_service;
    QPointer<platform::IdentityClient> m_identity;
    QUrl m_apiBase;
    std::optional<QString> m_userId;

    std::optional<int> m_selected;
    std::optional<int> m_hovered;
    int m_lastShownCount = 0;

    TextLabel *m_statusText = nullptr;
    Spinner *m_statusSpinner = nullptr;
    QWidget *m_rowsPage = nullptr;
    QScrollArea *m_rowsArea = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    int m_rowsHeightLimit = QWIDGETSIZE_MAX;
    TextLabel *m_overflow = nullptr;
    TextLabel *m_summary = nullptr;
    TextLabel *m_message = nullptr;
    QWidget *m_coldPage = nullptr;
    TextLabel *m_emptyHint = nullptr;
    QList<DeckRow *> m_rows;
    QList<deck::DeckTask> m_rowTasks;
};

}  // namespace tessaloom::views
