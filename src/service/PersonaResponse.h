// A writing persona as the web service describes it. Identity is personaId alone: two
// personas with the same identifier are equal and hash alike, whatever else they hold.
#pragma once

#include "platform/Json.h"

#include <QDateTime>
#include <QHashFunctions>

#include <optional>

namespace quill {

struct PersonaResponse
{
    QString personaId;
    QString name;
    QString color;
    QString type;
    QDateTime lastUsedAt;
    QDateTime lastModifiedAt;
    QString status;
    QString trainingStatus;
    QString personaType;
    bool smartStyle = false;
    bool isEnabled = false;
    std::optional<QDateTime> disabledAt;
    bool normalizeFullWidth = false;
    bool cleanupInvisibleChars = false;

    bool operator==(const PersonaResponse &other) const { return personaId == other.personaId; }

    // Dates are written as ISO-8601 texts in UTC.
    QJsonObject toJsonObject() const;
    static PersonaResponse fromJson(const JsonReader &json);

    // A JSON array of personas; one element that doesn't decode fails the whole list.
    static QList<PersonaResponse> listFromJson(const QByteArray &json);
    static QByteArray listToJson(const QList<PersonaResponse> &personas);
};

inline size_t qHash(const PersonaResponse &persona, size_t seed = 0)
{
    return qHash(persona.personaId, seed);
}

} // namespace quill
