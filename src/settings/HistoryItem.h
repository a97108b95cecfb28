// One dictation result kept in the history, and the history file's document.
#pragma once

#include "platform/Json.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace quill {

struct HistoryItem
{
    QUuid id;
    QString text;
    QDateTime timestamp;
    std::optional<QString> sourceAppBundleId;
    std::optional<QString> sourceAppName;
    // Raw DictationRewriteMode value, kept as text so that an unfamiliar one survives.
    std::optional<QString> rewriteMode;
    std::optional<QString> personaName;
    std::optional<QStringList> knowledgeCardNames;
    // Every road of transcription failed: text holds what the service heard before that, if
    // anything, and recordingFile the recording, to be transcribed again.
    bool transcriptionFailed = false;
    // The user cancelled it while its road was at work: not a failure, but the entry is kept and
    // retried like one, so transcriptionFailed holds too (and a build that doesn't know this key
    // still offers the recording's Retry).
    bool cancelled = false;
    // A file name in the history's recordings folder.
    std::optional<QString> recordingFile;

    bool operator==(const HistoryItem &) const = default;

    // The mode's title for a known raw value, the raw value itself otherwise.
    std::optional<QString> rewriteModeDisplayName() const;

    // Throws DecodingError; "id", "text" and "timestamp" are required.
    static HistoryItem fromJson(const JsonReader &json);
    // Keys in field order.
    JsonWriter toJsonWriter() const;
};

// The root of "history.json".
struct HistoryData
{
    qint64 version = 1;
    QList<HistoryItem> items; // newest first

    bool operator==(const HistoryData &) const = default;

    // Throws DecodingError; "version" and "items" are required.
    static HistoryData fromJson(const QByteArray &json);
    QByteArray toJson() const; // compact
};

} // namespace quill

Q_DECLARE_METATYPE(quill::HistoryItem)
