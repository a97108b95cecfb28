// The user's keyboard shortcuts, stored as one JSON object under "hotkey_config".
#pragma once

#include "platform/KeyValueStore.h"
#include "settings/SettingsEnums.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace quill {

// A key name of the key table (compared lower-cased) and modifier names ("command"/"cmd",
// "shift", "option"/"alt", "control"/"ctrl"; others are ignored). An empty key is a cleared
// shortcut, which never fires.
struct Shortcut
{
    QString key;
    QStringList modifiers;

    bool operator==(const Shortcut &) const = default;
};

struct HotkeyConfig
{
    static inline const QString storeKey = QStringLiteral("hotkey_config");

    QString dictationKey = QStringLiteral("space");
    QStringList dictationModifiers = dictationDefaultModifiers();
    bool dictationToggleMode = true;
    QString pasteLastKey = QStringLiteral("v");
    QStringList pasteLastModifiers = pasteLastDefaultModifiers();
    QString modeTranscriptionKey = QStringLiteral("1");
    QStringList modeTranscriptionModifiers = modeDefaultModifiers();
    QString modeCleanupKey = QStringLiteral("2");
    QStringList modeCleanupModifiers = modeDefaultModifiers();
    QString modeClarifyKey = QStringLiteral("3");
    QStringList modeClarifyModifiers = modeDefaultModifiers();
    QString modePolishKey = QStringLiteral("4");
    QStringList modePolishModifiers = modeDefaultModifiers();

    // Ctrl+Shift+Space.
    static QStringList dictationDefaultModifiers() { return {QStringLiteral("control"), QStringLiteral("shift")}; }
    // Shift+Super+V: Ctrl+Shift+V is every terminal's paste.
    static QStringList pasteLastDefaultModifiers() { return {QStringLiteral("command"), QStringLiteral("shift")}; }
    // Ctrl+Alt+1 to 4: Super+Shift with a digit moves windows in tiling window managers and
    // opens dock entries on Ubuntu.
    static QStringList modeDefaultModifiers() { return {QStringLiteral("option"), QStringLiteral("control")}; }

    Shortcut dictation() const { return {dictationKey, dictationModifiers}; }
    Shortcut pasteLast() const { return {pasteLastKey, pasteLastModifiers}; }
    Shortcut modeSwitch(DictationRewriteMode mode) const;

    // Each member absent or null takes its default; a member of the wrong type throws
    // DecodingError (the caller falls back to the whole default).
    static HotkeyConfig fromJson(const QByteArray &json);
    // All 13 members, compact.
    QByteArray toJson() const;

    // The stored configuration, or the default when there is none or it can't be read. A value
    // that can't be read is left in place; the next save replaces it. Paste-last and mode
    // shortcuts still at the earlier defaults (Ctrl+Shift+V, Ctrl+Shift+1 to 4) take the current
    // ones: those were written along with a change of another shortcut, in the order
    // "control", "shift" that the recorder never writes, so a recorded shortcut is never changed.
    static HotkeyConfig load(const KeyValueStore &store);
    void save(KeyValueStore &store) const;

    bool operator==(const HotkeyConfig &) const = default;

private:
    void replaceEarlierDefaults();
};

} // namespace quill
