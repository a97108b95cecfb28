/*
 * Converts history entries and the history document to and from JSON, and turns a stored rewrite
 * mode into a title for display. An entry's failure and cancel flags are written only when they
 * apply. On read, cancelled counts only together with transcriptionFailed, so both directions keep
 * that pairing.
 */
#include "settings/HistoryItem.h"

#include "platform/Clock.h"
#include "settings/SettingsEnums.h"
#include "settings/UuidText.h"

namespace quill {

std::optional<QString> HistoryItem::rewriteModeDisplayName() const
{
    if (!rewriteMode)
        return std::nullopt;
    // An unfamiliar raw value is shown as stored, not dropped.
    if (const auto mode = fromRaw<DictationRewriteMode>(*rewriteMode))
        return displayName(*mode);
    return rewriteMode;
}

HistoryItem HistoryItem::fromJson(const JsonReader &json)
{
    HistoryItem item;
    // The id, text and timestamp are required; the other keys may be absent.
    item.id = readUuid(json, QStringLiteral("id"));
    item.text = json.string(QStringLiteral("text"));
    item.timestamp = json.absoluteTime(QStringLiteral("timestamp"));
    item.sourceAppBundleId = json.optString(QStringLiteral("sourceAppBundleId"));
    item.sourceAppName = json.optString(QStringLiteral("sourceAppName"));
    item.rewriteMode = json.optString(QStringLiteral("rewriteMode"));
    item.personaName = json.optString(QStringLiteral("personaName"));
    item.knowledgeCardNames = json.optStringList(QStringLiteral("knowledgeCardNames"));
    item.transcriptionFailed = json.boolean(QStringLiteral("transcriptionFailed"), false);
    item.recordingFile = json.optString(QStringLiteral("recordingFile"));
    // Only an entry kept in place of a transcript can have been cancelled.
    item.cancelled = item.transcriptionFailed && json.boolean(QStringLiteral("cancelled"), false);
    return item;
}

JsonWriter HistoryItem::toJsonWriter() const
{
    JsonWriter w;
    // The id goes out through uuidText and the time through toAbsoluteTime, the counterparts of
    // readUuid and absoluteTime on read.
    w.set(QStringLiteral("id"), uuidText(id))
        .set(QStringLiteral("text"), text)
        .set(QStringLiteral("timestamp"), toAbsoluteTime(timestamp))
        .set(QStringLiteral("sourceAppBundleId"), sourceAppBundleId)
        .set(QStringLiteral("sourceAppName"), sourceAppName)
        .set(QStringLiteral("rewriteMode"), rewriteMode)
        .set(QStringLiteral("personaName"), personaName)
        .set(QStringLiteral("knowledgeCardNames"), knowledgeCardNames);
    // Written only for a failed dictation: every other entry keeps the file's usual form.
    if (transcriptionFailed)
        w.set(QStringLiteral("transcriptionFailed"), true);
    w.set(QStringLiteral("recordingFile"), recordingFile);
    // As on read, cancelled is kept only for a failed entry, so a successful entry never writes
    // it.
    if (transcriptionFailed && cancelled)
        w.set(QStringLiteral("cancelled"), true);
    return w;
}

HistoryData HistoryData::fromJson(const QByteArray &json)
{
    const JsonReader reader = JsonReader::parse(json);
    HistoryData data;
    // Both keys are required; each item goes through HistoryItem::fromJson.
    data.version = reader.integer(QStringLiteral("version"));
    data.items = reader.objectList<HistoryItem>(QStringLiteral("items"), &HistoryItem::fromJson);
    return data;
}

QByteArray HistoryData::toJson() const
{
    // Writes the version, then the items, each in its own key order.
    return JsonWriter().set(QStringLiteral("version"), version).setObjects(QStringLiteral("items"), items).toJson();
}

} // namespace quill
