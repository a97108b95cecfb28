// The "session_start" message that opens a streamed dictation on the WebSocket. The dictation
// session fills it from its own state; this type only fixes its wire form.
#pragma once

#include "service/DesktopContext.h"
#include "settings/SettingsEnums.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

struct DictationSessionStart
{
    QString personaId; // "persona_id": always written, "" when the dictation has no persona
    DictationRewriteMode rewriteMode = DictationRewriteMode::cleanup; // "rewrite_mode"
    std::optional<QString> knowledgeCardId; // "knowledge_card_id": the first chosen card
    std::optional<DesktopContext> desktopContext; // "desktop_context": "{}" when every field is absent
    QStringList snippetTriggers; // "snippet_triggers": [{"trigger": ...}], left out when empty
    std::optional<QString> hintPrompt; // "hint_prompt": left out when absent or empty

    bool operator==(const DictationSessionStart &) const = default;

    QJsonObject toJsonObject() const;
    // Compact UTF-8 JSON, as sent in one text frame.
    QByteArray toJson() const;
};

} // namespace quill
