#include "settings/SnippetStreamExpander.h"

#include "settings/StreamRelease.h"

namespace quill {

SnippetStreamExpander::SnippetStreamExpander(SnippetExpander expander, qsizetype bufferLimit)
    : m_expander(std::move(expander))
    , m_bufferLimit(bufferLimit)
{
}

QString SnippetStreamExpander::process(const QString &piece)
{
    if (!m_expander.regex())
        return piece;
    if (piece.isEmpty())
        return {};
    m_buffer += piece;
    const qsizetype limit = heldBackStart(m_buffer, m_bufferLimit);
    if (limit <= 0)
        return {};
    return release(limit, false);
}

QString SnippetStreamExpander::flush()
{
    if (!m_expander.regex())
        return std::exchange(m_buffer, QString());
    QString released = release(m_buffer.size(), true);
    m_context.clear();
    return released;
}

// Matches over the context and the whole buffer, and releases the text before the cut: at most
// `limit` units of the buffer, never through a match or a place where one could still begin.
QString SnippetStreamExpander::release(qsizetype limit, bool atEnd)
{
    const QRegularExpression &regex = *m_expander.regex();
    const qsizetype base = m_context.size();
    const qsizetype scanned = atEnd ? m_buffer.size() : completeCodePoints(m_buffer);
    QString subject;
    subject.reserve(m_context.size() + scanned);
    subject.append(m_context).append(QStringView(m_buffer).first(scanned));
    const auto matchType = atEnd ? QRegularExpression::NormalMatch : QRegularExpression::PartialPreferFirstMatch;

    qsizetype cut = base + std::min(limit, scanned);
    qsizetype copied = base;
    QString released;
    while (copied < cut) {
        const QRegularExpressionMatch match = regex.match(subject, copied, matchType);
        if (match.hasPartialMatch()) {
            // What comes next may complete a trigger here (or lengthen one, or end the word a
            // trigger would need to stand alone). The partial start can lie before the match by
            // what its look-behind read, which only holds back a little more, but never inside a
            // surrogate pair.
            cut = std::min(cut, std::max(copied, codePointStart(subject, match.capturedStart())));
            break;
        }
        if (!match.hasMatch())
            break;
        const qsizetype start = match.capturedStart();
        const qsizetype end = match.capturedEnd();
        if (start >= cut)
            break;
        if (end > cut || (!atEnd && end >= subject.size())) {
            cut = start;
            break;
        }
        released += QStringView(subject).sliced(copied, start - copied);
        released += m_expander.replacementFor(match.capturedView());
        copied = end;
    }
    released += QStringView(subject).sliced(copied, cut - copied);

    m_context = contextBefore(subject, cut);
    m_buffer.remove(0, cut - base);
    return released;
}

} // namespace quill
