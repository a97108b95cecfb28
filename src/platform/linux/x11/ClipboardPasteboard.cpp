#include "platform/linux/x11/ClipboardPasteboard.h"

#include "platform/linux/x11/X11Connection.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoroFuture>
#include <QDeadlineTimer>
#include <QFuture>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QPromise>
#include <QScopedValueRollback>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// The resource mask of the connection, to tell which client a window belongs to.
#include <X11/Xlibint.h>
#include <xcb/xproto.h>
#undef min
#undef max

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include <poll.h>

namespace quill {

// Qt answers a selection request without telling who asked: the request is seen on its way in.
class SelectionRequestFilter final : public QAbstractNativeEventFilter
{
public:
    explicit SelectionRequestFilter(std::function<void(unsigned long)> onRequest)
        : m_onRequest(std::move(onRequest))
    {
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST)
            m_onRequest(static_cast<const xcb_selection_request_event_t *>(message)->requestor);
        return false;
    }

private:
    std::function<void(unsigned long)> m_onRequest;
};

namespace {
// Targets that are no data: the selection protocol's own, which Qt lists as if they were data,
// requests with side effects on the owner (DELETE deletes the selected text, the INSERT_ ones
// change it), what ICCCM answers about the owner, and X resources that mean nothing once the
// owner is gone.
bool isProtocolTarget(const QString &type)
{
    static const QStringList protocol {
        QStringLiteral("TARGETS"),
        QStringLiteral("MULTIPLE"),
        QStringLiteral("TIMESTAMP"),
        QStringLiteral("SAVE_TARGETS"),
        QStringLiteral("DELETE"),
        QStringLiteral("INSERT_SELECTION"),
        QStringLiteral("INSERT_PROPERTY"),
        QStringLiteral("LENGTH"),
        QStringLiteral("LIST_LENGTH"),
        QStringLiteral("HOST_NAME"),
        QStringLiteral("USER"),
        QStringLiteral("CLIENT_WINDOW"),
        QStringLiteral("PROCESS"),
        QStringLiteral("TASK"),
        QStringLiteral("CLASS"),
        QStringLiteral("NAME"),
        QStringLiteral("OWNER_OS"),
        QStringLiteral("FILE_NAME"),
        QStringLiteral("CHARACTER_POSITION"),
        QStringLiteral("LINE_NUMBER"),
        QStringLiteral("COLUMN_NUMBER"),
        QStringLiteral("SPAN"),
        QStringLiteral("ODIF"),
        QStringLiteral("PIXMAP"),
        QStringLiteral("BITMAP"),
        QStringLiteral("DRAWABLE"),
        QStringLiteral("COLORMAP"),
        QStringLiteral("FOREGROUND"),
        QStringLiteral("BACKGROUND"),
        QStringLiteral("WINDOW"),
        QStringLiteral("ATOM"),
        QStringLiteral("ATOM_PAIR"),
        QStringLiteral("INTEGER"),
        QStringLiteral("IP_ADDRESS"),
        QStringLiteral("DECNET_ADDRESS"),
        QStringLiteral("_QT_SELECTION"),
    };
    return protocol.contains(type);
}

// The owner's names for plain text: one text, many encodings.
bool isPlainTextTarget(const QString &type)
{
    static const QStringList names {QStringLiteral("UTF8_STRING"), QStringLiteral("STRING"), QStringLiteral("TEXT"),
                                    QStringLiteral("COMPOUND_TEXT"), QStringLiteral("text/plain")};
    return names.contains(type) || type.startsWith(QLatin1String("text/plain;charset="), Qt::CaseInsensitive);
}

// What a backup needs of the targets an owner offers: its data types, each once. The text's
// encodings are one type, and of the image formats an owner converts its image to on request
// (a toolkit offers every format it can encode) only PNG, else the first: the others would each
// be encoded anew, only to be thrown away.
QStringList dataTypesOf(const QStringList &targets)
{
    QStringList types;
    QStringList images;
    for (const QString &target : targets) {
        if (isPlainTextTarget(target)) {
            if (!types.contains(QStringLiteral("text/plain")))
                types.append(QStringLiteral("text/plain"));
        } else if (isProtocolTarget(target) || types.contains(target)) {
            continue;
        } else if (target.startsWith(QLatin1String("image/"))) {
            images.append(target);
        } else {
            types.append(target);
        }
    }
    if (!images.isEmpty())
        types.append(images.contains(QStringLiteral("image/png")) ? QStringLiteral("image/png") : images.first());
    return types;
}

// Our writes as served to readers: a reader's request for a text type is the fetch of a paste.
class ServedMimeData final : public QMimeData
{
public:
    explicit ServedMimeData(std::function<void()> onTextRequest)
        : m_onTextRequest(std::move(onTextRequest))
    {
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (m_onTextRequest && mimeType.startsWith(QLatin1String("text/")))
            m_onTextRequest();
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::function<void()> m_onTextRequest;
};

// Waits for the next event of this type for the window; false at the deadline, or soon after
// `stopped` is set.
bool waitForEvent(Display *display, Window window, int type, XEvent *event, const QDeadlineTimer &deadline,
                  const std::function<bool(const XEvent &)> &wanted, const std::atomic<bool> *stopped)
{
    // How long a wait goes on unseen once it is to stop.
    constexpr qint64 stopSlice = 50;
    for (;;) {
        while (XCheckTypedWindowEvent(display, window, type, event)) {
            if (wanted(*event))
                return true;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || (stopped && *stopped))
            return false;
        pollfd fd {ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, int(stopped ? std::min(left, stopSlice) : left));
        // Reads the socket into Xlib's queue without blocking.
        XEventsQueued(display, QueuedAfterReading);
    }
}

// A property of our window, read whole and deleted; absent when it isn't there.
std::optional<QByteArray> takeProperty(Display *display, Window window, Atom property, Atom *type, int *format)
{
    QByteArray bytes;
    unsigned long serverBytes = 0;
    for (;;) {
        Atom actualType = 0;
        int actualFormat = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, window, property, long(serverBytes / 4), 1L << 20, False, AnyPropertyType,
                               &actualType, &actualFormat, &items, &after, &data)
            != Success)
            return std::nullopt;
        if (actualType == None) {
            if (data)
                XFree(data);
            return std::nullopt;
        }
        // Xlib hands 32-bit items over as longs.
        const size_t unit = actualFormat == 32 ? sizeof(long) : size_t(actualFormat / 8);
        bytes.append(reinterpret_cast<const char *>(data), qsizetype(items * unit));
        XFree(data);
        *type = actualType;
        *format = actualFormat;
        serverBytes += items * unsigned(actualFormat / 8);
        if (after == 0 || items == 0)
            break;
    }
    XDeleteProperty(display, window, property);
    return bytes;
}
} // namespace

