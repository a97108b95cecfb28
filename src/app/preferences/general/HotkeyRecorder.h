// What the shortcut recorder window does, without its widgets: it records one key combination
// with at least one modifier for one shortcut of a copy of the configuration, and Save or Clear
// hands the changed copy to the hotkey manager and back to the caller; Cancel changes nothing.
// The window is hidden at once when it ends, and the caller hears of it a moment later. While
// the window is active the hotkey manager's shortcuts are suspended. Main thread only.
#pragma once

#include "app/preferences/general/HotkeyType.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace quill {

class HotkeyManager;
class KeyboardLayout;

class HotkeyRecorder : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds callbackDelay {100};
    static inline const QString promptText = QStringLiteral("Press a key combination...\n(Must include modifier keys)");

    struct Services
    {
        HotkeyManager *hotkeys = nullptr;
        const KeyboardLayout *layout = nullptr;
        // The desktop's alert sound, for a key without a modifier.
        std::function<void()> beep;
    };
    using SaveCallback = std::function<void(const HotkeyConfig &)>;
    using CancelCallback = std::function<void()>;

    HotkeyRecorder(HotkeyType type, HotkeyConfig config, Services services, SaveCallback onSave,
                   CancelCallback onCancel, QObject *parent = nullptr);
    // Gives the shortcuts back if they are still suspended.
    ~HotkeyRecorder() override;

    HotkeyType hotkeyType() const { return m_type; }
    const HotkeyConfig &config() const { return m_config; }
    // "Record Dictation Hotkey".
    QString title() const;
    // "Press a key combination for Dictation".
    QString instruction() const;
    const QString &displayText() const { return m_displayText; }
    const std::optional<QString> &recordedKey() const { return m_recordedKey; }
    const QStringList &recordedModifiers() const { return m_recordedModifiers; }
    // From the first accepted combination on.
    bool isSaveEnabled() const { return m_recordedKey.has_value(); }
    // Save, Clear or Cancel ran: the window is hidden and never used again.
    bool isEnded() const { return m_ended; }

    // A key went down in the recorder: key is Qt's key code, the scan code the desktop's.
    // A modifier key alone records nothing; a key without a modifier only beeps.
    void keyPressed(int key, quint32 nativeScanCode, Qt::KeyboardModifiers modifiers);
    // Each does nothing once the recorder has ended. Save does nothing before a recording.
    void save();
    void clear();
    void cancel();

    // The window became the active one (true), or hid, lost the activation or went (false).
    void setShortcutsSuspended(bool suspended);
    bool areShortcutsSuspended() const { return m_suspended; }

    // "command" (Meta, which is Super), "shift", "option" (Alt), "control", in this order;
    // the keypad and group flags are no modifiers.
    static QStringList modifierNames(Qt::KeyboardModifiers modifiers);
    // Keys that only change others: Shift, Control, Alt, Super, the locks...
    static bool isModifierKey(int key);

Q_SIGNALS:
    // Something the window shows changed.
    void changed();
    // Hide the window now.
    void ended();

private:
    void end(std::function<void()> callback);

    HotkeyType m_type;
    HotkeyConfig m_config;
    Services m_services;
    SaveCallback m_onSave;
    CancelCallback m_onCancel;
    std::optional<QString> m_recordedKey;
    QStringList m_recordedModifiers;
    QString m_displayText = promptText;
    bool m_ended = false;
    bool m_suspended = false;
};

} // namespace quill
