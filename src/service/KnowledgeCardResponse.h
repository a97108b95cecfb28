// A knowledge card of a persona as the web service describes it. Identity is knowledgeCardId
// alone, as for personas.
#pragma once

#include "platform/Json.h"

#include <QDateTime>
#include <QHashFunctions>

#include <optional>

namespace quill {

struct KnowledgeCardResponse
{
    QString knowledgeCardId;
    QString name;
    QString instructions;
    QDateTime createdAt;
    QDateTime updatedAt;
    bool isEnabled = false;
    std::optional<QDateTime> disabledAt;

    const QString &id() const { return knowledgeCardId; }

    bool operator==(const KnowledgeCardResponse &other) const { return knowledgeCardId == other.knowledgeCardId; }

    QJsonObject toJsonObject() const;
    static KnowledgeCardResponse fromJson(const JsonReader &json);

    // A JSON array of cards; one element that doesn't decode fails the whole list.
    static QList<KnowledgeCardResponse> listFromJson(const QByteArray &json);
    static QByteArray listToJson(const QList<KnowledgeCardResponse> &cards);
};

inline size_t qHash(const KnowledgeCardResponse &card, size_t seed = 0)
{
    return qHash(card.knowledgeCardId, seed);
}

} // namespace quill
