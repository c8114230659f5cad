#include "views/DeckGlanceView.h"

#include "app/SharedNames.h"
#include "capture/HttpSession.h"
#include "config/Config.h"
#include "deck/DeckService.h"
#include "platform/gui/workspace/Workspace.h"
#include "platform/identity/IdentityClient.h"
#include "views/DeckRow.h"
#include "views/Detached.h"
#include "views/GlanceTexts.h"
#include "views/Spinner.h"
#include "views/Style.h"
#include "views/TextLabel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tessaloom::views {

using deck::DeckService;
using State = deck::DeckService::State;

namespace {

// Holds the rows: no frame and no background of its own, never the keyboard focus (the glance keeps
// it), and it asks for the rows' full height, so it scrolls only when its maximum height is less.
class RowsArea final : public QScrollArea {
public:
    explicit RowsArea(QWidget *rows)
    {
        setFrameShape(QFrame::NoFrame);
        setFocusPolicy(Qt::NoFocus);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        setWidgetResizable(true);
        setWidget(rows);
        // Given a scroll area, a widget fills its background; the glance's shows through instead.
        rows->setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
    }

    QSize sizeHint() const override { return widget()->sizeHint(); }
    QSize minimumSizeHint() const override { return {widget()->minimumSizeHint().width(), leastHeight()}; }

    // One row stays in sight however little room there is.
    int leastHeight() const
    {
        const QLayout *rows = widget()->layout();
        return rows->count() > 0 ? std::min(rows->itemAt(0)->sizeHint().height(), sizeHint().height()) : 0;
    }

    // Keeps `row` whole in sight, now and as the rows or the area change size; none: no row.
    void keepInView(QWidget *row)
    {
        m_kept = row;
        // Rows made this turn have no place yet.
        widget()->layout()->activate();
        showKept();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        showKept();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool filtered = QScrollArea::eventFilter(watched, event);
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            // Rows came or went: the height asked for changes with them.
            updateGeometry();
            showKept();
        } else if (watched == widget() && event->type() == QEvent::Resize) {
            showKept();
        }
        return filtered;
    }

private:
    void showKept()
    {
        if (m_kept)
            ensureWidgetVisible(m_kept, 0, 0);
    }

    QPointer<QWidget> m_kept;
};

}  // namespace

DeckGlanceView::DeckGlanceView(DeckService *service, platform::IdentityClient *identity, QUrl apiBase, QWidget *parent)
    : QWidget(parent)
    , m_service(service ? service : &DeckService::shared())
    , m_identity(identity ? identity : platform::IdentityClient::shared())
    , m_apiBase(apiBase.isEmpty() ? config::apiBaseURL().value_or(QUrl()) : std::move(apiBase))
    , m_userId(platform::IdentityClient::currentUserID(m_identity))
{
    auto *content = new QVBoxLayout(this);
    // One point at the top is the divider, drawn in paintEvent.
    content->setContentsMargins(20, 11, 20, 16);
    content->setSpacing(10);
    content->addLayout(makeHeader());
    content->addWidget(makeRowsPage());
    content->addWidget(makeMessage());
    content->addWidget(makeColdPage());
    content->addWidget(makeEmptyHint());
    followTriggers();
    refresh();
}

DeckGlanceView::~DeckGlanceView() = default;

// "Today" on the left; on the right the status text, or the small spinner in its place.
QHBoxLayout *DeckGlanceView::makeHeader()
{
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *today = new TextLabel(tr("Today"));
    today->setTextStyle(11, QFont::Medium, LabelStyle::Secondary);
    m_statusText = new TextLabel;
    m_statusText->setTextStyle(11, QFont::Normal, LabelStyle::Tertiary);
    // The small spinner at 80 %: 13 points, no taller than the status text, so the header keeps its
    // height while a refresh runs.
    m_statusSpinner = new Spinner(nullptr, 13);
    header->addWidget(today);
    header->addStretch(1);
    header->addWidget(m_statusSpinner);
    header->addWidget(m_statusText);
    return header;
}

