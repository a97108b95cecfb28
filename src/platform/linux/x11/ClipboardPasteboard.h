// The clipboard (X's CLIPBOARD selection) through QClipboard. Another program's clipboard is read
// on our own X connection, never through Qt (a hung owner would stall Qt's read for 5 s): its
// targets with a short deadline (no answer counts as an empty clipboard), listed as the owner
// offers them rather than as Qt converts them, without the targets that are no data, and each
// type's data within the caller's time (INCR transfers go on while they flow); a backup's reads
// run on a thread and an X connection of their own, so that a slow owner never holds up the main
// thread (our own clipboard is read there, from memory). Our own writes are
// served through mime data of ours that notes when a reader fetches their text, and which
// reader (the requestor of the selection request, seen before Qt answers it), on the clipboard
// and, for terminals, on the primary selection.
#pragma once

#include "platform/Pasteboard.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

class QMimeData;

namespace quill {

class ClipboardBackupThread;
class ClipboardOwnerReader;
class SelectionRequestFilter;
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
    QCoro::Task<TypesRead> readTypes(std::chrono::milliseconds within,
                                     Selection selection = Selection::clipboard) override;
    QCoro::Task<DataRead> readData(QString type, std::chrono::milliseconds within, qsizetype maxBytes,
                                   Selection selection = Selection::clipboard) override;
    // Asks the server: Qt's claim of the clipboard fails silently when the owner's copy bears a
    // later time than Qt knows.
    bool ownsWith(const Item &item, Selection selection = Selection::clipboard) override;
    // The server's owner, and the XFixes notices of every claim up to that answer.
    Claim claim(Selection selection = Selection::clipboard) override;
    qint64 ownerProcess(Selection selection = Selection::clipboard) override;
    void write(const Item &item, WriteKind kind, Selection selection = Selection::clipboard) override;
    bool holds(const Item &item) override;
    int ownWriteFetches() override { return m_ownWriteFetches; }
    QList<quint64> ownWriteReaders() override { return m_ownWriteReaders; }
    QList<qint64> ownWriteReaderProcesses() override { return m_ownWriteReaderProcesses; }
    // An X window's fetches come from its own client, or another client of its program; a native Wayland window's
    // through the compositor's clipboard bridge, which is the client of the window manager's check window.
    std::optional<Reader> readerOf(const RunningApplication &application) override;
    bool reportsEveryChange() override;

private:
    bool hasNoOwner();
    // Whether the window is one of Qt's connection (our clipboard's owner).
    bool isQtWindow(unsigned long window) const;
    // Whether the server says our mime data serves the selection now (a round trip, not Qt's
    // cached view, which lags behind another program's claim).
    bool servesNow(Selection selection);
    // Whether the selection is read from Qt's copy: ours, or without an X connection.
    bool readsOwnData(Selection selection = Selection::clipboard) const;
    void writePrimary(const Item &item, WriteKind kind);
    // The thread of a backup's reads; null when it can't connect.
    ClipboardBackupThread *backupThread();
    void noteFetch(quint64 write);
    // A selection request reached Qt's connection: the fetch it brings is this requestor's.
    void noteRequest(unsigned long requestor);
    quint64 clientOf(unsigned long window) const;
    // The process behind a window's client (the X-Resource extension), else the window's
    // _NET_WM_PID; 0 when neither tells.
    qint64 processOf(unsigned long window) const;

    X11Connection *m_connection;
    std::chrono::milliseconds m_ownerDeadline;
    // The latest claim XFixes told of, by selection.
    struct ClaimSeen
    {
        quint64 time = 0;
        quint64 serial = 0;
    };
    ClaimSeen m_claims[2];
    int m_xfixesEvent = -1;
    // Another owner's clipboard read on our connection, and for a backup on the thread's (made at
    // the first backup).
    std::unique_ptr<ClipboardOwnerReader> m_ownerReader;
    std::unique_ptr<ClipboardBackupThread> m_backupThread;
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
    QList<quint64> m_ownWriteReaders;
    QList<qint64> m_ownWriteReaderProcesses;
    // The selection request Qt is answering (0: none), counted once however often Qt reads our
    // data for it.
    unsigned long m_requestor = 0;
    quint64 m_request = 0;
    quint64 m_countedRequest = 0;
    std::unique_ptr<SelectionRequestFilter> m_requestFilter;
    // Set while we read our own data: that is no fetch by a reader.
    bool m_readingOwn = false;
};

} // namespace quill
