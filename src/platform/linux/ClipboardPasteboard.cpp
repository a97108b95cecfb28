/*
 * Wraps QClipboard's CLIPBOARD mode as a Pasteboard that counts changes and records whether the
 * latest one came from write(). Reads go through readableData. It returns Qt's data only when we
 * own the selection, or when ownerAnswers got a TARGETS reply on our X connection within the
 * deadline. The probe uses one hidden input-only window, made on first use and destroyed with the
 * object. write() keeps m_writing set around the Qt call, so a change arriving during it is
 * counted but announced only once, afterwards.
 */
#include "platform/linux/ClipboardPasteboard.h"

#include "platform/linux/X11Connection.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

namespace quill {

namespace {
// Targets of the selection protocol itself, which Qt lists as if they were data.
bool isProtocolTarget(const QString &type)
{
    // Built once on first use. These names are dropped from types() and refused by data().
    static const QStringList protocol {QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"),
                                       QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS")};
    return protocol.contains(type);
}
} // namespace

ClipboardPasteboard::ClipboardPasteboard(X11Connection *connection, std::chrono::milliseconds ownerDeadline,
                                         QObject *parent)
    : QObject(parent)
    , m_connection(connection && connection->isValid() ? connection : nullptr)
    , m_ownerDeadline(ownerDeadline)
{
    // Only the Clipboard mode counts; changes to the other QClipboard modes leave the count and
    // flags alone.
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard)
            return;
        ++m_changeCount;
        // m_writing is set only inside write(), so a change seen then is marked as ours.
        m_lastChangeIsOurs = m_writing;
        // Our own writes are told once they are complete (below).
        if (!m_writing)
            notifyChange();
    });
}

ClipboardPasteboard::~ClipboardPasteboard()
{
    // The probe window exists only if ownerAnswers ran, which needs a connection.
    if (m_connection && m_probeWindow)
        XDestroyWindow(m_connection->display(), m_probeWindow);
}

bool ClipboardPasteboard::ownerAnswers()
{
    Display *display = m_connection->display();
    const Atom clipboard = m_connection->atom("CLIPBOARD");
    // With no owner there is nobody to ask, and the clipboard counts as empty.
    if (XGetSelectionOwner(display, clipboard) == None)
        return false;
    // Made once and reused for every probe: a 1×1 input-only child of the root, never mapped.
    if (m_probeWindow == 0)
        m_probeWindow = XCreateWindow(display, m_connection->rootWindow(), -1, -1, 1, 1, 0, 0, InputOnly,
                                      CopyFromParent, 0, nullptr);
    const Atom property = m_connection->atom("_QUILL_TARGETS_PROBE");
    // The owner replies with a SelectionNotify to the probe window, with the targets stored in
    // this property.
    XConvertSelection(display, clipboard, m_connection->atom("TARGETS"), property, m_probeWindow, CurrentTime);
    XFlush(display);

    QElapsedTimer waited;
    waited.start();
    for (;;) {
        XEvent event;
        // Older answers to probes that timed out are skipped: only one with our request's target.
        while (XCheckTypedWindowEvent(display, m_probeWindow, SelectionNotify, &event)) {
            // Replies to earlier probes that gave up carry other targets and are passed over.
            if (event.xselection.target != m_connection->atom("TARGETS"))
                continue;
            // A None property means the owner refused. An answer's property is deleted so that
            // replies do not pile up on the window.
            const bool answered = event.xselection.property != None;
            if (answered)
                XDeleteProperty(display, m_probeWindow, property);
            XFlush(display);
            return answered;
        }
        // Remaining budget; e.g. a 250 ms deadline with 100 ms gone lets poll wait at most 150 ms.
        const qint64 left = m_ownerDeadline.count() - waited.elapsed();
        if (left <= 0)
            return false;
        // poll wakes as soon as the X socket is readable; the loop then checks the queue again, so
        // an early wake-up only costs a turn.
        pollfd fd {ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, int(left));
        // Reads the socket into Xlib's queue without blocking.
        XEventsQueued(display, QueuedAfterReading);
    }
}

const QMimeData *ClipboardPasteboard::readableData()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Our own data needs no round trip to the X server.
    if (clipboard->ownsClipboard())
        return clipboard->mimeData();
    // Without a connection, Qt's read is used unchecked.
    if (m_connection && !ownerAnswers())
        return nullptr;
    return clipboard->mimeData();
}

QStringList ClipboardPasteboard::types()
{
    QStringList result;
    if (const QMimeData *data = readableData()) {
        // A type listed twice is kept once, in first-seen order.
        for (const QString &type : data->formats()) {
            if (!isProtocolTarget(type) && !result.contains(type))
                result.append(type);
        }
    }
    return result;
}

QByteArray ClipboardPasteboard::data(const QString &type)
{
    const QMimeData *data = readableData();
    if (!data || isProtocolTarget(type))
        return {};
    return data->data(type);
}

void ClipboardPasteboard::write(const Item &item, WriteKind kind)
{
    // An empty item's object is deleted again and the clipboard cleared instead.
    auto *data = new QMimeData;
    for (auto it = item.cbegin(); it != item.cend(); ++it)
        data->setData(it.key(), it.value());
    m_writing = true;
    m_lastKind = kind;
    if (item.isEmpty()) {
        delete data;
        data = nullptr;
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    } else {
        // Returns once we own the selection; receivers fetch the data when they paste.
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    }
    // The flags are set after the Qt call, so the write is marked ours even if no change signal
    // arrived.
    m_writing = false;
    m_lastChangeIsOurs = true;
    // A QPointer becomes null once its object is destroyed, so holds() cannot compare against a
    // dangling pointer.
    m_written = data;
    // Each write is announced exactly once, here.
    notifyChange();
}

bool ClipboardPasteboard::holds(const Item &item)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // While we own the clipboard, the answer depends only on pointer identity with the data
    // written last; the item's contents are not compared.
    if (clipboard->ownsClipboard())
        return m_written && clipboard->mimeData() == m_written.data();
    // Another owner: a clipboard manager that took over our data still holds it. Managers often
    // keep only the text, so the text decides when there is one.
    const QMimeData *data = readableData();
    if (!data || item.isEmpty())
        return false;
    const QString text = QStringLiteral("text/plain");
    // E.g. an item with text/plain "a" and text/html matches a manager that kept only the text
    // "a".
    if (item.contains(text))
        return data->data(text) == item.value(text);
    // Without text, every type must match byte for byte. A type the owner lacks reads as empty, so
    // it matches only an empty value.
    for (auto it = item.cbegin(); it != item.cend(); ++it) {
        if (data->data(it.key()) != it.value())
            return false;
    }
    return true;
}

} // namespace quill
