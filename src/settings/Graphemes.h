// Lengths and cuts in user-perceived characters (grapheme clusters), the unit of every
// character count the user can see: length caps, trigger lengths, held-back stream tails.
#pragma once

#include <QString>
#include <QStringView>

namespace quill {

qsizetype graphemeCount(QStringView text);

// The first `count` characters of text (all of it when it has no more).
QStringView graphemePrefix(QStringView text, qsizetype count);

// Where the last `count` characters of text begin, in UTF-16 units; 0 when it has no more.
qsizetype graphemeSuffixStart(QStringView text, qsizetype count);

// Whether position is the edge of a character; the ends of the text always are.
bool isGraphemeBoundary(QStringView text, qsizetype position);

} // namespace quill
