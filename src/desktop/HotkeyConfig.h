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
    QStringList dictationModifiers = defaultModifiers();
    bool dictationToggleMode = true;
    QString pasteLastKey = QStringLiteral("v");
    QStringList pasteLastModifiers = defaultModifiers();
    QString modeTranscriptionKey = QStringLiteral("1");
    QStringList modeTranscriptionModifiers = defaultModifiers();
    QString modeCleanupKey = QStringLiteral("2");
    QStringList modeCleanupModifiers = defaultModifiers();
    QString modeClarifyKey = QStringLiteral("3");
    QStringList modeClarifyModifiers = defaultModifiers();
    QString modePolishKey = QStringLiteral("4");
    QStringList modePolishModifiers = defaultModifiers();

    static QStringList defaultModifiers() { return {QStringLiteral("control"), QStringLiteral("shift")}; }

    Shortcut dictation() const { return {dictationKey, dictationModifiers}; }
    Shortcut pasteLast() const { return {pasteLastKey, pasteLastModifiers}; }
    Shortcut modeSwitch(DictationRewriteMode mode) const;

    // Each member absent or null takes its default; a member of the wrong type throws
    // DecodingError (the caller falls back to the whole default).
    static HotkeyConfig fromJson(const QByteArray &json);
    // All 13 members, compact.
    QByteArray toJson() const;

    // The stored configuration, or the default when there is none or it can't be read. A value
    // that can't be read is left in place; the next save replaces it.
    static HotkeyConfig load(const KeyValueStore &store);
    void save(KeyValueStore &store) const;

    bool operator==(const HotkeyConfig &) const = default;
};

} // namespace quill
