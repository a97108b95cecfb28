/*
 * Builds the session_start object. type and persona_id are always written. The context, triggers
 * and hint are added only when present and non-empty.
 */
#include "service/DictationSessionStart.h"

#include "platform/Json.h"

#include <QJsonArray>

namespace quill {

QJsonObject DictationSessionStart::toJsonObject() const
{
    JsonWriter w;
    w.set(QStringLiteral("type"), "session_start")
        .set(QStringLiteral("persona_id"), personaId)
        .set(QStringLiteral("rewrite_mode"), rewriteMode)
        .set(QStringLiteral("knowledge_card_id"), knowledgeCardId);
    if (desktopContext)
        w.set(QStringLiteral("desktop_context"), desktopContext->toJsonObject());
    // Each trigger is wrapped in its own object. For example, ["sig", "addr"] becomes
    // [{"trigger":"sig"},{"trigger":"addr"}].
    if (!snippetTriggers.isEmpty()) {
        QJsonArray triggers;
        for (const QString &trigger : snippetTriggers)
            triggers.append(QJsonObject {{QStringLiteral("trigger"), trigger}});
        w.set(QStringLiteral("snippet_triggers"), triggers);
    }
    // An empty hint is dropped as if it were absent, so hint_prompt is never sent empty.
    if (hintPrompt && !hintPrompt->isEmpty())
        w.set(QStringLiteral("hint_prompt"), *hintPrompt);
    return w.object();
}

QByteArray DictationSessionStart::toJson() const
{
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

} // namespace quill