// Another program's clipboard, read on one X connection: ours on the main thread, the backup
// thread's own there (an Xlib connection serves one thread). Each request blocks until its
// answer or its deadline; `stopped`, when given, ends the waits early.
class ClipboardOwnerReader
{
public:
    ClipboardOwnerReader(Display *display, std::chrono::milliseconds ownerDeadline,
                         const std::atomic<bool> *stopped = nullptr)
        : m_display(display)
        , m_ownerDeadline(ownerDeadline)
        , m_stopped(stopped)
    {
    }
    ~ClipboardOwnerReader()
    {
        if (m_probeWindow)
            XDestroyWindow(m_display, m_probeWindow);
    }
    ClipboardOwnerReader(const ClipboardOwnerReader &) = delete;
    ClipboardOwnerReader &operator=(const ClipboardOwnerReader &) = delete;

    // The owner's data types (see dataTypesOf); empty when it doesn't answer by its deadline.
    QStringList types();
    QByteArray data(const QString &type, std::chrono::milliseconds within);

private:
    Atom atom(const char *name) const { return XInternAtom(m_display, name, False); }
    // The owner's targets; absent when it doesn't answer by the deadline.
    std::optional<QList<unsigned long>> ownerTargets(const QDeadlineTimer &deadline);
    // One target of the clipboard converted into our probe window's property, INCR transfers
    // included; absent when it doesn't all come by the deadline or the owner refuses.
    std::optional<QByteArray> convert(unsigned long target, const QDeadlineTimer &deadline,
                                      unsigned long *type = nullptr);

