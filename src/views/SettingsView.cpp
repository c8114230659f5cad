/*
 * Builds the settings form as two groups, each with a header, a rounded Section holding one row,
 * and a wrapped footer: the capture group holds the hotkey recorder, the startup group the login
 * Switch and an approval hint. The switch and the hint are driven only by syncLoginItem, which
 * re-reads the login item after each click, on each of its change signals and after showEvent's
 * refresh. fitHeight pins the widget's height to what the layout needs at the fixed 440 width, and
 * runs again whenever the hint's visibility flips.
 */
#include "views/SettingsView.h"

#include "app/LoginItem.h"
#include "app/SharedNames.h"
#include "platform/gui/hotkeys/GlobalHotkeys.h"
#include "platform/gui/hotkeys/HotkeyRecorder.h"
#include "views/Button.h"
#include "views/Style.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tessaloom::views {
namespace {

// An on/off switch: a rounded track with a round knob, accent-coloured when on.
class Switch final : public Button {
public:
    explicit Switch(QWidget *parent = nullptr)
        : Button(parent)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Together with the fixed size policy this keeps the switch at 38 by 22, the size the paint
    // geometry below is worked out for.
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The 1-pixel inset leaves a margin for the focus ring, which is drawn slightly outside
        // the track.
        const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
        QColor trackColor = isChecked() ? accentColor() : primaryAt(palette(), 0.16);
        // A disabled switch keeps its colour but fades to 45% of its alpha, whether on or off.
        if (!isEnabled())
            trackColor.setAlphaF(trackColor.alphaF() * 0.45f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(trackColor);
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

        // The knob leaves 2 pixels on each side: at 38 by 22 the track is 36 by 20, so the knob is
        // 16 across.
        const qreal knob = track.height() - 4;
        // At 38 wide the track runs from 1 to 37, so the knob's left edge is 37 - 2 - 16 = 19 when
        // checked and 1 + 2 = 3 when not.
        const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
        painter.setBrush(QColor(255, 255, 255));
        painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
        painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));

        if (hasFocus()) {
            QColor ring = accentColor();
            ring.setAlphaF(0.5f);
            painter.setPen(QPen(ring, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), track.height() / 2, track.height() / 2);
        }
    }
};

// One group of the form: the rows on a rounded surface.
class Section final : public QWidget {
public:
    explicit Section(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(8);
    }
    // The cast holds because the constructor installs a QVBoxLayout as this widget's layout.
    QVBoxLayout *rows() const { return static_cast<QVBoxLayout *>(layout()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintSurface(painter, QRectF(rect()), 8, palette(), 0.04, 0.1);
    }
};

QLabel *label(const QString &text, int pixelSize, QFont::Weight weight, LabelStyle style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(systemFont(pixelSize, weight));
    QPalette p = l->palette();
    // The colour comes from the parent's palette, so parent must not be null; every caller passes
    // the view itself.
    p.setColor(QPalette::WindowText, labelColor(parent->palette(), style));
    l->setPalette(p);
    return l;
}

QLabel *footer(const QString &text, QWidget *parent)
{
    QLabel *l = label(text, 11, QFont::Normal, LabelStyle::Secondary, parent);
    l->setWordWrap(true);
    l->setContentsMargins(12, 0, 12, 0);
    return l;
}

QLabel *header(const QString &text, QWidget *parent)
{
    QLabel *l = label(text, 13, QFont::DemiBold, LabelStyle::Primary, parent);
    l->setContentsMargins(2, 0, 0, 0);
    return l;
}

}  // namespace

// Uses the shared global hotkeys, so recording a shortcut here affects the application-wide
// registration.
SettingsView::SettingsView(app::LoginItem &loginItem, QWidget *parent)
    : SettingsView(loginItem, platform::GlobalHotkeys::shared(), parent)
{}

