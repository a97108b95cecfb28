/*
 * Decodes and encodes the global settings document. Every key is optional on read, and each
 * fallback equals the field's own initializer, so an empty object decodes to the same values as a
 * default-built struct. The writer sets every field, so a saved document carries every key.
 * decodeClipboardContextMode lets a document that still holds the older boolean key keep its
 * meaning.
 */
#include "settings/GlobalDefaults.h"

namespace quill {

std::optional<ClipboardContextMode> decodeClipboardContextMode(const JsonReader &json, const QString &legacyKey)
{
    // When both keys are present, "clipboardContextMode" decides and the boolean is ignored.
    if (json.has(QStringLiteral("clipboardContextMode")))
        return json.enumValue<ClipboardContextMode>(QStringLiteral("clipboardContextMode"));
    // For example {"clipboardContextEnabled": false} gives off, and true gives on.
    if (const auto enabled = json.optBool(legacyKey))
        return *enabled ? ClipboardContextMode::on : ClipboardContextMode::off;
    return std::nullopt;
}

GlobalDefaults GlobalDefaults::fromJson(const JsonReader &json)
{
    GlobalDefaults d;
    d.defaultPersonaId = json.optString(QStringLiteral("defaultPersonaId"));
    d.defaultKnowledgeCardIds = json.optStringList(QStringLiteral("defaultKnowledgeCardIds")).value_or(QStringList{});
    // Neither key present gives recentOnly, the same as the field's initializer.
    d.clipboardContextMode = decodeClipboardContextMode(json, QStringLiteral("clipboardContextEnabled"))
                                 .value_or(ClipboardContextMode::recentOnly);
    // The defaults passed here must stay in step with the struct's initializers, or a missing key
    // and a default-built struct would disagree.
    d.selectionContextEnabled = json.boolean(QStringLiteral("selectionContextEnabled"), true);
    d.urlContextEnabled = json.boolean(QStringLiteral("urlContextEnabled"), false);
    d.screenshotOCRContextEnabled = json.boolean(QStringLiteral("screenshotOCRContextEnabled"), false);
    d.defaultOutputMode = json.optEnum<OutputMode>(QStringLiteral("defaultOutputMode")).value_or(OutputMode::autoPaste);
    d.dictationOutputMode = json.optEnum<DictationOutputMode>(QStringLiteral("dictationOutputMode"))
                                .value_or(DictationOutputMode::autoInsert);
    d.streamingInsertion = json.boolean(QStringLiteral("streamingInsertion"), true);
    d.smartPasteEnabled = json.boolean(QStringLiteral("smartPasteEnabled"), true);
    d.snippetsEnabled = json.boolean(QStringLiteral("snippetsEnabled"), true);
    d.learnVocabularyHints = json.boolean(QStringLiteral("learnVocabularyHints"), true);
    d.rewriteMode =
        json.optEnum<DictationRewriteMode>(QStringLiteral("rewriteMode")).value_or(DictationRewriteMode::polish);
    d.debugSaveScreenshotOCR = json.boolean(QStringLiteral("debugSaveScreenshotOCR"), false);
    d.debugSTTHints = json.boolean(QStringLiteral("debugSTTHints"), false);
    d.debugBackendURL = json.optString(QStringLiteral("debugBackendURL"));
    return d;
}

JsonWriter GlobalDefaults::toJsonWriter() const
{
    JsonWriter w;
    // Only "clipboardContextMode" is written, never the legacy boolean, so a load and save turns
    // an older document into the current form.
    w.set(QStringLiteral("defaultPersonaId"), defaultPersonaId)
        .set(QStringLiteral("defaultKnowledgeCardIds"), defaultKnowledgeCardIds)
        .set(QStringLiteral("clipboardContextMode"), clipboardContextMode)
        .set(QStringLiteral("selectionContextEnabled"), selectionContextEnabled)
        .set(QStringLiteral("urlContextEnabled"), urlContextEnabled)
        .set(QStringLiteral("screenshotOCRContextEnabled"), screenshotOCRContextEnabled)
        .set(QStringLiteral("defaultOutputMode"), defaultOutputMode)
        .set(QStringLiteral("dictationOutputMode"), dictationOutputMode)
        .set(QStringLiteral("streamingInsertion"), streamingInsertion)
        .set(QStringLiteral("smartPasteEnabled"), smartPasteEnabled)
        .set(QStringLiteral("snippetsEnabled"), snippetsEnabled)
        .set(QStringLiteral("learnVocabularyHints"), learnVocabularyHints)
        .set(QStringLiteral("rewriteMode"), rewriteMode)
        .set(QStringLiteral("debugSaveScreenshotOCR"), debugSaveScreenshotOCR)
        .set(QStringLiteral("debugSTTHints"), debugSTTHints)
        .set(QStringLiteral("debugBackendURL"), debugBackendURL);
    return w;
}

QByteArray GlobalDefaults::toJson() const
{
    return toJsonWriter().toJson();
}

} // namespace quill
