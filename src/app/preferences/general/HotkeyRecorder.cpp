/*
 * Records one shortcut into a private copy of the configuration. keyPressed turns a key held with
 * modifiers into a key name from the layout plus display text, and save or clear writes that copy,
 * hands it to the hotkey manager and then, through end, to the save callback. Save, clear and
 * cancel all finish through end. It marks the recorder ended, gives the shortcuts back, emits
 * ended so the window hides, and runs the callback only after callbackDelay on the event loop.
 * After that every key, save, clear or cancel does nothing, and setShortcutsSuspended keeps the
 * manager's suspend and resume calls paired.
 */
#include "app/preferences/general/HotkeyRecorder.h"

#include "desktop/HotkeyManager.h"
#include "desktop/KeyTables.h"
#include "platform/KeyboardLayout.h"
#include "settings/DebugLog.h"

#include <QTimer>

namespace quill {

HotkeyRecorder::HotkeyRecorder(HotkeyType type, HotkeyConfig config, Services services, SaveCallback onSave,
                               CancelCallback onCancel, QObject *parent)
    : QObject(parent)
    , m_type(type)
    , m_config(std::move(config))
    , m_services(std::move(services))
    , m_onSave(std::move(onSave))
    , m_onCancel(std::move(onCancel))
{
    debugLog("⌨️ Recorder made for", hotkeyTypeName(type));
}

// Resumes the hotkey manager only if this recorder suspended it; a false while nothing is
// suspended is ignored.
HotkeyRecorder::~HotkeyRecorder() { setShortcutsSuspended(false); }

QString HotkeyRecorder::title() const
{
    return QStringLiteral("Record ") + hotkeyTypeName(m_type) + QStringLiteral(" Hotkey");
}

QString HotkeyRecorder::instruction() const
{
    return QStringLiteral("Press a key combination for ") + hotkeyTypeName(m_type);
}

// The order is fixed whatever keys are held: Meta with Shift gives "command", "shift". Keypad and
// group-switch flags are never tested, so they add no name.
QStringList HotkeyRecorder::modifierNames(Qt::KeyboardModifiers modifiers)
{
    QStringList names;
    if (modifiers & Qt::MetaModifier)
        names << QStringLiteral("command");
    if (modifiers & Qt::ShiftModifier)
        names << QStringLiteral("shift");
    if (modifiers & Qt::AltModifier)
        names << QStringLiteral("option");
    if (modifiers & Qt::ControlModifier)
        names << QStringLiteral("control");
    return names;
}

// Lock keys count as modifiers, so pressing Caps Lock alone records nothing and does not beep.
bool HotkeyRecorder::isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

void HotkeyRecorder::keyPressed(int key, quint32 nativeScanCode, Qt::KeyboardModifiers modifiers)
{
    if (m_ended || isModifierKey(key))
        return;
    const QStringList names = modifierNames(modifiers);
    // Checked after the modifier-key filter, so Shift alone is silent; only a non-modifier key
    // with no modifier held beeps.
    if (names.isEmpty()) {
        debugLog("⌨️ Key without a modifier:", key);
        if (m_services.beep)
            m_services.beep();
        return;
    }
    // The key is named from the scan code through the layout, not from Qt's key code. With no
    // layout, or a scan code it cannot name, the key is stored as "unknown", which still enables
    // Save.
    const std::optional<QString> name = m_services.layout ? m_services.layout->keyName(nativeScanCode) : std::nullopt;
    m_recordedKey = name.value_or(QStringLiteral("unknown"));
    m_recordedModifiers = names;
    m_displayText = formatHotkey(*m_recordedKey, names);
    debugLog("⌨️ Recorded", *m_recordedKey, names.join(QLatin1Char('+')), "scan code", nativeScanCode);
    Q_EMIT changed();
}

void HotkeyRecorder::save()
{
    if (m_ended || !m_recordedKey)
        return;
    // Only the edited type's key and modifiers change. The whole copy taken when the recorder was
    // made, not just this shortcut, is what the manager receives.
    setShortcut(m_config, m_type, {*m_recordedKey, m_recordedModifiers});
    if (m_services.hotkeys)
        m_services.hotkeys->updateConfig(m_config);
    debugLog("⌨️ Saved", hotkeyTypeName(m_type));
    // The callback and the configuration are captured by value, so the delayed call does not read
    // the recorder.
    end([callback = m_onSave, config = m_config] {
        if (callback)
            callback(config);
    });
}

void HotkeyRecorder::clear()
{
    if (m_ended)
        return;
    // An empty Shortcut clears both the key and the modifiers.
    setShortcut(m_config, m_type, {});
    if (m_services.hotkeys)
        m_services.hotkeys->updateConfig(m_config);
    debugLog("⌨️ Cleared", hotkeyTypeName(m_type));
    end([callback = m_onSave, config = m_config] {
        if (callback)
            callback(config);
    });
}

void HotkeyRecorder::cancel()
{
    if (m_ended)
        return;
    debugLog("⌨️ Cancelled", hotkeyTypeName(m_type));
    // Cancel hands nothing to the manager; its callback runs after the same delay as Save's and
    // Clear's.
    end(m_onCancel);
}

void HotkeyRecorder::end(std::function<void()> callback)
{
    // Set first, so the resume below and any later suspend request see an ended recorder.
    m_ended = true;
    setShortcutsSuspended(false);
    Q_EMIT ended();
    // The callback may drop this recorder: it touches nothing of it.
    QTimer::singleShot(callbackDelay, this, [callback = std::move(callback)] {
        if (callback)
            callback();
    });
}

void HotkeyRecorder::setShortcutsSuspended(bool suspended)
{
    // Repeated activations or deactivations do nothing, so each suspend is matched by one resume;
    // without a hotkey manager the flag stays false.
    if (suspended == m_suspended || !m_services.hotkeys)
        return;
    // An ended recorder's window may still be shown for a moment: it takes no keys any more.
    if (suspended && m_ended)
        return;
    m_suspended = suspended;
    if (suspended)
        m_services.hotkeys->suspend();
    else
        m_services.hotkeys->resume();
}

} // namespace quill
