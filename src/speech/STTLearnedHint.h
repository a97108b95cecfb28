// A vocabulary term the user said in earlier dictations, and the root of "stt_learned_hints.json".
#pragma once

#include "platform/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>

#include <optional>

namespace quill {

struct STTLearnedHint
{
    // At least this many applications and hits make a term one used across applications.
    static constexpr qsizetype crossAppMinApps = 2;
    static constexpr qint64 crossAppMinHits = 6;
    static constexpr int ownAppRelevance = 9;
    static constexpr int crossAppRelevance = 7;

    QString term; // capitalisation of the first recorded hit
    QSet<QString> appBundleIds; // "unknown" stands for a dictation without a target
    qint64 hitCount = 0;
    QDateTime firstHitAt;
    QDateTime lastHitAt;
    bool isSuppressed = false; // never offered as a hint

    bool operator==(const STTLearnedHint &) const = default;

    bool isUsedAcrossApps() const;
    // 9 for a term of the given application, 7 for a term used across applications, else 0
    // (also 0 when suppressed).
    int relevanceScore(const std::optional<QString> &bundleId) const;

    // Throws DecodingError; every key is required. Dates are absolute time.
    static STTLearnedHint fromJson(const JsonReader &json);
    // Keys in field order.
    JsonWriter toJsonWriter() const;
};

// The form under which two spellings are one term: lower case, in canonical composition (so that
// "é" typed as one character or as e and an accent meet).
QString hintTermKey(QStringView term);

struct STTLearnedHintData
{
    qint64 version = 1;
    QList<STTLearnedHint> hints;

    // Throws DecodingError: one bad entry fails the whole document.
    static STTLearnedHintData fromJson(const QByteArray &json);
    QByteArray toJson() const; // compact
};

} // namespace quill
