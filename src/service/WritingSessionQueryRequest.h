// The JSON body of a rewrite query.
#pragma once

#include "platform/Json.h"
#include "service/DesktopContext.h"

#include <optional>

namespace quill {

// Name and type of a writing session for the service to create.
struct SessionMetadata
{
    std::optional<QString> name;
    std::optional<QString> type;

    bool operator==(const SessionMetadata &) const = default;

    QJsonObject toJsonObject() const;
    static SessionMetadata fromJson(const JsonReader &json);
};

struct WritingSessionQueryRequest
{
    QString personaId; // may be empty
    std::optional<QString> knowledgeCardId;
    std::optional<QStringList> knowledgeCardIds;
    QString prompt;
    std::optional<QString> document;
    std::optional<QString> selection;
    std::optional<QString> sessionId;
    std::optional<QString> context;
    std::optional<QString> parentURL;
    std::optional<bool> streaming;
    std::optional<double> temperature;
    std::optional<bool> createSession;
    std::optional<SessionMetadata> sessionMetadata;
    std::optional<bool> transcribedFromSpeech;
    std::optional<DesktopContext> desktopContext;
    std::optional<QString> inputMode;
    // Raw value of a DictationRewriteMode; carried as text like the other fields.
    std::optional<QString> rewriteMode;

    bool operator==(const WritingSessionQueryRequest &) const = default;

    // Throws std::domain_error when the temperature is not a finite number.
    QJsonObject toJsonObject() const;
    QByteArray toJson() const;
    static WritingSessionQueryRequest fromJson(const JsonReader &json);
    static WritingSessionQueryRequest fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
};

} // namespace quill
