// The clipboard (X's CLIPBOARD selection) through QClipboard. Before Qt reads another program's
// clipboard, the owner is asked for its targets on our own X connection with a short deadline: a
// hung owner would stall Qt's read for 5 s, and no answer counts as an empty clipboard. Another
// program's data is read on our own connection too, each type within the same deadline. Our own
// writes are served through mime data of ours that notes when a reader fetches their text, on the
// clipboard and, for terminals, as the primary selection.
#pragma once

#include "platform/Pasteboard.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <optional>

class QDeadlineTimer;
class QMimeData;

namespace quill {

class X11Connection;

class ClipboardPasteboard final : public Pasteboard
{
    Q_OBJECT
public:
    // Without a connection (not on X) Qt's read is used as it is.
    explicit ClipboardPasteboard(X11Connection *connection,
                                 std::chrono::milliseconds ownerDeadline = std::chrono::milliseconds(250),
                                 QObject *parent = nullptr);
    ~ClipboardPasteboard() override;

    qint64 changeCount() override { return m_changeCount; }
    bool lastChangeIsOurs() override { return m_lastChangeIsOurs; }
    WriteKind lastOwnWriteKind() override { return m_lastKind; }
    QStringList types() override;
    QByteArray data(const QString &type) override;
    QByteArray data(const QString &type, std::chrono::milliseconds within) override;
    void write(const Item &item, WriteKind kind) override;
    bool holds(const Item &item) override;
    void offerAsPrimarySelection(const Item &item) override;
    void withdrawPrimarySelection() override;
    int ownWriteFetches() override { return m_ownWriteFetches; }
    bool reportsEveryChange() override;

private:
    // Whether the clipboard's owner (another program) answers a targets request in time; false
    // also when there is no owner.
    bool ownerAnswers();
    bool hasNoOwner();
    // The owner's targets, asked on our connection; absent when it doesn't answer by the deadline.
    std::optional<QList<unsigned long>> ownerTargets(const QDeadlineTimer &deadline);
    // One target of the clipboard converted into our probe window's property, INCR transfers
    // included; absent when it doesn't all come by the deadline or the owner refuses.
    std::optional<QByteArray> convert(unsigned long target, const QDeadlineTimer &deadline,
                                      unsigned long *type = nullptr);
    QByteArray readOwnerData(const QString &type, std::chrono::milliseconds within);
    void noteFetch(quint64 write);
    // The clipboard's data when it is safe to read: ours, or that of an owner that answers.
    const QMimeData *readableData();

    X11Connection *m_connection;
    std::chrono::milliseconds m_ownerDeadline;
    unsigned long m_probeWindow = 0;
    qint64 m_changeCount = 0;
    bool m_lastChangeIsOurs = false;
    bool m_writing = false;
    bool m_clearNoticePending = false;
    WriteKind m_lastKind = WriteKind::own;
    QPointer<QMimeData> m_written;
    // Our offer as the primary selection, while it may still be ours.
    QPointer<QMimeData> m_selectionWritten;
    // Which of our writes is on the clipboard, and how often a reader fetched its text.
    quint64 m_writeSerial = 0;
    int m_ownWriteFetches = 0;
    // Set while we read our own data: that is no fetch by a reader.
    bool m_readingOwn = false;
};

} // namespace quill
