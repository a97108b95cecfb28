/*
 * Keys each knowledge-card choice by application bundle and persona, edits the map in memory, and
 * reads or writes the whole map as the JSON object "selections". Decoding fails when that key is
 * missing.
 */
#include "settings/KnowledgeCardSelectionState.h"

namespace quill {

QString KnowledgeCardSelectionState::selectionKey(const QString &bundleId, const QString &personaId)
{
    // For bundle "com.x" and persona "p1" the key is "com.x_p1".
    return bundleId + QLatin1Char('_') + personaId;
}

void KnowledgeCardSelectionState::updateSelection(const QStringList &cardIds, const QString &bundleId,
                                                  const QString &personaId)
{
    const QString key = selectionKey(bundleId, personaId);
    // An empty choice is erased rather than stored, so the saved map never holds empty lists.
    if (cardIds.isEmpty())
        selections.remove(key);
    else
        selections.insert(key, cardIds);
}

KnowledgeCardSelectionState KnowledgeCardSelectionState::fromJson(const JsonReader &json)
{
    KnowledgeCardSelectionState state;
    const auto map = json.optStringListMap(QStringLiteral("selections"));
    // Unlike most settings keys here, an absent "selections" is an error rather than an empty map.
    if (!map)
        throw json.missing(QStringLiteral("selections"));
    state.selections = *map;
    return state;
}

QByteArray KnowledgeCardSelectionState::toJson() const
{
    return JsonWriter().set(QStringLiteral("selections"), selections).toJson();
}

} // namespace quill
