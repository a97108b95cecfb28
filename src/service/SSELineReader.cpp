/*
 * Splits arriving bytes into lines. A line that lies wholly inside one piece is handed on as a
 * view of that piece. A line that started in an earlier piece is joined with the held bytes first.
 * feed keeps one cursor for the next LF and one for the next CR, and searches again only for the
 * kind just passed. finish hands on whatever remains at the stream's end.
 */
#include "service/SSELineReader.h"

#include <cstring>
#include <utility>

namespace quill {

namespace {

// Returns end, not null, when c is absent. A missing line end then compares greater than any found
// one when the nearer of the two is taken.
const char *find(const char *from, const char *end, char c)
{
    const void *found = std::memchr(from, c, static_cast<size_t>(end - from));
    return found ? static_cast<const char *>(found) : end;
}

} // namespace

bool SSELineReader::feed(QByteArrayView bytes, const LineHandler &onLine)
{
    const char *position = bytes.data();
    const char *const end = position + bytes.size();
    if (position == end)
        return true;
    // A CR ended the last piece, so an LF opening this one completes that CR LF and is skipped
    // rather than read as an empty line.
    if (m_afterCR) {
        m_afterCR = false;
        if (*position == '\n')
            ++position;
    }

    // memchr for each kind of line end: most streams hold no CR at all, so its search runs
    // once to the end of the piece.
    const char *nextLF = find(position, end, '\n');
    const char *nextCR = find(position, end, '\r');
    while (position < end) {
        const char *lineEnd = nextLF < nextCR ? nextLF : nextCR;
        if (lineEnd == end)
            break;
        // The held bytes and the new part are counted together before anything is appended. For
        // example, 1,000,000 held plus 48,577 new makes 1,048,577, one past maxLineLength
        // (1,048,576), so reading ends.
        if (overflows(m_pending.size() + (lineEnd - position)))
            return false;
        bool keepReading;
        if (m_pending.isEmpty()) {
            keepReading = onLine(QByteArrayView(position, lineEnd - position));
        } else {
            m_pending.append(position, lineEnd - position);
            // exchange empties the held buffer before the handler runs, so the next line starts
            // fresh.
            const QByteArray line = std::exchange(m_pending, QByteArray());
            keepReading = onLine(line);
        }
        if (!keepReading)
            return false;

        position = lineEnd + 1;
        // After a CR, nextLF is searched again only when an LF was consumed; otherwise it still
        // lies past position and stays valid.
        if (*lineEnd == '\r') {
            if (position == end) {
                // A CR at the very end of a piece can't yet show whether an LF follows; the next
                // feed decides.
                m_afterCR = true;
                return true;
            }
            if (*position == '\n') {
                ++position;
                nextLF = find(position, end, '\n');
            }
            nextCR = find(position, end, '\r');
        } else {
            nextLF = find(position, end, '\n');
        }
    }
    // The unfinished tail counts against the limit too before it is held.
    if (overflows(m_pending.size() + (end - position)))
        return false;
    m_pending.append(position, end - position);
    return true;
}

bool SSELineReader::overflows(qsizetype lineLength)
{
    if (lineLength <= maxLineLength)
        return false;
    m_overflowed = true;
    // The held bytes are released at once, since the reader is not fed again.
    m_pending = QByteArray();
    return true;
}

bool SSELineReader::finish(const LineHandler &onLine)
{
    // The stream has ended, so a CR held from the last piece no longer waits for an LF.
    m_afterCR = false;
    if (m_pending.isEmpty())
        return true;
    const QByteArray line = std::exchange(m_pending, QByteArray());
    return onLine(line);
}

} // namespace quill
