/*
 * Maps each HotkeyType to its display name and to the pair of HotkeyConfig members that hold its
 * key and modifiers. With that, shortcut and setShortcut read and write any of the six shortcuts
 * through one table of pointers to members.
 */
#include "app/preferences/general/HotkeyType.h"

namespace quill {

QString hotkeyTypeName(HotkeyType type)
{
    switch (type) {
    case HotkeyType::dictation:
        return QStringLiteral("Dictation");
    case HotkeyType::pasteLast:
        return QStringLiteral("Paste Last");
    case HotkeyType::modeTranscription:
        return QStringLiteral("Transcription Only Mode");
    case HotkeyType::modeCleanup:
        return QStringLiteral("Cleanup Mode");
    case HotkeyType::modeClarify:
        return QStringLiteral("Clarify Mode");
    case HotkeyType::modePolish:
        return QStringLiteral("Polish Mode");
    }
    // Reached only for a value outside the enum, such as one cast from an integer; it gives an
    // empty name.
    return {};
}

namespace {

struct Fields
{
    QString HotkeyConfig::*key;
    QStringList HotkeyConfig::*modifiers;
};

// The members are pointers to data members: config.*f.key selects that field on whichever
// configuration it is applied to.
Fields fields(HotkeyType type)
{
    switch (type) {
    case HotkeyType::dictation:
        return {&HotkeyConfig::dictationKey, &HotkeyConfig::dictationModifiers};
    case HotkeyType::pasteLast:
        return {&HotkeyConfig::pasteLastKey, &HotkeyConfig::pasteLastModifiers};
    case HotkeyType::modeTranscription:
        return {&HotkeyConfig::modeTranscriptionKey, &HotkeyConfig::modeTranscriptionModifiers};
    case HotkeyType::modeCleanup:
        return {&HotkeyConfig::modeCleanupKey, &HotkeyConfig::modeCleanupModifiers};
    case HotkeyType::modeClarify:
        return {&HotkeyConfig::modeClarifyKey, &HotkeyConfig::modeClarifyModifiers};
    case HotkeyType::modePolish:
        return {&HotkeyConfig::modePolishKey, &HotkeyConfig::modePolishModifiers};
    }
    // An out-of-range value falls back to dictation's fields, so the pointers returned are never
    // null.
    return {&HotkeyConfig::dictationKey, &HotkeyConfig::dictationModifiers};
}

} // namespace

Shortcut shortcut(const HotkeyConfig &config, HotkeyType type)
{
    const Fields f = fields(type);
    return {config.*f.key, config.*f.modifiers};
}

void setShortcut(HotkeyConfig &config, HotkeyType type, const Shortcut &shortcut)
{
    const Fields f = fields(type);
    // Key and modifiers are copied as given, so an empty Shortcut clears both.
    config.*f.key = shortcut.key;
    config.*f.modifiers = shortcut.modifiers;
}

} // namespace quill