    Display *m_display;
    std::chrono::milliseconds m_ownerDeadline;
    const std::atomic<bool> *m_stopped;
    Window m_probeWindow = 0;
};

std::optional<QByteArray> ClipboardOwnerReader::convert(unsigned long target, const QDeadlineTimer &deadline,
                                                        unsigned long *type)
{
    Display *display = m_display;
    const Atom clipboard = atom("CLIPBOARD");
    if (m_probeWindow == 0) {
        m_probeWindow = XCreateWindow(display, DefaultRootWindow(m_display), -1, -1, 1, 1, 0, 0, InputOnly,
                                      CopyFromParent, 0, nullptr);
        XSelectInput(display, m_probeWindow, PropertyChangeMask);
    }
    const Window window = m_probeWindow;
    const Atom property = atom("_QUILL_SELECTION");
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);

    XEvent event;
    // Older answers to requests that timed out are skipped: only one with our request's target.
    if (!waitForEvent(
            display, window, SelectionNotify, &event, deadline,
            [target](const XEvent &e) { return e.xselection.target == target; }, m_stopped))
        return std::nullopt;
    if (event.xselection.property == None)
        return std::nullopt;
    Atom actualType = 0;
    int format = 0;
    std::optional<QByteArray> bytes = takeProperty(display, window, property, &actualType, &format);
    XFlush(display);
    if (!bytes)
        return std::nullopt;
    if (type)
        *type = actualType;
    if (actualType != atom("INCR"))
        return bytes;

    // Large data comes in pieces, each put into the property once we deleted the one before; an
    // empty piece ends it. Every notice of a new value reads what the property holds then: a
    // stale one (the INCR value's own) finds the next piece or nothing, and the order holds.
    QByteArray whole;
    // A transfer that keeps coming goes on past the deadline; one that stalls ends at the later
    // of the deadline and the owner's usual time for a piece.
    QDeadlineTimer pieceDeadline = deadline;
    for (;;) {
        if (!waitForEvent(
                display, window, PropertyNotify, &event, pieceDeadline,
                [property](const XEvent &e) {
                    return e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
                },
                m_stopped))
            return std::nullopt;
        const std::optional<QByteArray> piece = takeProperty(display, window, property, &actualType, &format);
        XFlush(display);
        if (!piece)
            continue;
        if (piece->isEmpty())
            break;
        whole += *piece;
        pieceDeadline = QDeadlineTimer(std::max(std::chrono::milliseconds(deadline.remainingTime()), m_ownerDeadline),
                                       Qt::PreciseTimer);
    }
    if (type)
        *type = actualType;
    return whole;
}

std::optional<QList<unsigned long>> ClipboardOwnerReader::ownerTargets(const QDeadlineTimer &deadline)
{
    Display *display = m_display;
    if (XGetSelectionOwner(display, atom("CLIPBOARD")) == None)
        return std::nullopt;
    const std::optional<QByteArray> answer = convert(atom("TARGETS"), deadline);
    if (!answer)
        return std::nullopt;
    QList<unsigned long> targets;
    const auto *atoms = reinterpret_cast<const unsigned long *>(answer->constData());
    for (qsizetype i = 0; i < answer->size() / qsizetype(sizeof(unsigned long)); ++i)
        targets.append(atoms[i]);
    return targets;
}

QByteArray ClipboardOwnerReader::data(const QString &type, std::chrono::milliseconds within)
{
    // A text is at hand at once; an image can take its owner a while to encode: the caller's time.
    const bool text = type.startsWith(QLatin1String("text/")) || isPlainTextTarget(type);
    const QDeadlineTimer deadline(text ? std::min(within, m_ownerDeadline) : within, Qt::PreciseTimer);
    const std::optional<QList<unsigned long>> targets = ownerTargets(deadline);
    if (!targets)
        return {};
    // Plain text goes by several names; the first one offered is asked for.
    QList<QByteArray> names {type.toLatin1()};
    if (isPlainTextTarget(type))
        names = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"};
    for (const QByteArray &name : names) {
        const Atom target = atom(name.constData());
        if (!targets->contains(target))
            continue;
        const std::optional<QByteArray> bytes = convert(target, deadline);
        if (!bytes)
            return {};
        // Latin-1 by definition; ours is UTF-8.
        return name == "STRING" ? QString::fromLatin1(*bytes).toUtf8() : *bytes;
    }
    return {};
}

