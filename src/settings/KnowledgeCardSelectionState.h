// Which knowledge cards the user chose per application and persona. Stored with the
// settings; a dictation's cards come from EffectiveConfig, never from here.
#pragma once

#include "platform/Json.h"

#include <QMap>
#include <QStringList>

namespace quill {

struct KnowledgeCardSelectionState
{
    QMap<QString, QStringList> selections;

    bool operator==(const KnowledgeCardSelectionState &) const = default;

    static QString selectionKey(const QString &bundleId, const QString &personaId);

    // An empty list removes the entry; any other list replaces it. Does not save.
    void updateSelection(const QStringList &cardIds, const QString &bundleId, const QString &personaId);

    // Throws DecodingError; "selections" is required.
    static KnowledgeCardSelectionState fromJson(const JsonReader &json);
    static KnowledgeCardSelectionState fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
    QByteArray toJson() const;
};

} // namespace quill
