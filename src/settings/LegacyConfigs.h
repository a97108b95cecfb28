// Older settings documents, only read to build the global defaults of a user who has none.
#pragma once

#include "platform/Json.h"
#include "settings/SettingsEnums.h"

#include <QStringList>

#include <optional>

namespace quill {

// The older "globalConfig" document.
struct GlobalConfig
{
    // Absent in the document stays unset; fromJson never fills it with a fallback.
    std::optional<QString> defaultPersonaId;
    std::optional<QString> defaultKnowledgeProfileId;
    // Equals the fallback fromJson uses when the key gives no mode. This keeps a
    // default-constructed config equal to one read from an empty object.
    ClipboardContextMode clipboardContextMode = ClipboardContextMode::recentOnly;
    bool selectionContextEnabled = true;
    bool urlContextEnabled = false;
    bool screenshotOCRContextEnabled = false;
    OutputMode defaultOutputMode = OutputMode::autoPaste;
    bool debugSaveScreenshotOCR = false;
    std::optional<QString> debugBackendURL;

    // The defaulted comparison covers every member, including whether each optional is set.
    bool operator==(const GlobalConfig &) const = default;

    static GlobalConfig fromJson(const JsonReader &json);
    // Parses the bytes into a reader and decodes through the overload above.
    static GlobalConfig fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
};

// The older "dictationConfig" document.
struct DictationConfig
{
    std::optional<QString> defaultPersonaId;
    // A plain list rather than an optional: a missing key and an empty list read the same.
    QStringList defaultKnowledgeCardIds;
    bool includeSelection = true;
    bool includeClipboard = true;
    bool includeScreenOCR = false;
    DictationOutputMode outputMode = DictationOutputMode::autoInsert;
    bool streamingInsertion = true;
    bool smartPasteEnabled = true;
    bool snippetsEnabled = true;
    DictationRewriteMode rewriteMode = DictationRewriteMode::polish;

    // Compares all ten members, with the card ids compared element by element in order.
    bool operator==(const DictationConfig &) const = default;

    static DictationConfig fromJson(const JsonReader &json);
    static DictationConfig fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
};

} // namespace quill
