// The global dictation settings, stored as the "globalDefaults" document.
#pragma once

#include "platform/Json.h"
#include "settings/SettingsEnums.h"

#include <QStringList>

#include <optional>

namespace quill {

struct GlobalDefaults
{
    std::optional<QString> defaultPersonaId;
    QStringList defaultKnowledgeCardIds;
    ClipboardContextMode clipboardContextMode = ClipboardContextMode::recentOnly;
    bool selectionContextEnabled = true;
    bool urlContextEnabled = false;
    bool screenshotOCRContextEnabled = false;
    OutputMode defaultOutputMode = OutputMode::autoPaste;
    DictationOutputMode dictationOutputMode = DictationOutputMode::autoInsert;
    bool streamingInsertion = true;
    bool smartPasteEnabled = true;
    bool snippetsEnabled = true;
    bool learnVocabularyHints = true;
    DictationRewriteMode rewriteMode = DictationRewriteMode::polish;
    bool debugSaveScreenshotOCR = false;
    bool debugSTTHints = false;
    std::optional<QString> debugBackendURL;

    bool operator==(const GlobalDefaults &) const = default;

    // Throws DecodingError.
    static GlobalDefaults fromJson(const JsonReader &json);
    static GlobalDefaults fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
    // Keys in field order.
    JsonWriter toJsonWriter() const;
    QByteArray toJson() const;
};

// The clipboard mode of a settings document that may still carry the older boolean key
// instead of "clipboardContextMode": true is on, false is off, neither is `absent`.
std::optional<ClipboardContextMode> decodeClipboardContextMode(const JsonReader &json, const QString &legacyKey);

} // namespace quill
