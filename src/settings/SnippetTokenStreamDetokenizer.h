// Snippet-token replacement over the web service's streamed output. The concatenated output
// equals SnippetTokenDetokenizer::detokenize of the whole text, however it is cut into pieces, as
// long as no more than maxHeldBack units could still begin a token (see StreamRelease.h).
#pragma once

#include "settings/SnippetTokenDetokenizer.h"

#include <QString>

namespace quill {

class SnippetTokenStreamDetokenizer
{
public:
    // bufferLimit: characters held back at least.
    explicit SnippetTokenStreamDetokenizer(SnippetTokenDetokenizer detokenizer, qsizetype bufferLimit = 20);

    const SnippetTokenDetokenizer &detokenizer() const { return m_detokenizer; }
    qsizetype bufferLimit() const { return m_bufferLimit; }
    // Received and not yet released.
    const QString &buffer() const { return m_buffer; }

    // The text ready now, tokens replaced; possibly empty. A tail that could still begin a token
    // is held back. An inactive detokenizer passes every piece through unchanged.
    QString process(const QString &piece);
    // The held text, tokens replaced; ends the stream.
    QString flush();

private:
    SnippetTokenDetokenizer m_detokenizer;
    qsizetype m_bufferLimit;
    QString m_buffer;
};

} // namespace quill
