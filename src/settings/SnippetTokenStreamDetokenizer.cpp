/*
 * Feeds streamed pieces through SnippetTokenDetokenizer::replaceTokens() while keeping back the
 * tail that could still turn into a token. Whatever replaceTokens() consumed is removed from the
 * buffer. flush() then handles the rest as complete text.
 */
#include "settings/SnippetTokenStreamDetokenizer.h"

#include "settings/StreamRelease.h"

namespace quill {

SnippetTokenStreamDetokenizer::SnippetTokenStreamDetokenizer(SnippetTokenDetokenizer detokenizer, qsizetype bufferLimit)
    : m_detokenizer(std::move(detokenizer))
    , m_bufferLimit(bufferLimit)
{
}

QString SnippetTokenStreamDetokenizer::process(const QString &piece)
{
    if (!m_detokenizer.isActive())
        return piece;
    if (piece.isEmpty())
        return {};
    m_buffer += piece;
    // process() returns nothing until the buffer holds more than bufferLimit characters, or more
    // than maxHeldBack units.
    const qsizetype limit = heldBackStart(m_buffer, m_bufferLimit);
    const qsizetype forced = forcedReleaseEnd(m_buffer);
    if (limit <= 0 && forced <= 0)
        return {};
    // The token expression reads nothing before its match, so the buffer alone is the subject.
    qsizetype consumed = 0;
    // A trailing lone high surrogate is kept out of the subject and waits for its low half.
    QString released = m_detokenizer.replaceTokens(QStringView(m_buffer).first(completeCodePoints(m_buffer)),
                                                   std::max(limit, forced), false, &consumed, forced);
    m_buffer.remove(0, consumed);
    return released;
}

QString SnippetTokenStreamDetokenizer::flush()
{
    // An inactive detokenizer never fills the buffer, so in that case held is empty.
    QString held = std::exchange(m_buffer, QString());
    if (!m_detokenizer.isActive())
        return held;
    return m_detokenizer.detokenize(held);
}

} // namespace quill