// The rows, the overflow line and the summary.
QWidget *DeckGlanceView::makeRowsPage()
{
    m_rowsPage = new QWidget;
    auto *rowsPage = new QVBoxLayout(m_rowsPage);
    rowsPage->setContentsMargins(0, 0, 0, 0);
    rowsPage->setSpacing(2);
    auto *rowsHolder = new QWidget;
    m_rowsLayout = new QVBoxLayout(rowsHolder);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(2);
    m_rowsArea = new RowsArea(rowsHolder);
    rowsPage->addWidget(m_rowsArea);
    m_overflow = new TextLabel;
    m_overflow->setTextStyle(11, QFont::Normal, LabelStyle::Tertiary);
    m_overflow->setContentsMargins(10, 2, 10, 0);
    rowsPage->addWidget(m_overflow);
    m_summary = new TextLabel;
    m_summary->setTextStyle(11, QFont::Normal, LabelStyle::Tertiary);
    m_summary->setContentsMargins(10, 6, 10, 0);
    rowsPage->addWidget(m_summary);
    return m_rowsPage;
}

// The service's error message.
QWidget *DeckGlanceView::makeMessage()
{
    m_message = new TextLabel;
    m_message->setTextStyle(12, QFont::Normal, LabelStyle::Secondary);
    m_message->setWraps(true);
    return m_message;
}

// The first fetch for this user: a spinner and "Reaching Tessaloom…".
QWidget *DeckGlanceView::makeColdPage()
{
    m_coldPage = new QWidget;
    auto *cold = new QHBoxLayout(m_coldPage);
    cold->setContentsMargins(0, 2, 0, 2);
    cold->setSpacing(10);
    cold->addWidget(new Spinner(nullptr, 16));
    auto *reaching = new TextLabel(tr("Reaching Tessaloom…"));
    reaching->setTextStyle(12, QFont::Normal, LabelStyle::Secondary);
    cold->addWidget(reaching);
    cold->addStretch(1);
    return m_coldPage;
}

QWidget *DeckGlanceView::makeEmptyHint()
{
    m_emptyHint = new TextLabel(tr("Nothing in today's deck. Capture something above."));
    m_emptyHint->setTextStyle(12, QFont::Normal, LabelStyle::Secondary);
    m_emptyHint->setWraps(true);
    return m_emptyHint;
}

// The service's changes re-derive the glance; a change of user, focus coming in and the application
// becoming active act on it.
void DeckGlanceView::followTriggers()
{
    if (m_service) {
        connect(m_service, &DeckService::stateChanged, this, &DeckGlanceView::refresh);
        connect(m_service, &DeckService::lastGoodChanged, this, &DeckGlanceView::refresh);
        connect(m_service, &DeckService::isRefreshingChanged, this, &DeckGlanceView::refresh);
    }
    if (m_identity)
        connect(m_identity, &platform::IdentityClient::currentUserChanged, this, &DeckGlanceView::userMaybeChanged);
    connect(&app::FocusNotifier::shared(), &app::FocusNotifier::posted, this, [this](const QString &name) {
        if (name == app::focusDeck)
            focusIn();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            startRefresh(false);
    });
}

DeckGlanceView::Render DeckGlanceView::render() const
{
    Render r;
    if (!m_service)
        return r;
    const State &state = m_service->state();
    if (const auto *loaded = state.as<State::Loaded>()) {
        r.kind = Render::Kind::Rows;
        r.deck = loaded->deck;
    } else if (const auto *error = state.as<State::Error>()) {
        r.kind = Render::Kind::Error;
        r.message = error->message;
    } else if (state.is<State::Empty>()) {
        r.kind = Render::Kind::Empty;
    } else {
        // Idle or loading: the last good deck, if any, stands in.
        const std::optional<deck::Deck> &lastGood = m_service->lastGood();
        if (!lastGood) {
            r.kind = Render::Kind::Cold;
        } else if (lastGood->hasItems()) {
            r.kind = Render::Kind::Rows;
            r.deck = *lastGood;
        } else {
            r.kind = Render::Kind::Empty;
        }
    }
    return r;
}

int DeckGlanceView::shownTaskCount() const
{
    const Render r = render();
    return r.kind == Render::Kind::Rows ? int(r.deck.items.size()) : 0;
}

bool DeckGlanceView::headerShowsSpinner() const
{
    return m_service && m_service->isRefreshing() && shownTaskCount() >= 1;
}

