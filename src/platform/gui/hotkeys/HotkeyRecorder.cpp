/*
 * Implements the recorder widget: a push-button field that shows the stored combination, with a
 * clear button beside it. A click on the field, or Space, Return or Enter while the widget has
 * focus, starts recording. Recording pauses the library's grabs, takes focus and grabs the
 * keyboard, and event() then routes every key press, release and shortcut override here. A press
 * of a table key with Control, Command or Option is passed to the library with setHotkey; Escape,
 * a second click, focus loss or hiding cancels. The library's hotkeyChanged signal calls refresh,
 * which redraws the text, the recording style and the clear button.
 */
#include "platform/gui/hotkeys/HotkeyRecorder.h"

#include "platform/gui/hotkeys/GlobalHotkeys.h"
#include "platform/gui/hotkeys/HotkeyKeys.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QToolButton>

namespace tessaloom::platform {
namespace {

// Alt becomes Option and Meta becomes Command; any other Qt flag, such as the keypad one, is
// dropped. For example, Ctrl+Alt gives Control|Option.
HotkeyModifiers hotkeyModifiers(Qt::KeyboardModifiers modifiers)
{
    HotkeyModifiers result;
    if (modifiers & Qt::ControlModifier)
        result |= HotkeyModifier::Control;
    if (modifiers & Qt::AltModifier)
        result |= HotkeyModifier::Option;
    if (modifiers & Qt::ShiftModifier)
        result |= HotkeyModifier::Shift;
    if (modifiers & Qt::MetaModifier)
        result |= HotkeyModifier::Command;
    return result;
}

// The modifier a modifier key stands for; the event of its own press or release does not carry
// the change yet on X11.
std::optional<Qt::KeyboardModifier> modifierOfKey(int key)
{
    // Control, Shift, Alt and the Meta/Super keys give the flag they set. AltGr and Hyper give
    // NoModifier, so callers still treat them as modifier keys (showing held modifiers rather than
    // a key) without adding a flag. Any other key gives none.
    switch (key) {
    case Qt::Key_Control:
        return Qt::ControlModifier;
    case Qt::Key_Shift:
        return Qt::ShiftModifier;
    case Qt::Key_Alt:
        return Qt::AltModifier;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return Qt::MetaModifier;
    case Qt::Key_AltGr:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return Qt::NoModifier;
    default:
        return std::nullopt;
    }
}

// To screen readers the recorder is one button: its name is what its owner calls it (a label it is
// the buddy of, or its accessible name), its value and description are the combination it shows, and
// pressing it records.
class AccessibleRecorder final : public QAccessibleWidget {
public:
    explicit AccessibleRecorder(HotkeyRecorder *recorder)
        : QAccessibleWidget(recorder, QAccessible::Button)
    {}

    // Only Value is overridden, with the field's current text; name and description come from
    // QAccessibleWidget, and refresh keeps the description equal to the field text.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return recorder()->displayedText();
        return QAccessibleWidget::text(t);
    }
    // The press action comes first, ahead of the inherited actions.
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    // Pressing toggles, like a click on the field: it cancels a recording under way and otherwise
    // starts one.
    void doAction(const QString &action) override
    {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
        } else if (recorder()->isRecording()) {
            recorder()->cancelRecording();
        } else {
            recorder()->startRecording();
        }
    }

private:
    HotkeyRecorder *recorder() const { return static_cast<HotkeyRecorder *>(widget()); }
};

// Qt asks installed factories about every accessible object, so this one answers only for
// HotkeyRecorder widgets and returns nullptr otherwise, leaving the rest to other factories.
QAccessibleInterface *accessibleRecorder(const QString &className, QObject *object)
{
    if (object && object->isWidgetType() && className == QLatin1String(HotkeyRecorder::staticMetaObject.className()))
        return new AccessibleRecorder(static_cast<HotkeyRecorder *>(object));
    return nullptr;
}

