// Snippet expansion over text that arrives in pieces (a streamed answer, live partial
// transcripts). The concatenated output equals SnippetExpander::expand of the whole text,
// however the text is cut into pieces, as long as no more than maxHeldBack units could still
// begin a trigger (see StreamRelease.h).
#pragma once

#include "settings/SnippetExpander.h"

#include <QString>

namespace quill {

class SnippetStreamExpander
{
public:
    // bufferLimit: characters held back at least (the session uses max(32, maxTriggerLength + 8)).
    explicit SnippetStreamExpander(SnippetExpander expander, qsizetype bufferLimit = 32);

    const SnippetExpander &expander() const { return m_expander; }
    qsizetype bufferLimit() const { return m_bufferLimit; }
    // Received and not yet released.
    const QString &buffer() const { return m_buffer; }

    // The text ready now, expanded; possibly empty. Without a trigger expression the piece
    // passes through unchanged.
    QString process(const QString &piece);
    // The held text, expanded; ends the stream.
    QString flush();

private:
    QString release(qsizetype limit, qsizetype forced, bool atEnd);

    SnippetExpander m_expander;
    qsizetype m_bufferLimit;
    QString m_buffer;
    // The last characters already released, unexpanded: the look-behind of the next match.
    QString m_context;
};

} // namespace quill
