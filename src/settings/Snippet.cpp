/*
 * Converts a snippet and the root of the snippets file to and from JSON, hashes a snippet over
 * every field, and derives the normalized forms of a trigger. A trigger is split at white space,
 * rejoined with single spaces for storage, and lower-cased to give its key. TriggerKeyOrder ranks
 * key and length pairs so that longer keys come first.
 */
#include "settings/Snippet.h"

#include "platform/Clock.h"
#include "settings/UuidText.h"

#include <algorithm>

namespace quill {

Snippet Snippet::fromJson(const JsonReader &json)
{
    Snippet s;
    s.id = readUuid(json, QStringLiteral("id"));
    s.trigger = json.string(QStringLiteral("trigger"));
    s.content = json.string(QStringLiteral("content"));
    s.isEnabled = json.boolean(QStringLiteral("isEnabled"));
    s.createdAt = json.absoluteTime(QStringLiteral("createdAt"));
    s.updatedAt = json.absoluteTime(QStringLiteral("updatedAt"));
    return s;
}

JsonWriter Snippet::toJsonWriter() const
{
    JsonWriter w;
    w.set(QStringLiteral("id"), uuidText(id))
        .set(QStringLiteral("trigger"), trigger)
        .set(QStringLiteral("content"), content)
        .set(QStringLiteral("isEnabled"), isEnabled)
        .set(QStringLiteral("createdAt"), toAbsoluteTime(createdAt))
        .set(QStringLiteral("updatedAt"), toAbsoluteTime(updatedAt));
    return w;
}

size_t qHash(const Snippet &snippet, size_t seed) noexcept
{
    // The times are hashed as milliseconds since the epoch, so two snippets that compare equal at
    // the same instant also hash equal.
    return qHashMulti(seed, snippet.id, snippet.trigger, snippet.content, snippet.isEnabled,
                      snippet.createdAt.toMSecsSinceEpoch(), snippet.updatedAt.toMSecsSinceEpoch());
}

SnippetData SnippetData::fromJson(const QByteArray &json)
{
    const JsonReader reader = JsonReader::parse(json);
    SnippetData data;
    data.version = reader.integer(QStringLiteral("version"));
    // Each element of the "snippets" array goes through Snippet::fromJson, so a missing key in any
    // one element fails the whole file.
    data.snippets = reader.objectList<Snippet>(QStringLiteral("snippets"), &Snippet::fromJson);
    return data;
}

QByteArray SnippetData::toJson() const
{
    return JsonWriter()
        .set(QStringLiteral("version"), version)
        .setObjects(QStringLiteral("snippets"), snippets)
        .toJson();
}

QStringList triggerWords(const QString &trigger)
{
    // QChar::isSpace is exactly Unicode's White_Space property, line breaks included.
    QStringList words;
    // A start of -1 means the scan is not inside a word.
    qsizetype start = -1;
    // The loop runs one step past the last character and treats that step as white space, which
    // closes a final word; "  a  bc " gives "a" and "bc".
    for (qsizetype i = 0; i <= trigger.size(); ++i) {
        const bool space = i == trigger.size() || trigger.at(i).isSpace();
        if (space && start >= 0) {
            words.append(trigger.sliced(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

QString joinedTrigger(const QString &trigger) { return triggerWords(trigger).join(QLatin1Char(' ')); }

QString triggerKey(const QString &trigger) { return joinedTrigger(trigger).toLower(); }

bool TriggerKeyOrder::operator()(const std::pair<QString, qsizetype> &a, const std::pair<QString, qsizetype> &b) const
{
    // A longer key sorts first, whatever its characters.
    if (a.second != b.second)
        return a.second > b.second;
    // By code point, not by UTF-16 unit: the two differ once characters beyond U+FFFF meet
    // those from U+E000 up. Shifting the units this way puts them in code point order.
    const auto inCodePointOrder = [](QChar c) {
        const char16_t unit = c.unicode();
        // Lead and trail surrogates (0xD800 to 0xDFFF) move up to 0xF800 to 0xFFFF, and units from
        // 0xE000 move down by 0x800. U+1F600 (lead unit 0xD83D, shifted to 0xF83D) therefore sorts
        // after U+FFFD (shifted to 0xF7FD), as its code point requires.
        return unit >= 0xE000 ? char16_t(unit - 0x800) : unit >= 0xD800 ? char16_t(unit + 0x2000) : unit;
    };
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [&](QChar x, QChar y) { return inCodePointOrder(x) < inCodePointOrder(y); });
}

} // namespace quill
