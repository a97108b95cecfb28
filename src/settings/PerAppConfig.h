// One application's overrides of the global settings; an absent override means the
// global value applies.
#pragma once

#include "platform/Json.h"
#include "settings/SettingsEnums.h"

#include <QStringList>

#include <optional>

namespace quill {

struct PerAppConfig
{
    QString bundleId;
    std::optional<QString> appName;
    std::optional<QString> personaId;
    std::optional<QStringList> lastUsedKnowledgeCardIds;
    std::optional<OutputMode> outputMode;
    std::optional<ClipboardContextMode> clipboardContextMode;
    std::optional<bool> useSelectionContext;
    std::optional<bool> useURLContext;
    std::optional<bool> useScreenshotOCRContext;
    std::optional<DictationRewriteMode> rewriteMode;

    bool operator==(const PerAppConfig &) const = default;

    // Throws DecodingError; "bundleId" is required.
    static PerAppConfig fromJson(const JsonReader &json);
    static PerAppConfig fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
    // Keys in field order.
    JsonWriter toJsonWriter() const;
    QByteArray toJson() const;
};

} // namespace quill
