// The desktop's global keyboard shortcuts: grabs a set of key combinations system-wide, so that
// they reach us instead of the application in front, and reports their presses, repeats and
// releases on the main thread. Also the temporary Escape grab of the dictation panel.
#pragma once

#include <QFlags>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace quill {

// The four modifiers a shortcut may ask for. Lock keys (Caps Lock, Num Lock) never matter.
enum class KeyModifier : quint32 {
    shift = 0x20000,
    control = 0x40000,
    alt = 0x80000,
    super = 0x100000,
};
Q_DECLARE_FLAGS(KeyModifiers, KeyModifier)
Q_DECLARE_OPERATORS_FOR_FLAGS(KeyModifiers)

// A key name of the hotkey key table ("space", "v", "f5", "numpad3") held with exactly these
// modifiers.
struct KeyCombination
{
    QString keyName;
    KeyModifiers modifiers;

    bool operator==(const KeyCombination &) const = default;
};

// A shortcut as desktops that bind shortcuts themselves (the desktop portal) know it: by what it
// does. The desktop decides the keys; our combination is only what it is asked to prefer.
struct NamedShortcut
{
    // Stays the same across versions: the desktop keeps its binding under it.
    QString id;
    // What the desktop's settings list it as.
    QString description;
    std::optional<KeyCombination> preferred;

    bool operator==(const NamedShortcut &) const = default;
};

class KeyboardHook : public QObject
{
    Q_OBJECT

public:
    enum class Transition { press, repeat, release };
    Q_ENUM(Transition)

    // Why shortcuts bound by name don't work (yet).
    enum class Problem {
        none,
        // The desktop offers no such shortcuts.
        unavailable,
        // The user declined them in the desktop's dialog.
        refused,
        // The desktop didn't answer in time.
        unanswered,
        // The desktop answered with an error.
        failed,
        // The desktop answered, but left some of the shortcuts unbound (it binds them only in
        // its own settings, or not at all).
        unbound,
    };
    Q_ENUM(Problem)

    using QObject::QObject;
    ~KeyboardHook() override = default;

    // Connects to the desktop's keyboard. False when it offers no global shortcuts.
    virtual bool start() = 0;
    // Drops every grab and the connection; repeated calls are harmless.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // Replaces the grabbed combinations (also before start(): they are grabbed when it
    // succeeds). Returns those another program holds already; the others work.
    virtual QList<KeyCombination> setCombinations(const QList<KeyCombination> &combinations) = 0;
    virtual QList<KeyCombination> combinations() const = 0;

    // Swallows Escape, under any modifiers, until ungrabEscape(); each key down emits
    // escapePressed(). False when another program holds it or the hook isn't running.
    virtual bool grabEscape() = 0;
    virtual void ungrabEscape() = 0;

    // Ends the keyboard grab a held shortcut may have (re)activated, so that keys sent
    // meanwhile (a paste chord) reach the application in front. Call before synthesising keys.
    virtual void releaseKeyboard() = 0;

    // Desktops that bind shortcuts by name. Such a hook grabs no combinations; it reports
    // namedShortcutEvent() instead of combinationEvent().
    virtual bool bindsByName() const { return false; }
    // Asks the desktop for these shortcuts; what it bound before stays bound and isn't asked again.
    virtual void setNamedShortcuts(const QList<NamedShortcut> &shortcuts) { Q_UNUSED(shortcuts); }
    // The keys the desktop assigned to a named shortcut, in its own words; empty when none.
    virtual QString assignedTrigger(const QString &id) const
    {
        Q_UNUSED(id);
        return {};
    }
    // Whether the desktop has a dialog of its own for changing the shortcuts, and opening it.
    virtual bool canConfigureShortcuts() const { return false; }
    virtual bool configureShortcuts() { return false; }
    virtual Problem problem() const { return Problem::none; }

Q_SIGNALS:
    // A grabbed combination went down, repeated while held, or its key went up (whatever
    // modifiers are still down then).
    void combinationEvent(const quill::KeyCombination &combination, quill::KeyboardHook::Transition transition);
    void escapePressed();
    // After the keyboard changed (another layout or keyboard), or when a refused combination was
    // tried again and could be grabbed: every combination that can't be grabbed now, as
    // setCombinations() reports them.
    void refusedCombinationsChanged(const QList<quill::KeyCombination> &refused);
    // A named shortcut went down or up (never repeats).
    void namedShortcutEvent(const QString &id, quill::KeyboardHook::Transition transition);
    void assignedTriggersChanged();
    void problemChanged();
};

} // namespace quill

Q_DECLARE_METATYPE(quill::KeyCombination)
