/*
 * Gives positions inside a UTF-16 buffer for the stream classes: where holding back starts, where
 * forced release ends, code point steps, and the context handed to look-behinds. None of these
 * positions ever falls between the two halves of a surrogate pair.
 */
#include "settings/StreamRelease.h"

#include "settings/Graphemes.h"

namespace quill {

namespace {
// Look-behinds and \b read one code point, at most two units; a little more costs nothing.
constexpr qsizetype contextLength = 4;
} // namespace

qsizetype heldBackStart(QStringView buffer, qsizetype limit)
{
    // A negative limit is treated as 0.
    return graphemeSuffixStart(buffer, std::max<qsizetype>(limit, 0));
}

qsizetype completeCodePoints(QStringView buffer)
{
    if (!buffer.isEmpty() && buffer.back().isHighSurrogate())
        return buffer.size() - 1;
    return buffer.size();
}

qsizetype codePointStart(QStringView text, qsizetype position)
{
    if (position > 0 && position < text.size() && text.at(position).isLowSurrogate()
        && text.at(position - 1).isHighSurrogate())
        return position - 1;
    return position;
}

qsizetype forcedReleaseEnd(QStringView buffer)
{
    // For example, a 5000-unit buffer returns 904, or 903 when unit 904 is the low half of a pair.
    if (buffer.size() <= maxHeldBack)
        return 0;
    return codePointStart(buffer, buffer.size() - maxHeldBack);
}

qsizetype nextCodePoint(QStringView text, qsizetype position)
{
    if (position + 1 < text.size() && text.at(position).isHighSurrogate() && text.at(position + 1).isLowSurrogate())
        return position + 2;
    return position + 1;
}

QString contextBefore(QStringView text, qsizetype position)
{
    // For example, position 10 gives start 6, or 7 when units 5 and 6 form a pair, which leaves 3
    // units.
    qsizetype start = std::max<qsizetype>(0, position - contextLength);
    if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
        ++start;
    return text.sliced(start, position - start).toString();
}

} // namespace quill