QString DeckGlanceView::headerStatusText() const
{
    if (headerShowsSpinner())
        return {};
    const Render r = render();
    switch (r.kind) {
    case Render::Kind::Rows:
        return r.deck.attentionCount >= 1 ? QString::number(r.deck.attentionCount) + QStringLiteral(" flagged")
                                          : QStringLiteral("All clear");
    case Render::Kind::Empty:
        return QStringLiteral("All clear");
    case Render::Kind::Cold:
    case Render::Kind::Error:
        return {};
    }
    return {};
}

QString DeckGlanceView::bodyText() const
{
    const Render r = render();
    switch (r.kind) {
    case Render::Kind::Error:
        return r.message;
    case Render::Kind::Cold:
        return tr("Reaching Tessaloom…");
    case Render::Kind::Empty:
        return m_emptyHint->text();
    case Render::Kind::Rows:
        return {};
    }
    return {};
}

QString DeckGlanceView::overflowText() const
{
    return m_overflow->isHidden() ? QString() : m_overflow->text();
}

QString DeckGlanceView::summaryText() const
{
    return m_summary->text();
}

QString DeckGlanceView::summaryAccessibleText() const
{
    return m_summary->accessibleName();
}

void DeckGlanceView::setRowsHeightLimit(int height)
{
    m_rowsHeightLimit = height;
    const int maximum = std::max(height, static_cast<RowsArea *>(m_rowsArea)->leastHeight());
    if (m_rowsArea->maximumHeight() != maximum)
        m_rowsArea->setMaximumHeight(maximum);
}

int DeckGlanceView::rowsHeight() const
{
    return m_rowsPage->isHidden() ? 0 : std::min(rowsFullHeight(), m_rowsArea->maximumHeight());
}

int DeckGlanceView::rowsFullHeight() const
{
    return m_rowsArea->sizeHint().height();
}

void DeckGlanceView::refresh()
{
    const Render r = render();
    const bool rows = r.kind == Render::Kind::Rows;
    m_rowsPage->setVisible(rows);
    m_message->setVisible(r.kind == Render::Kind::Error);
    m_coldPage->setVisible(r.kind == Render::Kind::Cold);
    m_emptyHint->setVisible(r.kind == Render::Kind::Empty);

    if (rows) {
        rebuildRows(r.deck.items);
        m_overflow->setVisible(r.deck.overflowCount >= 1);
        m_overflow->setText(tr("+%1 more in deck").arg(r.deck.overflowCount));
        m_summary->setText(glanceSummary(r.deck.completedToday, r.deck.remainingHours));
        m_summary->setAccessibleName(glanceAccessibilitySummary(r.deck.completedToday, r.deck.remainingHours));
    } else {
        rebuildRows({});
    }
    if (r.kind == Render::Kind::Error)
        m_message->setText(r.message);

    const bool spinner = headerShowsSpinner();
    m_statusSpinner->setVisible(spinner);
    const QString status = headerStatusText();
    m_statusText->setVisible(!spinner && !status.isEmpty());
    m_statusText->setText(status);

    // The list changing: a selection past the end moves to the last row, or goes.
    const int count = shownTaskCount();
    if (count != m_lastShownCount) {
        m_lastShownCount = count;
        if (m_selected && *m_selected >= count)
            setSelected(count >= 1 ? std::optional<int>(count - 1) : std::nullopt);
    }
    // Keyboard focus only: a click on a row opens it and leaves focus where it was.
    setFocusPolicy(count >= 1 ? Qt::TabFocus : Qt::NoFocus);
    if (count == 0 && hasFocus())
        clearFocus();
}

void DeckGlanceView::rebuildRows(const QList<deck::DeckTask> &tasks)
{
    // Rows are identified by their tasks: the same tasks keep the same rows.
    if (tasks == m_rowTasks)
        return;
    qDeleteAll(m_rows);
    m_rows.clear();
    m_rowTasks = tasks;
    for (int i = 0; i < tasks.size(); ++i) {
        auto *row = new DeckRow(tasks[i], i);
        row->setSelected(m_selected == i);
        row->setHovered(m_hovered == i);
        connect(row, &DeckRow::clicked, this, [this, task = tasks[i]] { openTask(task); });
        connect(row, &DeckRow::pointerEntered, this, [this](int index) { setHovered(index); });
        connect(row, &DeckRow::pointerLeft, this, [this](int index) {
            if (m_hovered == index)
                setHovered(std::nullopt);
        });
        m_rowsLayout->addWidget(row);
        // Shown now rather than on the next turn, so that the rows' height counts at once.
        row->show();
        m_rows.append(row);
    }
    // Also before the window was first shown, when the rows' layout tells nobody.
    m_rowsArea->updateGeometry();
    setRowsHeightLimit(m_rowsHeightLimit);
    scrollToSelected();
}

