/*
 * Decides from the text before the caret whether an inserted chunk gets one leading space, working
 * on user-perceived characters. needsLeadingSpace looks at the last character and the one before
 * it; applyingLeadingSpace adds the chunk's own first character, leaving chunks that open with
 * whitespace or closing punctuation alone.
 */
#include "desktop/SmartSpacing.h"

#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

namespace quill {

namespace {
const QString openingPunctuationCharacters = QStringLiteral("([{<");
const QString quoteCharacters = QStringLiteral("\"`");
const QString closingPunctuationCharacters = QStringLiteral(",.:;?!)]}");

// The character's base: its first code point.
char32_t base(QStringView character)
{
    if (character.isEmpty())
        return 0;
    const QList<uint> points = character.toUcs4();
    return points.isEmpty() ? 0 : points.first();
}

bool isSingle(QStringView character, const QString &set)
{
    // A character with a combining mark is longer than one unit, so it never matches a set.
    return character.size() == 1 && set.contains(character.front());
}
} // namespace

bool needsLeadingSpace(const std::optional<QString> &textBeforeCaret)
{
    if (!textBeforeCaret || textBeforeCaret->isEmpty())
        return false;
    const QStringView text(*textBeforeCaret);
    const qsizetype lastStart = graphemeSuffixStart(text, 1);
    const QStringView last = text.mid(lastStart);
    const bool isFirst = lastStart == 0;
    // The character before the last one; empty when the last is the only one.
    const QStringView previous
        = isFirst ? QStringView() : text.mid(0, lastStart).mid(graphemeSuffixStart(text.mid(0, lastStart), 1));

    if (QChar::isSpace(base(last)))
        return false;
    if (isSingle(last, openingPunctuationCharacters))
        return false;
    // A quote after whitespace or at the start opens a quotation, so no space: "say \"" gives
    // false.
    if (isSingle(last, quoteCharacters))
        return !(isFirst || QChar::isSpace(base(previous)));
    // An apostrophe after a letter, as in "don'", continues the word.
    if (last == u"'")
        return isFirst || !QChar::isLetter(base(previous));
    return true;
}

QString applyingLeadingSpace(const QString &chunk, const std::optional<QString> &textBeforeCaret)
{
    if (!needsLeadingSpace(textBeforeCaret))
        return chunk;
    if (chunk.isEmpty())
        return chunk;
    const QStringView first = QStringView(chunk).left(graphemePrefix(chunk, 1).size());
    if (QChar::isSpace(base(first)) || isSingle(first, closingPunctuationCharacters))
        return chunk;
    debugLog(QStringLiteral("📍 Smart paste: adding a leading space"));
    return QLatin1Char(' ') + chunk;
}

} // namespace quill
