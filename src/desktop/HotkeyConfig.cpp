/*
 * Converts HotkeyConfig to and from the JSON object kept in the key-value store, and maps each
 * rewrite mode to its shortcut. Reading starts from a default-constructed config and overwrites
 * only the members present, so a partial object keeps the defaults for the rest. load parses, then
 * moves shortcuts still at the older Ctrl+Shift defaults to the current ones; a DecodingError
 * gives the whole default. save writes every member, so a save after a failed load replaces the
 * unreadable value.
 */
#include "desktop/HotkeyConfig.h"

#include "platform/Json.h"
#include "settings/DebugLog.h"

namespace quill {

namespace {

// The dictation members keep the JSON names of the first shortcut the stored form had.
const QString dictationKeyName = QStringLiteral("rewriteKey");
// fromJson and toJson both use these names, so what is written is read back into the dictation
// members.
const QString dictationModifiersName = QStringLiteral("rewriteModifiers");
const QString dictationToggleModeName = QStringLiteral("rewriteToggleMode");

} // namespace

Shortcut HotkeyConfig::modeSwitch(DictationRewriteMode mode) const
{
    // Each mode has a case; the empty Shortcut after the switch covers a value outside them, and
    // an empty key never fires.
    switch (mode) {
    case DictationRewriteMode::transcriptionOnly:
        return {modeTranscriptionKey, modeTranscriptionModifiers};
    case DictationRewriteMode::cleanup:
        return {modeCleanupKey, modeCleanupModifiers};
    case DictationRewriteMode::clarify:
        return {modeClarifyKey, modeClarifyModifiers};
    case DictationRewriteMode::polish:
        return {modePolishKey, modePolishModifiers};
    }
    return {};
}

HotkeyConfig HotkeyConfig::fromJson(const QByteArray &json)
{
    const JsonReader reader = JsonReader::parse(json);
    HotkeyConfig config;
    // A member is assigned only when the reader returns a value, so an absent one leaves the
    // default in place.
    const auto text = [&](const QString &name, QString &field) {
        if (auto value = reader.optString(name))
            field = *value;
    };
    const auto list = [&](const QString &name, QStringList &field) {
        if (auto value = reader.optStringList(name))
            field = *value;
    };
    text(dictationKeyName, config.dictationKey);
    list(dictationModifiersName, config.dictationModifiers);
    // The toggle flag follows the same rule: absent keeps true.
    if (auto toggle = reader.optBool(dictationToggleModeName))
        config.dictationToggleMode = *toggle;
    text(QStringLiteral("pasteLastKey"), config.pasteLastKey);
    list(QStringLiteral("pasteLastModifiers"), config.pasteLastModifiers);
    text(QStringLiteral("modeTranscriptionKey"), config.modeTranscriptionKey);
    list(QStringLiteral("modeTranscriptionModifiers"), config.modeTranscriptionModifiers);
    text(QStringLiteral("modeCleanupKey"), config.modeCleanupKey);
    list(QStringLiteral("modeCleanupModifiers"), config.modeCleanupModifiers);
    text(QStringLiteral("modeClarifyKey"), config.modeClarifyKey);
    list(QStringLiteral("modeClarifyModifiers"), config.modeClarifyModifiers);
    text(QStringLiteral("modePolishKey"), config.modePolishKey);
    list(QStringLiteral("modePolishModifiers"), config.modePolishModifiers);
    return config;
}

QByteArray HotkeyConfig::toJson() const
{
    return JsonWriter()
        .set(dictationKeyName, dictationKey)
        .set(dictationModifiersName, dictationModifiers)
        .set(dictationToggleModeName, dictationToggleMode)
        .set(QStringLiteral("pasteLastKey"), pasteLastKey)
        .set(QStringLiteral("pasteLastModifiers"), pasteLastModifiers)
        .set(QStringLiteral("modeTranscriptionKey"), modeTranscriptionKey)
        .set(QStringLiteral("modeTranscriptionModifiers"), modeTranscriptionModifiers)
        .set(QStringLiteral("modeCleanupKey"), modeCleanupKey)
        .set(QStringLiteral("modeCleanupModifiers"), modeCleanupModifiers)
        .set(QStringLiteral("modeClarifyKey"), modeClarifyKey)
        .set(QStringLiteral("modeClarifyModifiers"), modeClarifyModifiers)
        .set(QStringLiteral("modePolishKey"), modePolishKey)
        .set(QStringLiteral("modePolishModifiers"), modePolishModifiers)
        .toJson();
}

HotkeyConfig HotkeyConfig::load(const KeyValueStore &store)
{
    // No stored value gives the defaults, with nothing logged.
    const auto stored = store.value(storeKey);
    if (!stored)
        return {};
    try {
        HotkeyConfig config = fromJson(*stored);
        // The migration runs only on a configuration that parsed.
        config.replaceEarlierDefaults();
        return config;
    } catch (const DecodingError &error) {
        // The unreadable value stays in the store; only a later save overwrites it.
        debugLog("⚠️ Stored hotkeys unreadable, using the defaults:", error.description());
        return {};
    }
}

void HotkeyConfig::replaceEarlierDefaults()
{
    // Exactly as the earlier defaults were written: the recorder puts "shift" before "control".
    const QStringList earlierModifiers {QStringLiteral("control"), QStringLiteral("shift")};
    // A default-constructed config holds the current defaults, which are the replacements.
    const HotkeyConfig current;
    const auto replace = [&](const QString &earlierKey, QString &key, QStringList &modifiers, const QString &newKey,
                             const QStringList &newModifiers) {
        // The modifier lists must match in order. "v" with ["control","shift"] becomes "v" with
        // ["command","shift"], while "v" with ["shift","control"], the recorder's order, is kept.
        if (key != earlierKey || modifiers != earlierModifiers)
            return;
        debugLog(QStringLiteral("⌨️ A shortcut at the earlier default Ctrl+Shift+") + earlierKey.toUpper()
                 + QStringLiteral(" takes the current default"));
        key = newKey;
        modifiers = newModifiers;
    };
    // The dictation shortcut is not migrated; its default is Ctrl+Shift+Space, which these keys
    // can't match.
    replace(QStringLiteral("v"), pasteLastKey, pasteLastModifiers, current.pasteLastKey, current.pasteLastModifiers);
    replace(QStringLiteral("1"), modeTranscriptionKey, modeTranscriptionModifiers, current.modeTranscriptionKey,
            current.modeTranscriptionModifiers);
    replace(QStringLiteral("2"), modeCleanupKey, modeCleanupModifiers, current.modeCleanupKey,
            current.modeCleanupModifiers);
    replace(QStringLiteral("3"), modeClarifyKey, modeClarifyModifiers, current.modeClarifyKey,
            current.modeClarifyModifiers);
    replace(QStringLiteral("4"), modePolishKey, modePolishModifiers, current.modePolishKey,
            current.modePolishModifiers);
}

// Overwrites the whole object under storeKey.
void HotkeyConfig::save(KeyValueStore &store) const { store.setValue(storeKey, toJson()); }

} // namespace quill
