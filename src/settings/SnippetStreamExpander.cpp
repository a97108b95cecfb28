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
    if (!m_expander.hasRegex())
        return piece;
    if (piece.isEmpty())
        return {};
    m_buffer += piece;
    const qsizetype limit = heldBackStart(m_buffer, m_bufferLimit);
    const qsizetype forced = forcedReleaseEnd(m_buffer);
    if (limit <= 0 && forced <= 0)
        return {};
    return release(std::max(limit, forced), forced, false);
}

QString SnippetStreamExpander::flush()
{
    if (!m_expander.hasRegex())
        return std::exchange(m_buffer, QString());
    QString released = release(m_buffer.size(), 0, true);
    m_context.clear();
    return released;
}

// Matches over the context and the whole buffer, and releases the text before the cut: at most
// `limit` units of the buffer, never through a match or a place where one could still begin,
// except before `forced`, which is released in any case.
QString SnippetStreamExpander::release(qsizetype limit, qsizetype forced, bool atEnd)
{
    const qsizetype base = m_context.size();
    const qsizetype scanned = atEnd ? m_buffer.size() : completeCodePoints(m_buffer);
    QString subject;
    subject.reserve(m_context.size() + scanned);
    subject.append(m_context).append(QStringView(m_buffer).first(scanned));

    qsizetype cut = base + std::min(limit, scanned);
    const qsizetype floor = base + std::min(forced, scanned);
    qsizetype copied = base;
    QString released;
    while (copied < cut) {
        const auto match = m_expander.nextMatch(subject, copied, !atEnd);
        if (!match)
            break;
        // A partial start can lie before the match by what its look-behind read, which only holds
        // back a little more, but never inside a surrogate pair.
        const qsizetype start
            = match->isPartial ? std::max(copied, codePointStart(subject, match->start)) : match->start;
        if (start >= cut)
            break;
        // What comes next may complete a trigger here (or lengthen one, or end the word a trigger
        // would need to stand alone).
        const bool undecided = match->isPartial || match->end > cut || (!atEnd && match->end >= subject.size());
        if (undecided && start >= floor) {
            cut = start;
            break;
        }
        if (undecided) {
            // Held too long: give up on a match beginning here and look again after it.
            const qsizetype next = nextCodePoint(subject, start);
            released += QStringView(subject).sliced(copied, next - copied);
            copied = next;
            continue;
        }
        released += QStringView(subject).sliced(copied, start - copied);
        released += m_expander.replacementFor(QStringView(subject).sliced(start, match->end - start));
        copied = match->end;
    }
    cut = std::max(cut, copied);
    released += QStringView(subject).sliced(copied, cut - copied);

    m_context = contextBefore(subject, cut);
    m_buffer.remove(0, cut - base);
    return released;
}

} // namespace quill
