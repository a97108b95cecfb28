/*
 * Scores how relevant a learned term is to a target application, and converts single hints and the
 * whole store document to and from JSON. The relevance checks run in a fixed order: suppression
 * first, then membership of the given application, then use across applications. hintTermKey gives
 * the key under which spellings that differ only in case or composition count as one term.
 */
#include "speech/STTLearnedHint.h"

#include "platform/Clock.h"

#include <QJsonArray>

#include <algorithm>

namespace quill {

bool STTLearnedHint::isUsedAcrossApps() const
{
    // Both limits must hold: a term seen in 2 applications with 5 hits is not yet cross-app, and
    // the sixth hit makes it one.
    return appBundleIds.size() >= crossAppMinApps && hitCount >= crossAppMinHits;
}

int STTLearnedHint::relevanceScore(const std::optional<QString> &bundleId) const
{
    // Suppression outranks everything, even a term recorded for the given application.
    if (isSuppressed)
        return 0;
    // A term of the given application scores 9 even when it is also used across applications.
    if (bundleId && appBundleIds.contains(*bundleId))
        return ownAppRelevance;
    if (isUsedAcrossApps())
        return crossAppRelevance;
    return 0;
}

QString hintTermKey(QStringView term)
{
    QString lower = term.toString().toLower();
    // Text below U+0300 holds no combining mark, Hangul jamo or singleton: it is composed as is.
    if (std::all_of(lower.cbegin(), lower.cend(), [](QChar c) { return c.unicode() < 0x300; }))
        return lower;
    return lower.normalized(QString::NormalizationForm_C);
}

STTLearnedHint STTLearnedHint::fromJson(const JsonReader &json)
{
    STTLearnedHint hint;
    hint.term = json.string(QStringLiteral("term"));
    const QStringList ids = json.stringList(QStringLiteral("appBundleIds"));
    // Duplicate ids in the file collapse into a single set entry.
    hint.appBundleIds = QSet<QString>(ids.begin(), ids.end());
    hint.hitCount = json.integer(QStringLiteral("hitCount"));
    hint.firstHitAt = json.absoluteTime(QStringLiteral("firstHitAt"));
    hint.lastHitAt = json.absoluteTime(QStringLiteral("lastHitAt"));
    hint.isSuppressed = json.boolean(QStringLiteral("isSuppressed"));
    return hint;
}

JsonWriter STTLearnedHint::toJsonWriter() const
{
    // Sorted only so that equal stores write equal files.
    QStringList ids(appBundleIds.begin(), appBundleIds.end());
    std::sort(ids.begin(), ids.end());
    JsonWriter writer;
    writer.set(QStringLiteral("term"), term)
        .set(QStringLiteral("appBundleIds"), ids)
        .set(QStringLiteral("hitCount"), hitCount)
        .set(QStringLiteral("firstHitAt"), toAbsoluteTime(firstHitAt))
        .set(QStringLiteral("lastHitAt"), toAbsoluteTime(lastHitAt))
        .set(QStringLiteral("isSuppressed"), isSuppressed);
    return writer;
}

STTLearnedHintData STTLearnedHintData::fromJson(const QByteArray &json)
{
    const JsonReader root = JsonReader::parse(json);
    STTLearnedHintData data;
    data.version = root.integer(QStringLiteral("version"));
    data.hints = root.objectList<STTLearnedHint>(QStringLiteral("hints"), &STTLearnedHint::fromJson);
    return data;
}

QByteArray STTLearnedHintData::toJson() const
{
    return JsonWriter().set(QStringLiteral("version"), version).setObjects(QStringLiteral("hints"), hints).toJson();
}

} // namespace quill
