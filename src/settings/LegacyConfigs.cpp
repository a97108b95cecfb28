/*
 * Decodes the two older settings documents key by key. Each reader starts from a
 * default-constructed struct and sets every field. Where a key is absent, it uses the same
 * fallback as the member default in the header, so a document with no keys yields a config equal
 * to a default-constructed one. There is no writer for either document.
 */
#include "settings/LegacyConfigs.h"

#include "settings/GlobalDefaults.h"

namespace quill {

GlobalConfig GlobalConfig::fromJson(const JsonReader &json)
{
    GlobalConfig c;
    c.defaultPersonaId = json.optString(QStringLiteral("defaultPersonaId"));
    c.defaultKnowledgeProfileId = json.optString(QStringLiteral("defaultKnowledgeProfileId"));
    // The older boolean-era key "clipboardContextEnabled" is turned into a mode by
    // decodeClipboardContextMode. When that gives no mode, recentOnly applies, as in the member
    // default.
    c.clipboardContextMode = decodeClipboardContextMode(json, QStringLiteral("clipboardContextEnabled"))
                                 .value_or(ClipboardContextMode::recentOnly);
    // The second argument is the fallback for an absent key. Each fallback matches the default
    // declared for the member.
    c.selectionContextEnabled = json.boolean(QStringLiteral("selectionContextEnabled"), true);
    c.urlContextEnabled = json.boolean(QStringLiteral("urlContextEnabled"), false);
    c.screenshotOCRContextEnabled = json.boolean(QStringLiteral("screenshotOCRContextEnabled"), false);
    c.defaultOutputMode = json.optEnum<OutputMode>(QStringLiteral("defaultOutputMode")).value_or(OutputMode::autoPaste);
    c.debugSaveScreenshotOCR = json.boolean(QStringLiteral("debugSaveScreenshotOCR"), false);
    c.debugBackendURL = json.optString(QStringLiteral("debugBackendURL"));
    return c;
}

DictationConfig DictationConfig::fromJson(const JsonReader &json)
{
    DictationConfig c;
    c.defaultPersonaId = json.optString(QStringLiteral("defaultPersonaId"));
    // An absent list becomes an empty one, so this field, unlike PerAppConfig's, is never unset.
    c.defaultKnowledgeCardIds = json.optStringList(QStringLiteral("defaultKnowledgeCardIds")).value_or(QStringList{});
    c.includeSelection = json.boolean(QStringLiteral("includeSelection"), true);
    c.includeClipboard = json.boolean(QStringLiteral("includeClipboard"), true);
    c.includeScreenOCR = json.boolean(QStringLiteral("includeScreenOCR"), false);
    // DictationOutputMode is its own enum, read from "outputMode", and is separate from
    // GlobalConfig's OutputMode.
    c.outputMode =
        json.optEnum<DictationOutputMode>(QStringLiteral("outputMode")).value_or(DictationOutputMode::autoInsert);
    c.streamingInsertion = json.boolean(QStringLiteral("streamingInsertion"), true);
    c.smartPasteEnabled = json.boolean(QStringLiteral("smartPasteEnabled"), true);
    c.snippetsEnabled = json.boolean(QStringLiteral("snippetsEnabled"), true);
    // An absent or unset rewrite mode reads as polish, matching the member default.
    c.rewriteMode = json.optEnum<DictationRewriteMode>(QStringLiteral("rewriteMode")).value_or(DictationRewriteMode::polish);
    return c;
}

} // namespace quill