SettingsView::SettingsView(app::LoginItem &loginItem, platform::GlobalHotkeys &hotkeys, QWidget *parent)
    : QWidget(parent)
    , m_loginItem(loginItem)
{
    // fitHeight computes the height for this width, so wrapped texts decide the form's height.
    setFixedWidth(440);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto *form = new QVBoxLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(0);

    // Capture
    form->addWidget(header(tr("Capture"), this));
    form->addSpacing(6);
    auto *capture = new Section(this);
    auto *hotkeyRow = new QHBoxLayout;
    QLabel *hotkeyLabel = label(tr("Capture hotkey:"), 13, QFont::Normal, LabelStyle::Primary, this);
    m_recorder = new platform::HotkeyRecorder(app::quickCapture(), hotkeys, capture);
    m_recorder->setObjectName(QStringLiteral("captureHotkeyRecorder"));
    // The buddy lets the label hand focus to the recorder, for example through a mnemonic.
    hotkeyLabel->setBuddy(m_recorder);
    m_recorder->setAccessibleName(tr("Capture hotkey"));
    hotkeyRow->addWidget(hotkeyLabel);
    hotkeyRow->addStretch();
    hotkeyRow->addWidget(m_recorder);
    capture->rows()->addLayout(hotkeyRow);
    form->addWidget(capture);
    form->addSpacing(6);
    form->addWidget(footer(tr("Press this from any app to summon the capture panel."), this));
    form->addSpacing(20);

    // Startup
    form->addWidget(header(tr("Startup"), this));
    form->addSpacing(6);
    auto *startup = new Section(this);
    auto *switchRow = new QHBoxLayout;
    QLabel *switchLabel = label(tr("Open Tessaloom at login"), 13, QFont::Normal, LabelStyle::Primary, this);
    m_switch = new Switch(startup);
    m_switch->setObjectName(QStringLiteral("openAtLoginSwitch"));
    m_switch->setAccessibleName(tr("Open Tessaloom at login"));
    switchLabel->setBuddy(m_switch);
    switchRow->addWidget(switchLabel);
    switchRow->addStretch();
    switchRow->addWidget(m_switch);
    startup->rows()->addLayout(switchRow);
    m_approvalHint =
        label(tr("Switched off in your desktop's startup applications. Turn the switch on to open Tessaloom at login."),
              12, QFont::Normal, LabelStyle::Secondary, this);
    m_approvalHint->setObjectName(QStringLiteral("approvalHint"));
    m_approvalHint->setWordWrap(true);
    startup->rows()->addWidget(m_approvalHint);
    form->addWidget(startup);
    form->addSpacing(6);
    form->addWidget(footer(tr("Keeps the capture hotkey available without reopening the app."), this));

    // The click's checked value is only the request; syncLoginItem then overwrites it with
    // isEnabled, so if the desktop refuses, the switch flips back.
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool wanted) {
        m_loginItem.setEnabled(wanted);
        syncLoginItem();  // the switch shows what the desktop reports now
    });
    connect(&m_loginItem, &app::LoginItem::isEnabledChanged, this, &SettingsView::syncLoginItem);
    connect(&m_loginItem, &app::LoginItem::needsApprovalChanged, this, &SettingsView::syncLoginItem);
    // Sets the hint's hidden state explicitly so that syncLoginItem's comparison starts from a
    // known state.
    m_approvalHint->setVisible(m_loginItem.needsApproval());
    syncLoginItem();
    fitHeight();
}

void SettingsView::syncLoginItem()
{
    m_switch->setChecked(m_loginItem.isEnabled());
    // isHidden equal to needsApproval means the two disagree (hidden while approval is needed, or
    // shown while not); only then does the visibility change and the height get recomputed.
    if (m_approvalHint->isHidden() == m_loginItem.needsApproval()) {
        m_approvalHint->setVisible(m_loginItem.needsApproval());
        fitHeight();
    }
}

void SettingsView::fitHeight()
{
    // The form keeps its ideal height for its fixed width: the wrapped texts decide it.
    // Hiding or showing a row only posts a layout request; drop every cached size now.
    for (QLayout *inner : findChildren<QLayout *>())
        inner->invalidate();
    QLayout *form = layout();
    form->invalidate();
    // Word-wrapped labels give the layout height-for-width, so the height follows the wraps at the
    // current width; otherwise the plain size hint decides.
    setFixedHeight(form->hasHeightForWidth() ? form->totalHeightForWidth(width()) : form->totalSizeHint().height());
}

void SettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The login item is re-read each time the form appears, and the sync runs whether or not
    // refresh emitted a change signal.
    m_loginItem.refresh();
    syncLoginItem();
}

}  // namespace tessaloom::views