// While recording, the border grows from 1px to 2px and the padding shrinks from 3px/10px to
// 2px/9px, so border plus padding stays 4px/11px and the text does not move.
const char *kFieldStyle = R"(
QPushButton {
    border: 1px solid palette(mid);
    border-radius: 6px;
    padding: 3px 10px;
    background: palette(base);
    min-width: 130px;
}
QPushButton[recording="true"] {
    border: 2px solid palette(highlight);
    padding: 2px 9px;
}
)";

}  // namespace

HotkeyRecorder::HotkeyRecorder(HotkeyName name, GlobalHotkeys &hotkeys, QWidget *parent)
    : QWidget(parent)
    , m_name(std::move(name))
    , m_hotkeys(hotkeys)
{
    // The function-local static runs the lambda once per process, on the first recorder built, so
    // the factory is not installed again for each instance.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&accessibleRecorder);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    // The recorder itself takes focus; its children refuse it, so key presses and focus loss
    // always reach this widget's handlers.
    setFocusPolicy(Qt::StrongFocus);

    m_field = new QPushButton(this);
    m_field->setFocusPolicy(Qt::NoFocus);
    m_field->setStyleSheet(QString::fromLatin1(kFieldStyle));
    m_field->setCursor(Qt::PointingHandCursor);
    connect(m_field, &QPushButton::clicked, this, [this] {
        if (m_recording)
            cancelRecording();
        else
            startRecording();
    });

    m_clear = new QToolButton(this);
    m_clear->setAutoRaise(true);
    m_clear->setFocusPolicy(Qt::NoFocus);
    m_clear->setIcon(style()->standardIcon(QStyle::SP_LineEditClearButton));
    m_clear->setToolTip(tr("Clear hotkey"));
    m_clear->setAccessibleName(tr("Clear hotkey"));
    QSizePolicy keepPlace = m_clear->sizePolicy();  // the field stays put while the button hides
    keepPlace.setRetainSizeWhenHidden(true);
    m_clear->setSizePolicy(keepPlace);
    // Any recording is cancelled first so the library's grabs resume. The stored hotkey is then
    // removed, and the resulting hotkeyChanged refreshes the field.
    connect(m_clear, &QToolButton::clicked, this, [this] {
        cancelRecording();
        m_hotkeys.setHotkey(m_name, std::nullopt);
    });

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_field);
    layout->addWidget(m_clear);

    // The library announces changes to every hotkey; only this recorder's identifier triggers a
    // redraw.
    connect(&m_hotkeys, &GlobalHotkeys::hotkeyChanged, this, [this](const QString &identifier) {
        if (identifier == m_name.identifier)
            refresh();
    });
    refresh();
}

// A recorder destroyed mid-recording must still give back the keyboard grab and resume the
// library, because no cancel ran; no signal is emitted here.
HotkeyRecorder::~HotkeyRecorder()
{
    if (m_recording) {
        releaseKeyboard();
        m_hotkeys.resume();
    }
}

QString HotkeyRecorder::displayedText() const
{
    return m_field->text();
}

void HotkeyRecorder::refresh()
{
    const std::optional<Hotkey> stored = m_hotkeys.storedHotkey(m_name);
    if (m_recording) {
        m_field->setText(tr("Type a hotkey…"));
    } else {
        m_field->setText(stored ? hotkeyText(*stored) : tr("Record Hotkey"));
    }
    // The style sheet's [recording] selector is only re-evaluated after the style is unpolished
    // and polished again.
    m_field->setProperty("recording", m_recording);
    m_field->style()->unpolish(m_field);
    m_field->style()->polish(m_field);
    // The clear button is hidden while recording or when nothing is stored, and keeps its space
    // then.
    m_clear->setVisible(stored.has_value() && !m_recording);
    // The combination is the value; the name stays the owner's, so that it says what the hotkey is for.
    setAccessibleDescription(m_field->text());
}

// Calling this again while recording does nothing. The library is paused before the keyboard is
// grabbed, so even the currently stored combination reaches this widget instead of firing.
void HotkeyRecorder::startRecording()
{
    if (m_recording)
        return;
    m_recording = true;
    m_hotkeys.pause();
    setFocus(Qt::OtherFocusReason);
    grabKeyboard();
    refresh();
    Q_EMIT recordingChanged(true);
}

