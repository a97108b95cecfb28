// Splits an event stream into lines while its bytes arrive, as a byte stream's line reading
// does: LF, CR and CR LF each end a line, also when a CR and its LF arrive in different
// pieces. Lines are handed on as bytes, so a UTF-8 character cut between two pieces is whole
// again in its line.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

namespace quill {

class SSELineReader
{
public:
    // Gets one line without its line end; returns false to stop reading.
    using LineHandler = std::function<bool(QByteArrayView line)>;

    // The longest line read; a longer one ends the reading, so that a stream without line
    // ends can't fill the memory.
    static constexpr qsizetype maxLineLength = 1024 * 1024;

    // Hands on every line that the piece completes, in order. Returns false once the handler
    // asked to stop or a line grew past maxLineLength: the rest of the piece is dropped and
    // the reader is not to be fed again.
    bool feed(QByteArrayView bytes, const LineHandler &onLine);

    // The end of the stream: hands on the last line when it has no line end.
    bool finish(const LineHandler &onLine);

    // Whether reading ended at a line longer than maxLineLength.
    bool hasOverflowed() const { return m_overflowed; }
    // The bytes of an unfinished line held until a later piece ends it.
    qsizetype pendingSize() const { return m_pending.size(); }

private:
    bool overflows(qsizetype lineLength);

    QByteArray m_pending; // the start of a line that a later piece completes
    bool m_afterCR = false; // the last piece ended with CR: an LF opening the next one belongs to it
    bool m_overflowed = false;
};

} // namespace quill