QStringList ClipboardOwnerReader::types()
{
    // The owner's own targets, not Qt's conversions of them.
    const std::optional<QList<unsigned long>> targets = ownerTargets(QDeadlineTimer(m_ownerDeadline, Qt::PreciseTimer));
    if (!targets || targets->isEmpty())
        return {};
    QList<Atom> atoms(targets->cbegin(), targets->cend());
    QList<char *> names(atoms.size(), nullptr);
    QStringList offered;
    if (XGetAtomNames(m_display, atoms.data(), int(atoms.size()), names.data())) {
        for (char *name : names) {
            if (!name)
                continue;
            offered.append(QString::fromLatin1(name));
            XFree(name);
        }
    }
    return dataTypesOf(offered);
}

// The backup's reads of another program's clipboard, on a thread and an X connection of their
// own: a slow owner holds up that thread only. The reads run in turn, and each answers once.
class ClipboardBackupThread
{
public:
    ClipboardBackupThread(const QByteArray &displayName, std::chrono::milliseconds ownerDeadline)
        : m_thread(std::make_unique<QThread>())
        , m_worker(new QObject)
        , m_display(XOpenDisplay(displayName.constData()))
    {
        // Opened here, used only on the thread from now on.
        if (m_display)
            m_reader = std::make_unique<ClipboardOwnerReader>(m_display, ownerDeadline, &m_stopping);
        m_thread->setObjectName(QStringLiteral("quill-clipboard"));
        m_worker->moveToThread(m_thread.get());
        m_thread->start();
    }
    ~ClipboardBackupThread()
    {
        m_stopping = true;
        // Quitting from inside keeps the reads queued before it: each still answers, at once.
        QMetaObject::invokeMethod(m_worker, [worker = m_worker, display = m_display, reader = m_reader.release()] {
            delete reader;
            if (display)
                XCloseDisplay(display);
            delete worker;
            QThread::currentThread()->quit();
        });
        // A thread stuck in a dead X server can't be joined; leave it rather than hang.
        if (!m_thread->wait(5000))
            (void)m_thread.release();
    }
    ClipboardBackupThread(const ClipboardBackupThread &) = delete;
    ClipboardBackupThread &operator=(const ClipboardBackupThread &) = delete;

    bool isConnected() const { return m_display != nullptr; }

    // What `read` gives on the thread's connection (a connected one); a default T once stopping.
    template<typename T> QFuture<T> run(std::function<T(ClipboardOwnerReader &)> read)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> answer = promise->future();
        promise->start();
        QMetaObject::invokeMethod(m_worker, [this, promise, read = std::move(read)] {
            promise->addResult(m_stopping ? T() : read(*m_reader));
            promise->finish();
        });
        return answer;
    }

private:
    std::unique_ptr<QThread> m_thread;
    QObject *m_worker;
    std::atomic<bool> m_stopping {false};
    // The thread's own.
    Display *m_display;
    std::unique_ptr<ClipboardOwnerReader> m_reader;
};

ClipboardPasteboard::ClipboardPasteboard(X11Connection *connection, std::chrono::milliseconds ownerDeadline,
                                         QObject *parent)
    : Pasteboard(parent)
    , m_connection(connection && connection->isValid() ? connection : nullptr)
    , m_ownerDeadline(ownerDeadline)
{
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard)
            return;
        // Letting go of the clipboard earns us the server's notice that we lost it, later: with
        // the clipboard still without owner, that is our own clear, already counted.
        if (!m_writing && std::exchange(m_clearNoticePending, false) && hasNoOwner())
            return;
        ++m_changeCount;
        m_lastChangeIsOurs = m_writing && m_lastKind != WriteKind::userCopy;
        // Our own writes are told once they are complete (below).
        if (!m_writing)
            notifyChange();
    });
    if (m_connection) {
        m_requestFilter
            = std::make_unique<SelectionRequestFilter>([this](unsigned long requestor) { noteRequest(requestor); });
        QCoreApplication::instance()->installNativeEventFilter(m_requestFilter.get());
        m_ownerReader = std::make_unique<ClipboardOwnerReader>(m_connection->display(), m_ownerDeadline);
    }
}