void HotkeyRecorder::cancelRecording()
{
    if (m_recording)
        stopRecording();
}

// Callers check m_recording first; calling this when not recording would resume the library a
// second time.
void HotkeyRecorder::stopRecording()
{
    m_recording = false;
    releaseKeyboard();
    m_hotkeys.resume();
    refresh();
    Q_EMIT recordingChanged(false);
}

void HotkeyRecorder::showHeldModifiers(Qt::KeyboardModifiers modifiers)
{
    const HotkeyModifiers held = hotkeyModifiers(modifiers);
    if (!held) {
        m_field->setText(tr("Type a hotkey…"));
        return;
    }
    // The modifiers so far, with an ellipsis where the key will go.
    const QString text = hotkeyText(Hotkey(-1, held));
    m_field->setText(text.left(text.lastIndexOf(QLatin1Char('+')) + 1) + QStringLiteral("…"));
}

bool HotkeyRecorder::event(QEvent *event)
{
    if (m_recording) {
        // While recording every key is ours: no shortcut fires and Tab does not move focus.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        // Presses go straight to keyPressEvent, bypassing QWidget::event, which would otherwise
        // use Tab and Backtab to move focus.
        if (event->type() == QEvent::KeyPress) {
            keyPressEvent(static_cast<QKeyEvent *>(event));
            return true;
        }
        if (event->type() == QEvent::KeyRelease) {
            auto *key = static_cast<QKeyEvent *>(event);
            Qt::KeyboardModifiers held = key->modifiers();
            // For example, holding Ctrl+Shift and releasing Shift: the event still reports
            // Ctrl|Shift, and removing Shift leaves the field showing "Ctrl+…".
            if (const auto released = modifierOfKey(key->key()))
                held &= ~*released;
            showHeldModifiers(held);
            return true;
        }
    }
    return QWidget::event(event);
}

void HotkeyRecorder::keyPressEvent(QKeyEvent *event)
{
    if (!m_recording) {
        // When not recording, these keys start recording, as they would press a button.
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            startRecording();
            return;
        }
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    const int key = event->key();
    const HotkeyModifiers modifiers = hotkeyModifiers(event->modifiers());
    // Escape with a modifier is not a cancel; it goes on to be checked as a hotkey key.
    if (key == Qt::Key_Escape && !modifiers) {
        stopRecording();
        return;
    }
    // A modifier's own press does not carry its flag yet, so the flag is added here.
    if (const auto pressed = modifierOfKey(key)) {
        showHeldModifiers(event->modifiers() | *pressed);
        return;
    }
    const auto info = hotkeyKeyByQtKey(key);
    // Shift alone is not enough: Shift+C beeps and keeps listening, while Ctrl+Shift+C is
    // recorded.
    const bool hasCommandModifier =
        modifiers & (HotkeyModifier::Control | HotkeyModifier::Command | HotkeyModifier::Option);
    if (!info || !hasCommandModifier) {
        // Not usable as a global hotkey; keep listening.
        QApplication::beep();
        return;
    }
    const Hotkey hotkey(info->virtualKey, modifiers);
    m_recording = false;  // the change below refreshes the field as recorded
    releaseKeyboard();
    m_hotkeys.setHotkey(m_name, hotkey);
    m_hotkeys.resume();
    // This redraws the field even when setHotkey emits no hotkeyChanged.
    refresh();
    Q_EMIT recordingChanged(false);
}

// Focus loss and hiding both cancel, so the keyboard grab never outlasts a visible, focused
// control.
void HotkeyRecorder::focusOutEvent(QFocusEvent *event)
{
    cancelRecording();
    QWidget::focusOutEvent(event);
}

void HotkeyRecorder::hideEvent(QHideEvent *event)
{
    cancelRecording();
    QWidget::hideEvent(event);
}

}  // namespace tessaloom::platform
