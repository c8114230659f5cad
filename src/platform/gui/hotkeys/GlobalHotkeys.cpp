/*
 * Keeps named hotkeys in QSettings and grabs them system-wide through X11KeyGrabber. Each name has
 * an Entry holding its handlers, the hotkey currently grabbed and a Registration. storedHotkey is
 * the single source of the wanted hotkey, and it writes the name's default when the settings hold
 * nothing for it. setHotkey and resetToDefault write the settings, then call updateGrab, which
 * compares the grabbed hotkey with the stored one and grabs again when they differ. pause and
 * resume nest by depth: only the outermost pause releases the grabs, and only the matching resume
 * grabs again. A release from the grabber is queued and runs the handlers of every entry holding
 * that hotkey.
 */
#include "platform/gui/hotkeys/GlobalHotkeys.h"

#include "platform/gui/hotkeys/HotkeyKeys.h"
#include "platform/gui/hotkeys/X11KeyGrabber.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>

Q_LOGGING_CATEGORY(lcGlobalHotkeys, TESSALOOM_BUNDLE_ID ".GlobalHotkeys")

namespace tessaloom::platform {
namespace {

const QString kPrefix = QStringLiteral("GlobalHotkeys/");

struct ModifierName {
    HotkeyModifier modifier;
    const char *name;
};
// Fixes the order of names in the encoded text and the set of names decodeHotkey accepts.
constexpr ModifierName kModifierNames[] = {
    {HotkeyModifier::Control, "control"},
    {HotkeyModifier::Option, "option"},
    {HotkeyModifier::Shift, "shift"},
    {HotkeyModifier::Command, "command"},
};

}  // namespace

QString encodeHotkey(const Hotkey &hotkey)
{
    QStringList names;
    for (const auto &m : kModifierNames) {
        if (hotkey.modifiers & m.modifier)
            names << QLatin1String(m.name);
    }
    // For example, key 8 with Control and Command gives "8:control,command", and no modifiers
    // gives "8:".
    return QStringLiteral("%1:%2").arg(hotkey.key).arg(names.join(QLatin1Char(',')));
}

std::optional<Hotkey> decodeHotkey(const QString &text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // A missing colon (-1) or an empty key part such as ":control" is unreadable.
    if (colon <= 0)
        return std::nullopt;
    bool ok = false;
    const int key = text.left(colon).toInt(&ok);
    if (!ok || key < 0)
        return std::nullopt;
    HotkeyModifiers modifiers;
    const QString list = text.mid(colon + 1);
    // Empty names are skipped, so "8:" decodes to no modifiers and "8:control,,shift" still
    // decodes. A repeated name is only OR-ed in again, but one unknown name rejects the whole
    // text.
    for (const QString &name : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool known = false;
        for (const auto &m : kModifierNames) {
            if (name == QLatin1String(m.name)) {
                modifiers |= m.modifier;
                known = true;
            }
        }
        if (!known)
            return std::nullopt;
    }
    return Hotkey(key, modifiers);
}

GlobalHotkeys::GlobalHotkeys(std::unique_ptr<QSettings> settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_grabber(X11KeyGrabber::create())
{
    if (m_grabber) {
        QPointer<GlobalHotkeys> self(this);
        // The grabber calls this from X event dispatch. The QPointer lets a queued call that
        // arrives after this object is gone do nothing.
        m_grabber->onReleased = [self](const Hotkey &hotkey) {
            // Handlers run in a later turn, outside the X event dispatch.
            QMetaObject::invokeMethod(
                self,
                [self, hotkey] {
                    if (self)
                        self->onReleased(hotkey);
                },
                Qt::QueuedConnection);
        };
    } else {
        qCDebug(lcGlobalHotkeys) << "global hotkeys unavailable: the application does not run on X11";
    }
}

GlobalHotkeys::~GlobalHotkeys() = default;

GlobalHotkeys &GlobalHotkeys::shared()
{
    // A QPointer instead of a plain pointer, so the instance is made again if the application has
    // deleted it.
    static QPointer<GlobalHotkeys> instance;
    if (!instance) {
        auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                    QStringLiteral(TESSALOOM_BUNDLE_ID), QStringLiteral("Tessaloom"));
        // Owned by the application so that it goes before the display connection does.
        instance = new GlobalHotkeys(std::move(settings), QCoreApplication::instance());
    }
    return *instance;
}

std::optional<Hotkey> GlobalHotkeys::storedHotkey(const HotkeyName &name)
{
    const QString key = kPrefix + name.identifier;
    // On first read the default is written, so after that an empty value can only mean the user
    // cleared it.
    if (!m_settings->contains(key)) {
        store(name.identifier, name.defaultHotkey);
        return name.defaultHotkey;
    }
    const QString text = m_settings->value(key).toString();
    // store writes an empty string for none, so an empty value means the hotkey is cleared.
    if (text.isEmpty())
        return std::nullopt;  // cleared by the user
    if (auto hotkey = decodeHotkey(text))
        return hotkey;
    qCWarning(lcGlobalHotkeys, "stored hotkey %s is unreadable (%s), using its default",
              qUtf8Printable(name.identifier), qUtf8Printable(text));
    store(name.identifier, name.defaultHotkey);
    return name.defaultHotkey;
}

void GlobalHotkeys::resetToDefault(const QList<HotkeyName> &names)
{
    for (const HotkeyName &name : names)
        setHotkey(name, name.defaultHotkey);
}

void GlobalHotkeys::setHotkey(const HotkeyName &name, std::optional<Hotkey> hotkey)
{
    const QString key = kPrefix + name.identifier;
    // Only a name that is already stored can be skipped as unchanged. storedHotkey may first
    // rewrite an unreadable value with the default, and that default is what is compared.
    if (m_settings->contains(key) && storedHotkey(name) == hotkey)
        return;
    store(name.identifier, hotkey);
    if (auto it = m_entries.find(name.identifier); it != m_entries.end())
        updateGrab(*it);
    Q_EMIT hotkeyChanged(name.identifier);
}

void GlobalHotkeys::store(const QString &identifier, const std::optional<Hotkey> &hotkey)
{
    // None is stored as an empty string rather than by removing the key, so storedHotkey never
    // puts the default back.
    m_settings->setValue(kPrefix + identifier, hotkey ? encodeHotkey(*hotkey) : QString());
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcGlobalHotkeys, "could not save hotkey %s", qUtf8Printable(identifier));
}