ClipboardPasteboard::~ClipboardPasteboard()
{
    if (m_requestFilter && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_requestFilter.get());
}

bool ClipboardPasteboard::readsOwnData() const
{
    return !m_connection || QGuiApplication::clipboard()->ownsClipboard();
}

ClipboardBackupThread *ClipboardPasteboard::backupThread()
{
    if (!m_backupThread)
        m_backupThread = std::make_unique<ClipboardBackupThread>(QByteArray(DisplayString(m_connection->display())),
                                                                 m_ownerDeadline);
    // Without a connection of its own the reads stay on ours: slow, but the clipboard is kept.
    return m_backupThread->isConnected() ? m_backupThread.get() : nullptr;
}

bool ClipboardPasteboard::hasNoOwner()
{
    if (!m_connection)
        return !QGuiApplication::clipboard()->ownsClipboard();
    return XGetSelectionOwner(m_connection->display(), m_connection->atom("CLIPBOARD")) == None;
}

QStringList ClipboardPasteboard::types()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard->ownsClipboard() || !m_connection) {
        QStringList result;
        if (const QMimeData *data = clipboard->mimeData()) {
            for (const QString &type : data->formats()) {
                if (!isProtocolTarget(type) && !result.contains(type))
                    result.append(type);
            }
        }
        return result;
    }
    return m_ownerReader->types();
}

QByteArray ClipboardPasteboard::data(const QString &type) { return data(type, m_ownerDeadline); }

QByteArray ClipboardPasteboard::data(const QString &type, std::chrono::milliseconds within)
{
    if (isProtocolTarget(type))
        return {};
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard->ownsClipboard() || !m_connection) {
        const QMimeData *data = clipboard->mimeData();
        if (!data)
            return {};
        const QScopedValueRollback reading(m_readingOwn, true);
        // Any name of plain text reads it, as it does from another owner.
        if (isPlainTextTarget(type) && !data->hasFormat(type))
            return data->data(QStringLiteral("text/plain"));
        return data->data(type);
    }
    return m_ownerReader->data(type, within);
}

QCoro::Task<QStringList> ClipboardPasteboard::readTypes()
{
    // Our own clipboard is in memory.
    ClipboardBackupThread *thread = readsOwnData() ? nullptr : backupThread();
    if (!thread)
        co_return types();
    QFuture<QStringList> reading
        = thread->run<QStringList>([](ClipboardOwnerReader &reader) { return reader.types(); });
    const QStringList offered = co_await reading;
    co_return offered;
}

QCoro::Task<QByteArray> ClipboardPasteboard::readData(QString type, std::chrono::milliseconds within)
{
    ClipboardBackupThread *thread = isProtocolTarget(type) || readsOwnData() ? nullptr : backupThread();
    if (!thread)
        co_return data(type, within);
    QFuture<QByteArray> reading
        = thread->run<QByteArray>([type, within](ClipboardOwnerReader &reader) { return reader.data(type, within); });
    const QByteArray bytes = co_await reading;
    co_return bytes;
}

void ClipboardPasteboard::noteRequest(unsigned long requestor)
{
    m_requestor = requestor;
    const quint64 request = ++m_request;
    // Qt reads our data while it handles the request, before this runs: a read after it is no
    // reader's request.
    QMetaObject::invokeMethod(
        this,
        [this, request] {
            if (m_request == request)
                m_requestor = 0;
        },
        Qt::QueuedConnection);
}

quint64 ClipboardPasteboard::clientOf(unsigned long window) const
{
    if (!m_connection || window == 0)
        return 0;
    // Every resource of a client has its id within the client's base and the server's mask.
    return window & ~m_connection->display()->resource_mask;
}

