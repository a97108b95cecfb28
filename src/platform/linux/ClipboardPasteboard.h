// The clipboard (X's CLIPBOARD selection) through QClipboard. Before Qt reads another program's
// clipboard, the owner is asked for its targets on our own X connection with a short deadline: a
// hung owner would stall Qt's read for 5 s, and no answer counts as an empty clipboard.
#pragma once

#include "platform/Pasteboard.h"

#include <QObject>
#include <QPointer>

#include <chrono>

class QMimeData;

namespace quill {

class X11Connection;

class ClipboardPasteboard final : public QObject, public Pasteboard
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
    void write(const Item &item, WriteKind kind) override;
    bool holds(const Item &item) override;

private:
    // Whether the clipboard's owner (another program) answers a targets request in time; false
    // also when there is no owner.
    bool ownerAnswers();
    // The clipboard's data when it is safe to read: ours, or that of an owner that answers.
    const QMimeData *readableData();

    X11Connection *m_connection;
    std::chrono::milliseconds m_ownerDeadline;
    unsigned long m_probeWindow = 0;
    qint64 m_changeCount = 0;
    bool m_lastChangeIsOurs = false;
    bool m_writing = false;
    WriteKind m_lastKind = WriteKind::own;
    QPointer<QMimeData> m_written;
};

} // namespace quill
