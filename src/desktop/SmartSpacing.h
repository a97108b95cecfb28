// Whether text inserted at the caret needs a separating space, from the text before the caret.
// Decided on user-perceived characters (grapheme clusters).
#pragma once

#include <QString>

#include <optional>

namespace quill {

bool needsLeadingSpace(const std::optional<QString> &textBeforeCaret);
// The chunk, with one space in front when the text before the caret asks for it and the chunk
// doesn't start with whitespace or closing punctuation.
QString applyingLeadingSpace(const QString &chunk, const std::optional<QString> &textBeforeCaret);

} // namespace quill