std::optional<Pasteboard::Reader> ClipboardPasteboard::readerOf(const RunningApplication &application)
{
    if (!m_connection)
        return std::nullopt;
    if (application.window != 0)
        return Reader {clientOf(application.window), false};
    // A native Wayland window reads the X clipboard through its compositor, the window manager
    // of XWayland.
    Display *display = m_connection->display();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, m_connection->rootWindow(), m_connection->atom("_NET_SUPPORTING_WM_CHECK"), 0, 1,
                           False, XA_WINDOW, &type, &format, &items, &after, &data)
            != Success
        || !data)
        return std::nullopt;
    const unsigned long check = items == 1 && format == 32 ? *reinterpret_cast<unsigned long *>(data) : 0;
    XFree(data);
    if (check == 0)
        return std::nullopt;
    return Reader {clientOf(check), true};
}

void ClipboardPasteboard::noteFetch(quint64 write)
{
    if (m_readingOwn || write != m_writeSerial)
        return;
    // One request, one fetch, however often Qt reads our data for it.
    if (m_requestor != 0) {
        if (m_countedRequest == m_request)
            return;
        m_countedRequest = m_request;
    }
    ++m_ownWriteFetches;
    m_ownWriteReaders.append(clientOf(m_requestor));
    // Later: the reader is still being served, and a listener may write the next text at once.
    QMetaObject::invokeMethod(this, &Pasteboard::ownWriteFetched, Qt::QueuedConnection);
}

bool ClipboardPasteboard::reportsEveryChange()
{
    // Qt tells of another program's copy only through XFixes' selection events.
    int opcode = 0;
    int event = 0;
    int error = 0;
    return m_connection && XQueryExtension(m_connection->display(), "XFIXES", &opcode, &event, &error);
}

void ClipboardPasteboard::offerAsPrimarySelection(const Item &item)
{
    const quint64 serial = m_writeSerial;
    const QPointer<ClipboardPasteboard> self(this);
    auto *data = new ServedMimeData([self, serial] {
        if (self)
            self->noteFetch(serial);
    });
    for (auto it = item.cbegin(); it != item.cend(); ++it)
        data->setData(it.key(), it.value());
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Selection);
    m_selectionWritten = data;
}

void ClipboardPasteboard::withdrawPrimarySelection()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Only our own offer: a selection the user made since is theirs.
    if (m_selectionWritten && clipboard->ownsSelection()
        && clipboard->mimeData(QClipboard::Selection) == m_selectionWritten.data())
        clipboard->clear(QClipboard::Selection);
    m_selectionWritten.clear();
}

void ClipboardPasteboard::write(const Item &item, WriteKind kind)
{
    withdrawPrimarySelection();
    const quint64 serial = ++m_writeSerial;
    m_ownWriteFetches = 0;
    m_ownWriteReaders.clear();
    // The clipboard may keep the data longer than we live.
    const QPointer<ClipboardPasteboard> self(this);
    QMimeData *data = kind == WriteKind::own ? new ServedMimeData([self, serial] {
        if (self)
            self->noteFetch(serial);
    })
                                             : new QMimeData;
    for (auto it = item.cbegin(); it != item.cend(); ++it)
        data->setData(it.key(), it.value());
    m_writing = true;
    m_lastKind = kind;
    m_clearNoticePending = item.isEmpty() && QGuiApplication::clipboard()->ownsClipboard();
    if (item.isEmpty()) {
        delete data;
        data = nullptr;
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    } else {
        // Returns once we own the selection; receivers fetch the data when they paste.
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    }
    m_writing = false;
    m_lastChangeIsOurs = kind != WriteKind::userCopy;
    m_written = data;
    notifyChange();
}

bool ClipboardPasteboard::holds(const Item &item)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard->ownsClipboard())
        return m_written && clipboard->mimeData() == m_written.data();
    // Another owner: a clipboard manager that took over our data still holds it. Managers often
    // keep only the text, so the text decides when there is one.
    if (item.isEmpty())
        return false;
    const QString text = QStringLiteral("text/plain");
    if (item.contains(text))
        return data(text) == item.value(text);
    for (auto it = item.cbegin(); it != item.cend(); ++it) {
        if (data(it.key()) != it.value())
            return false;
    }
    return true;
}

} // namespace quill
