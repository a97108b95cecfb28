/*
 * Converts one application's overrides to and from JSON. Every key except bundleId is read with an
 * optional accessor, so an absent key leaves its override unset and the global value applies. The
 * writer emits the same fields in field order.
 */
#include "settings/PerAppConfig.h"

#include "settings/GlobalDefaults.h"

namespace quill {

PerAppConfig PerAppConfig::fromJson(const JsonReader &json)
{
    PerAppConfig c;
    // string() rather than optString() makes "bundleId" the one required key.
    c.bundleId = json.string(QStringLiteral("bundleId"));
    c.appName = json.optString(QStringLiteral("appName"));
    c.personaId = json.optString(QStringLiteral("personaId"));
    // Unset stays unset: an absent list is not turned into an empty one, unlike in
    // DictationConfig.
    c.lastUsedKnowledgeCardIds = json.optStringList(QStringLiteral("lastUsedKnowledgeCardIds"));
    c.outputMode = json.optEnum<OutputMode>(QStringLiteral("outputMode"));
    // The reader passes the older key name "useClipboardContext" to decodeClipboardContextMode.
    // The writer below stores the field as "clipboardContextMode".
    c.clipboardContextMode = decodeClipboardContextMode(json, QStringLiteral("useClipboardContext"));
    c.useSelectionContext = json.optBool(QStringLiteral("useSelectionContext"));
    c.useURLContext = json.optBool(QStringLiteral("useURLContext"));
    c.useScreenshotOCRContext = json.optBool(QStringLiteral("useScreenshotOCRContext"));
    c.rewriteMode = json.optEnum<DictationRewriteMode>(QStringLiteral("rewriteMode"));
    return c;
}

JsonWriter PerAppConfig::toJsonWriter() const
{
    JsonWriter w;
    // Each set returns the writer, so the calls chain. Unset optionals are handed to set as they
    // are, and JsonWriter decides how they appear.
    w.set(QStringLiteral("bundleId"), bundleId)
        .set(QStringLiteral("appName"), appName)
        .set(QStringLiteral("personaId"), personaId)
        .set(QStringLiteral("lastUsedKnowledgeCardIds"), lastUsedKnowledgeCardIds)
        .set(QStringLiteral("outputMode"), outputMode)
        .set(QStringLiteral("clipboardContextMode"), clipboardContextMode)
        .set(QStringLiteral("useSelectionContext"), useSelectionContext)
        .set(QStringLiteral("useURLContext"), useURLContext)
        .set(QStringLiteral("useScreenshotOCRContext"), useScreenshotOCRContext)
        .set(QStringLiteral("rewriteMode"), rewriteMode);
    return w;
}

QByteArray PerAppConfig::toJson() const
{
    return toJsonWriter().toJson();
}

} // namespace quill