void DeckGlanceView::setSelected(std::optional<int> index)
{
    m_selected = index;
    for (DeckRow *row : std::as_const(m_rows))
        row->setSelected(m_selected == row->index());
    scrollToSelected();
}

void DeckGlanceView::scrollToSelected()
{
    const bool shown = m_selected && *m_selected >= 0 && *m_selected < m_rows.size();
    static_cast<RowsArea *>(m_rowsArea)->keepInView(shown ? m_rows.at(*m_selected) : nullptr);
}

void DeckGlanceView::setHovered(std::optional<int> index)
{
    m_hovered = index;
    for (DeckRow *row : std::as_const(m_rows))
        row->setHovered(m_hovered == row->index());
}

bool DeckGlanceView::moveSelectionDown()
{
    const int count = shownTaskCount();
    if (count < 1)
        return false;
    setSelected(m_selected ? std::min(*m_selected + 1, count - 1) : 0);
    return true;
}

bool DeckGlanceView::moveSelectionUp()
{
    if (m_selected && *m_selected != 0) {
        setSelected(*m_selected - 1);
        return true;
    }
    handOffFocusToCapture();
    return true;
}

bool DeckGlanceView::openSelectedTask()
{
    const Render r = render();
    if (!m_selected || r.kind != Render::Kind::Rows || *m_selected < 0 || *m_selected >= r.deck.items.size())
        return false;
    openTask(r.deck.items.at(*m_selected));
    return true;
}

bool DeckGlanceView::escapeToCapture()
{
    if (!m_selected)
        return false;
    handOffFocusToCapture();
    return true;
}

void DeckGlanceView::handOffFocusToCapture()
{
    setSelected(std::nullopt);
    clearFocus();
    app::FocusNotifier::shared().post(app::focusCapture);
}

QUrl DeckGlanceView::taskUrl(const QString &taskId) const
{
    // The id is one path segment, whatever it contains.
    return capture::appendingPathSegments(m_apiBase, {QStringLiteral("tasks"), taskId});
}

void DeckGlanceView::openTask(const deck::DeckTask &task)
{
    // Without a configured server there is no page to open (the configuration logs that once).
    if (!m_apiBase.isValid() || m_apiBase.isRelative())
        return;
    platform::Workspace::shared().openUrl(taskUrl(task.id));
}

void DeckGlanceView::focusIn()
{
    if (shownTaskCount() < 1)
        return;
    if (!m_selected)
        setSelected(0);
    setFocus(Qt::OtherFocusReason);
}

void DeckGlanceView::userMaybeChanged()
{
    const std::optional<QString> id = platform::IdentityClient::currentUserID(m_identity);
    if (id == m_userId)
        return;
    m_userId = id;
    // The previous user's deck must not show for the next one: forget it before the forced fetch.
    if (m_service)
        m_service->forgetDeck();
    setSelected(std::nullopt);
    startRefresh(true);
}

void DeckGlanceView::startRefresh(bool force)
{
    runDetached([service = m_service, force]() -> QCoro::Task<> {
        if (service)
            return service->refresh(force);
        return nothingToDo();
    });
}

void DeckGlanceView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    bool handled = false;
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Down:
            handled = moveSelectionDown();
            break;
        case Qt::Key_Up:
            handled = moveSelectionUp();
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            handled = openSelectedTask();
            break;
        case Qt::Key_Escape:
            handled = escapeToCapture();
            break;
        default:
            break;
        }
    }
    if (handled)
        event->accept();
    else
        QWidget::keyPressEvent(event);  // ignores it: the enclosing view sees the key
}

void DeckGlanceView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    // Leaving focus for whatever reason drops the selection. A window losing activation is not
    // the glance losing focus.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        setSelected(std::nullopt);
}

void DeckGlanceView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        startRefresh(false);
}

void DeckGlanceView::paintEvent(QPaintEvent *)
{
    // The divider above the glance, at 60 % opacity.
    QPainter painter(this);
    QColor line = primaryAt(palette(), 0.1 * 0.6);
    painter.fillRect(QRect(0, 0, width(), 1), line);
}

}  // namespace tessaloom::views
