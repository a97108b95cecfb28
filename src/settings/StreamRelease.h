// Helpers of the stream expander and the stream token replacer: how much of a held buffer the
// hold-back limit frees, and what a pattern needs to see of the text already released.
#pragma once

#include <QString>
#include <QStringView>

namespace quill {

// The most a stream holds back (UTF-16 units), however much of it could still begin a match:
// far past any real trigger or token with its white space. Past it, the oldest text is released
// as it is; below it, the output equals the whole-text result.
constexpr qsizetype maxHeldBack = 4096;

// Where releasing must reach for the buffer to keep at most maxHeldBack units (0 while it keeps
// fewer), never inside a surrogate pair.
qsizetype forcedReleaseEnd(QStringView buffer);

// The position after the code point at position.
qsizetype nextCodePoint(QStringView text, qsizetype position);

// Where the last `limit` characters of buffer begin (UTF-16 units); 0 while it holds no more.
qsizetype heldBackStart(QStringView buffer, qsizetype limit);

// buffer's length without a trailing lone high surrogate, whose pair is still to come.
qsizetype completeCodePoints(QStringView buffer);

// position, moved back to the start of the surrogate pair it would split. Partial matches can
// report a start inside one (moved back by the look-behind's length in units, not code points).
qsizetype codePointStart(QStringView text, qsizetype position);

// The few units before position that a look-behind or a word boundary may read, never starting
// inside a surrogate pair.
QString contextBefore(QStringView text, qsizetype position);

} // namespace quill