void GlobalHotkeys::addKeyUpHandler(const HotkeyName &name, std::function<void()> action)
{
    auto it = m_entries.find(name.identifier);
    // The entry is created by the first handler. Later handlers are appended, and updateGrab
    // returns early when the grab is already active and matches.
    if (it == m_entries.end())
        it = m_entries.insert(name.identifier, Entry{name, {}, std::nullopt, Registration::None});
    it->handlers.append(std::move(action));
    updateGrab(*it);
}

void GlobalHotkeys::pause()
{
    // Only the step from 0 to 1 releases the grabs; deeper pauses only count.
    if (m_pauseDepth++ > 0)
        return;
    for (Entry &entry : m_entries) {
        releaseGrab(entry);
        entry.registration = Registration::Paused;
    }
}

void GlobalHotkeys::resume()
{
    // A resume with no pause open is ignored, so the depth never goes negative. Only the step back
    // to 0 grabs again.
    if (m_pauseDepth == 0 || --m_pauseDepth > 0)
        return;
    for (Entry &entry : m_entries)
        updateGrab(entry);
}

GlobalHotkeys::Registration GlobalHotkeys::registration(const QString &identifier) const
{
    const auto it = m_entries.constFind(identifier);
    return it == m_entries.constEnd() ? Registration::None : it->registration;
}

void GlobalHotkeys::releaseGrab(Entry &entry)
{
    // grabbed is cleared even without a grabber, so the entry never claims a hotkey it does not
    // hold.
    if (entry.grabbed && m_grabber)
        m_grabber->ungrab(*entry.grabbed);
    entry.grabbed.reset();
}

void GlobalHotkeys::updateGrab(Entry &entry)
{
    // Reading the hotkey here also stores the default when nothing is stored, even while paused.
    // Paused entries hold no grab, because pause released them.
    const std::optional<Hotkey> wanted = storedHotkey(entry.name);
    if (isPaused()) {
        entry.registration = Registration::Paused;
        return;
    }
    // An active grab that matches the stored hotkey is kept, so repeated calls grab nothing twice.
    if (entry.grabbed && entry.grabbed == wanted && entry.registration == Registration::Active)
        return;
    releaseGrab(entry);
    // With no stored hotkey or no handler, nothing stays grabbed.
    if (!wanted || entry.handlers.isEmpty()) {
        entry.registration = Registration::None;
        return;
    }
    if (!m_grabber) {
        entry.registration = Registration::Unavailable;
        return;
    }
    // Only Grabbed records the hotkey in grabbed. After Taken or UnknownKey grabbed stays empty,
    // so onReleased never matches this entry.
    switch (m_grabber->grab(*wanted)) {
    case X11KeyGrabber::GrabResult::Grabbed:
        entry.grabbed = wanted;
        entry.registration = Registration::Active;
        qCDebug(lcGlobalHotkeys, "hotkey %s registered as %s", qUtf8Printable(entry.name.identifier),
                qUtf8Printable(hotkeyText(*wanted)));
        break;
    case X11KeyGrabber::GrabResult::Taken:
        entry.registration = Registration::Taken;
        qCWarning(lcGlobalHotkeys,
                  "hotkey %s (%s) is taken by another program; it does nothing until that program "
                  "releases it or another hotkey is recorded",
                  qUtf8Printable(entry.name.identifier), qUtf8Printable(hotkeyText(*wanted)));
        break;
    case X11KeyGrabber::GrabResult::UnknownKey:
        entry.registration = Registration::Unavailable;
        qCWarning(lcGlobalHotkeys, "hotkey %s (%s) has no key on this keyboard", qUtf8Printable(entry.name.identifier),
                  qUtf8Printable(hotkeyText(*wanted)));
        break;
    }
}

void GlobalHotkeys::onReleased(const Hotkey &hotkey)
{
    if (isPaused())
        return;
    // Copy first: a handler may add handlers or change hotkeys.
    QList<std::function<void()>> toRun;
    // Several entries holding the same hotkey all run. Paused or failed entries have no grabbed
    // hotkey and never match.
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.grabbed == hotkey)
            toRun += entry.handlers;
    }
    for (const auto &handler : toRun)
        handler();
}

}  // namespace tessaloom::platform
