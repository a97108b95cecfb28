// A trigger phrase and the text that replaces it, with the trigger rules that the store,
// the expanders and the token numbering share.
#pragma once

#include "platform/Json.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <utility>

namespace quill {

struct Snippet
{
    QUuid id;
    QString trigger; // whitespace runs collapsed by the editor and the import; case kept
    QString content; // exactly as entered
    bool isEnabled = true;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const Snippet &) const = default;

    // Throws DecodingError; every key is required.
    static Snippet fromJson(const JsonReader &json);
    // Keys in field order.
    JsonWriter toJsonWriter() const;
};

size_t qHash(const Snippet &snippet, size_t seed = 0) noexcept;

// The root of "snippets.json".
struct SnippetData
{
    qint64 version = 1;
    QList<Snippet> snippets; // store order

    // Throws DecodingError; "version" and "snippets" are required.
    static SnippetData fromJson(const QByteArray &json);
    QByteArray toJson() const; // compact
};

// The trigger split at every Unicode white-space character, empty pieces dropped.
QStringList triggerWords(const QString &trigger);
// The words joined with single spaces: the form in which triggers are stored.
QString joinedTrigger(const QString &trigger);
// The joined trigger in lower case; snippets with equal keys are the same trigger.
QString triggerKey(const QString &trigger);

// The order in which triggers are tried and tokens numbered: longer keys (in characters) first,
// equal lengths by code point. Each entry pairs a key with its length in characters.
struct TriggerKeyOrder
{
    bool operator()(const std::pair<QString, qsizetype> &a, const std::pair<QString, qsizetype> &b) const;
};

} // namespace quill

Q_DECLARE_METATYPE(quill::Snippet)
