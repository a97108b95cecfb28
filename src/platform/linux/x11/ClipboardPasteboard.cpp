#include "platform/linux/x11/ClipboardPasteboard.h"

#include "platform/linux/x11/X11Connection.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoroFuture>
#include <QDeadlineTimer>
#include <QFile>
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
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xproto.h>
#undef min
#undef max

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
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

// A property of our window, read whole and deleted; absent when it isn't there. Larger than
// `maxBytes`: left unread, and *tooLarge set.
std::optional<QByteArray> takeProperty(Display *display, Window window, Atom property, Atom *type, int *format,
                                       qsizetype maxBytes = std::numeric_limits<qsizetype>::max(),
                                       bool *tooLarge = nullptr)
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
        // The whole size is known from the first answer: the bound goes before the bytes.
        if (serverBytes == 0 && items * unsigned(actualFormat / 8) + after > quint64(maxBytes)) {
            XFree(data);
            XDeleteProperty(display, window, property);
            if (tooLarge)
                *tooLarge = true;
            return std::nullopt;
        }
        // Xlib hands 32-bit items over as longs.
        const size_t unit = actualFormat == 32 ? sizeof(long) : size_t(actualFormat / 8);
        if (bytes.isNull())
            bytes = QByteArray(""); // an answer, even of no bytes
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

// The program behind an X client, through the X-Resource extension: its process id, 0 where the
// server doesn't tell (a client of another host, or no extension).
qint64 processOfClient(Display *display, unsigned long resource)
{
    int event = 0;
    int error = 0;
    if (resource == 0 || !XResQueryExtension(display, &event, &error))
        return 0;
    XResClientIdSpec query {resource, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue *values = nullptr;
    if (XResQueryClientIds(display, 1, &query, &count, &values) != Success)
        return 0;
    qint64 pid = 0;
    for (long i = 0; i < count && pid <= 0; ++i)
        pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(count, values);
    return std::max<qint64>(pid, 0);
}

// A name for the clipboard's owner, for the user: its program's, else its window's number.
QString describeOwner(Display *display, Window owner)
{
    if (owner == None)
        return {};
    if (const qint64 pid = processOfClient(display, owner)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly)) {
            const QString name = QString::fromUtf8(comm.readAll()).trimmed();
            if (!name.isEmpty())
                return name;
        }
    }
    return QStringLiteral("window 0x") + QString::number(owner, 16);
}
} // namespace

// Another program's clipboard, read on one X connection: ours on the main thread, the backup
// thread's own there (an Xlib connection serves one thread). Each request blocks until its
// answer or its deadline; `stopped`, when given, ends the waits early.
class ClipboardOwnerReader
{
public:
    using ReadEnd = Pasteboard::ReadEnd;

    ClipboardOwnerReader(Display *display, std::chrono::milliseconds ownerDeadline,
                         std::shared_ptr<const std::atomic<bool>> stopped = nullptr)
        : m_display(display)
        , m_ownerDeadline(ownerDeadline)
        , m_stopped(std::move(stopped))
    {
    }
    ~ClipboardOwnerReader() { dropProbeWindow(); }
    ClipboardOwnerReader(const ClipboardOwnerReader &) = delete;
    ClipboardOwnerReader &operator=(const ClipboardOwnerReader &) = delete;

    // The owner's data types (see dataTypesOf); empty when it doesn't answer by its deadline.
    QStringList types() { return readTypes(m_ownerDeadline).types; }
    QByteArray data(const QString &type, std::chrono::milliseconds within)
    {
        // A text is at hand at once: the owner's usual deadline, within the caller's.
        const bool text = type.startsWith(QLatin1String("text/")) || isPlainTextTarget(type);
        return readData(type, text ? std::min(within, m_ownerDeadline) : within).data;
    }
    // The same, saying how they ended: an owner that didn't answer is not an empty clipboard.
    Pasteboard::TypesRead readTypes(std::chrono::milliseconds within);
    Pasteboard::DataRead readData(const QString &type, std::chrono::milliseconds within,
                                  qsizetype maxBytes = std::numeric_limits<qsizetype>::max());
    // The same, of the selection given.
    Pasteboard::TypesRead readTypes(std::chrono::milliseconds within, Pasteboard::Selection selection)
    {
        const QScopedValueRollback which(m_selection, nameOf(selection));
        return readTypes(within);
    }
    Pasteboard::DataRead readData(const QString &type, std::chrono::milliseconds within, qsizetype maxBytes,
                                  Pasteboard::Selection selection)
    {
        const QScopedValueRollback which(m_selection, nameOf(selection));
        return readData(type, within, maxBytes);
    }
    static const char *nameOf(Pasteboard::Selection selection)
    {
        return selection == Pasteboard::Selection::primary ? "PRIMARY" : "CLIPBOARD";
    }

private:
    struct Conversion
    {
        QByteArray bytes;
        ReadEnd end = ReadEnd::noAnswer;
    };
    Atom atom(const char *name) const { return XInternAtom(m_display, name, False); }
    bool stopped() const { return m_stopped && *m_stopped; }
    // The owner's targets, or how their read ended.
    Conversion ownerTargets(const QDeadlineTimer &deadline, QList<unsigned long> *targets);
    // One target of the clipboard converted into our probe window's property, INCR transfers
    // included, at most maxBytes (the size an INCR transfer announces counts before its pieces).
    Conversion convert(unsigned long target, const QDeadlineTimer &deadline, qsizetype maxBytes);
    // A request's window, gone with its request: an owner's late answers and pieces land nowhere.
    void dropProbeWindow()
    {
        if (!m_probeWindow)
            return;
        XDestroyWindow(m_display, m_probeWindow);
        m_droppedWindows.append(std::exchange(m_probeWindow, 0));
        if (m_droppedWindows.size() > 32)
            m_droppedWindows.removeFirst();
    }
    // Answers queued for the windows of earlier requests: nobody waits for them any more. (The
    // connection may be shared: other windows' events stay.)
    void discardStaleAnswers()
    {
        XEvent stale;
        const auto dropped = [](Display *, XEvent *event, XPointer windows) {
            return Bool(reinterpret_cast<const QList<Window> *>(windows)->contains(event->xany.window));
        };
        while (XCheckIfEvent(m_display, &stale, dropped, reinterpret_cast<XPointer>(&m_droppedWindows))) { }
    }

    Display *m_display;
    std::chrono::milliseconds m_ownerDeadline;
    std::shared_ptr<const std::atomic<bool>> m_stopped;
    Window m_probeWindow = 0;
    // The selection read: the clipboard unless told otherwise.
    const char *m_selection = "CLIPBOARD";
    QList<Window> m_droppedWindows;
    quint64 m_requests = 0;
};

ClipboardOwnerReader::Conversion ClipboardOwnerReader::convert(unsigned long target, const QDeadlineTimer &deadline,
                                                               qsizetype maxBytes)
{
    Display *display = m_display;
    const Atom clipboard = atom(m_selection);
    // A window and a property name of this request's own: an owner's late answer to an earlier
    // request (given up at its deadline) goes to a window that is gone, never into this one.
    dropProbeWindow();
    discardStaleAnswers();
    m_probeWindow = XCreateWindow(display, DefaultRootWindow(m_display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  0, nullptr);
    XSelectInput(display, m_probeWindow, PropertyChangeMask);
    const Window window = m_probeWindow;
    // A few names in turn: each request's differs from the ones before it, and the server's atoms
    // (never freed) don't grow with every read.
    const QByteArray propertyName = "_QUILL_SELECTION_" + QByteArray::number(m_requests++ % 16);
    const Atom property = atom(propertyName.constData());
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);

    const auto endOfWait = [this] { return stopped() ? ReadEnd::stopped : ReadEnd::noAnswer; };
    XEvent event;
    if (!waitForEvent(
            display, window, SelectionNotify, &event, deadline,
            [target, property](const XEvent &e) {
                return e.xselection.target == target
                    && (e.xselection.property == property || e.xselection.property == None);
            },
            m_stopped.get())) {
        dropProbeWindow();
        return {{}, endOfWait()};
    }
    if (event.xselection.property == None) {
        dropProbeWindow();
        return {{}, ReadEnd::refused};
    }
    Atom actualType = 0;
    int format = 0;
    bool tooLarge = false;
    std::optional<QByteArray> bytes
        = takeProperty(display, window, property, &actualType, &format, std::max(maxBytes, qsizetype(16)), &tooLarge);
    XFlush(display);
    if (tooLarge || !bytes || actualType != atom("INCR"))
        dropProbeWindow();
    if (tooLarge)
        return {{}, ReadEnd::tooLarge};
    if (!bytes)
        return {{}, ReadEnd::refused};
    if (actualType != atom("INCR"))
        return {*bytes, ReadEnd::answered};

    // Large data comes in pieces, each put into the property once we deleted the one before; an
    // empty piece ends it. The INCR value announces the size (at least): over the bound, nothing
    // is read.
    const quint64 announced
        = bytes->size() >= qsizetype(sizeof(long)) ? *reinterpret_cast<const ulong *>(bytes->constData()) : 0;
    if (announced > quint64(maxBytes)) {
        dropProbeWindow();
        return {{}, ReadEnd::tooLarge};
    }
    // Every notice of a new value reads what the property holds then: a stale one (the INCR
    // value's own) finds the next piece or nothing, and the order holds.
    QByteArray whole;
    whole.reserve(qsizetype(announced));
    // The whole transfer ends at the caller's deadline, however steadily the pieces come: an owner
    // sending megabytes slowly would otherwise hold the text back for as long as it likes.
    for (;;) {
        if (!waitForEvent(
                display, window, PropertyNotify, &event, deadline,
                [property](const XEvent &e) {
                    return e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
                },
                m_stopped.get())) {
            dropProbeWindow();
            return {{}, endOfWait()};
        }
        tooLarge = false;
        const std::optional<QByteArray> piece
            = takeProperty(display, window, property, &actualType, &format, maxBytes - whole.size(), &tooLarge);
        XFlush(display);
        if (tooLarge) {
            // More than announced, and more than the bound.
            dropProbeWindow();
            return {{}, ReadEnd::tooLarge};
        }
        if (!piece)
            continue;
        if (piece->isEmpty())
            break;
        // Grown in steps up to the bound, never past it: a doubling would take more memory than
        // the bound allows for.
        if (whole.size() + piece->size() > whole.capacity())
            whole.reserve(
                std::min(std::max(whole.capacity() + whole.capacity() / 2, whole.size() + piece->size()), maxBytes));
        whole += *piece;
    }
    dropProbeWindow();
    if (whole.isNull())
        whole = QByteArray("");
    return {whole, ReadEnd::answered};
}

ClipboardOwnerReader::Conversion ClipboardOwnerReader::ownerTargets(const QDeadlineTimer &deadline,
                                                                    QList<unsigned long> *targets)
{
    if (XGetSelectionOwner(m_display, atom(m_selection)) == None)
        return {{}, ReadEnd::noOwner};
    Conversion answer = convert(atom("TARGETS"), deadline, qsizetype(1) << 20);
    if (answer.end == ReadEnd::refused && XGetSelectionOwner(m_display, atom(m_selection)) == None)
        answer.end = ReadEnd::noOwner;
    if (answer.end != ReadEnd::answered)
        return answer;
    const auto *atoms = reinterpret_cast<const unsigned long *>(answer.bytes.constData());
    for (qsizetype i = 0; i < answer.bytes.size() / qsizetype(sizeof(unsigned long)); ++i)
        targets->append(atoms[i]);
    return answer;
}

Pasteboard::DataRead ClipboardOwnerReader::readData(const QString &type, std::chrono::milliseconds within,
                                                    qsizetype maxBytes)
{
    const QDeadlineTimer deadline(within, Qt::PreciseTimer);
    QList<unsigned long> targets;
    const Conversion listed = ownerTargets(deadline, &targets);
    if (listed.end != ReadEnd::answered)
        return {{}, listed.end};
    // Plain text goes by several names; the first one offered is asked for.
    QList<QByteArray> names {type.toLatin1()};
    if (isPlainTextTarget(type))
        names = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"};
    for (const QByteArray &name : names) {
        const Atom target = atom(name.constData());
        if (!targets.contains(target))
            continue;
        const Conversion converted = convert(target, deadline, maxBytes);
        if (converted.end != ReadEnd::answered)
            return {{}, converted.end};
        // Latin-1 by definition; ours is UTF-8.
        if (name == "STRING" && !converted.bytes.isEmpty())
            return {QString::fromLatin1(converted.bytes).toUtf8(), ReadEnd::answered};
        return {converted.bytes, ReadEnd::answered};
    }
    // No longer offered: the owner changed its offer, nothing of this type is to be had.
    return {{}, ReadEnd::refused};
}

Pasteboard::TypesRead ClipboardOwnerReader::readTypes(std::chrono::milliseconds within)
{
    const Window owner = XGetSelectionOwner(m_display, atom(m_selection));
    // The owner's own targets, not Qt's conversions of them.
    QList<unsigned long> targets;
    const Conversion listed = ownerTargets(QDeadlineTimer(within, Qt::PreciseTimer), &targets);
    const QString ownerName = describeOwner(m_display, owner);
    if (listed.end != ReadEnd::answered)
        return {{}, listed.end, ownerName};
    QList<Atom> atoms(targets.cbegin(), targets.cend());
    QList<char *> names(atoms.size(), nullptr);
    QStringList offered;
    if (!atoms.isEmpty() && XGetAtomNames(m_display, atoms.data(), int(atoms.size()), names.data())) {
        for (char *name : names) {
            if (!name)
                continue;
            offered.append(QString::fromLatin1(name));
            XFree(name);
        }
    }
    return {dataTypesOf(offered), ReadEnd::answered, ownerName};
}

// The backup's reads of another program's clipboard, on a thread and an X connection of their
// own: a slow owner holds up that thread only. The reads run in turn, and each answers once.
// Everything the thread touches is its own (shared with the reads queued to it), so that a thread
// that can't be joined at the end (stuck in a dead X server) never reads freed memory.
class ClipboardBackupThread
{
public:
    ClipboardBackupThread(const QByteArray &displayName, std::chrono::milliseconds ownerDeadline)
        : m_thread(std::make_unique<QThread>())
        , m_state(std::make_shared<State>())
    {
        m_state->display = XOpenDisplay(displayName.constData());
        // Opened here, used only on the thread from now on.
        if (m_state->display)
            m_state->reader = std::make_unique<ClipboardOwnerReader>(
                m_state->display, ownerDeadline, std::shared_ptr<const std::atomic<bool>>(m_state, &m_state->stopping));
        m_state->worker = new QObject;
        m_thread->setObjectName(QStringLiteral("quill-clipboard"));
        m_state->worker->moveToThread(m_thread.get());
        m_thread->start();
    }
    ~ClipboardBackupThread()
    {
        m_state->stopping = true;
        // Quitting from inside keeps the reads queued before it: each still answers, at once.
        QMetaObject::invokeMethod(m_state->worker, [state = m_state] {
            state->reader.reset();
            if (state->display)
                XCloseDisplay(std::exchange(state->display, nullptr));
            delete std::exchange(state->worker, nullptr);
            QThread::currentThread()->quit();
        });
        // A thread stuck in a dead X server can't be joined; leave it (with what it holds) rather
        // than hang.
        if (!m_thread->wait(5000))
            (void)m_thread.release();
    }
    ClipboardBackupThread(const ClipboardBackupThread &) = delete;
    ClipboardBackupThread &operator=(const ClipboardBackupThread &) = delete;

    bool isConnected() const { return m_state->display != nullptr; }

    // What `read` gives on the thread's connection (a connected one); `whenStopped` once stopping.
    template<typename T> QFuture<T> run(std::function<T(ClipboardOwnerReader &)> read, T whenStopped)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> answer = promise->future();
        promise->start();
        QMetaObject::invokeMethod(
            m_state->worker, [state = m_state, promise, read = std::move(read), whenStopped = std::move(whenStopped)] {
                promise->addResult(state->stopping || !state->reader ? whenStopped : read(*state->reader));
                promise->finish();
            });
        return answer;
    }

private:
    struct State
    {
        std::atomic<bool> stopping {false};
        Display *display = nullptr;
        std::unique_ptr<ClipboardOwnerReader> reader;
        QObject *worker = nullptr;
    };
    std::unique_ptr<QThread> m_thread;
    std::shared_ptr<State> m_state;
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
        Display *display = m_connection->display();
        int eventBase = 0;
        int errorBase = 0;
        if (XFixesQueryExtension(display, &eventBase, &errorBase)) {
            m_xfixesEvent = eventBase + XFixesSelectionNotify;
            for (const char *name : {"CLIPBOARD", "PRIMARY"})
                XFixesSelectSelectionInput(display, m_connection->rootWindow(), m_connection->atom(name),
                                           XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                                               | XFixesSelectionClientCloseNotifyMask);
            XFlush(display);
            const Atom clipboardAtom = m_connection->atom("CLIPBOARD");
            // Every claim counts, whoever makes it (the same window claiming anew included).
            m_connection->addEventHandler([this, clipboardAtom](XEvent &event) {
                if (event.type != m_xfixesEvent)
                    return;
                const auto &notice = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
                ClaimSeen &seen = m_claims[notice.selection == clipboardAtom ? 0 : 1];
                ++seen.serial;
                seen.time = notice.selection_timestamp;
            });
        }
    }
}

ClipboardPasteboard::~ClipboardPasteboard()
{
    if (m_requestFilter && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_requestFilter.get());
}

bool ClipboardPasteboard::readsOwnData(Selection selection) const
{
    const bool primary = selection == Selection::primary;
    if (!m_connection)
        return !primary;
    // Qt's view lags behind another program's claim: the server is asked.
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!(primary ? clipboard->ownsSelection() : clipboard->ownsClipboard()))
        return false;
    return isQtWindow(
        XGetSelectionOwner(m_connection->display(), m_connection->atom(primary ? "PRIMARY" : "CLIPBOARD")));
}

bool ClipboardPasteboard::isQtWindow(unsigned long window) const
{
    if (window == None)
        return false;
    Display *qtDisplay = nullptr;
    if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        qtDisplay = x11->display();
    if (!qtDisplay)
        return QGuiApplication::clipboard()->ownsClipboard();
    // Qt's connection's resources share its base.
    return clientOf(window) == (qtDisplay->resource_base & ~qtDisplay->resource_mask);
}

Pasteboard::Claim ClipboardPasteboard::claim(Selection selection)
{
    if (!m_connection)
        return Pasteboard::claim(selection);
    const int which = selection == Selection::clipboard ? 0 : 1;
    const Window owner
        = XGetSelectionOwner(m_connection->display(), m_connection->atom(which == 0 ? "CLIPBOARD" : "PRIMARY"));
    // The server sends its notices of the claims before this answer: they are queued by now.
    m_connection->drain();
    const ClaimSeen &seen = m_claims[which];
    return {quint64(owner), seen.time, seen.serial, isQtWindow(owner)};
}

qint64 ClipboardPasteboard::ownerProcess(Selection selection)
{
    if (!m_connection)
        return 0;
    const Window owner = XGetSelectionOwner(
        m_connection->display(), m_connection->atom(selection == Selection::clipboard ? "CLIPBOARD" : "PRIMARY"));
    return processOf(owner);
}

bool ClipboardPasteboard::servesNow(Selection selection)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QPointer<QMimeData> &written = selection == Selection::clipboard ? m_written : m_selectionWritten;
    const QClipboard::Mode mode = selection == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection;
    if (!written || clipboard->mimeData(mode) != written.data())
        return false;
    return !m_connection || claim(selection).ours;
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
    if (readsOwnData()) {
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
    if (readsOwnData()) {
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

QCoro::Task<Pasteboard::TypesRead> ClipboardPasteboard::readTypes(std::chrono::milliseconds within, Selection selection)
{
    // Ours is in memory.
    if (readsOwnData(selection)) {
        if (selection == Selection::clipboard)
            co_return co_await Pasteboard::readTypes(within);
        QStringList offered;
        if (const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Selection)) {
            for (const QString &type : data->formats()) {
                if (!isProtocolTarget(type) && !offered.contains(type))
                    offered.append(type);
            }
        }
        co_return TypesRead {offered, offered.isEmpty() ? ReadEnd::noOwner : ReadEnd::answered, {}};
    }
    if (!m_connection)
        co_return TypesRead {{}, ReadEnd::noOwner, {}};
    ClipboardBackupThread *thread = backupThread();
    if (!thread)
        co_return m_ownerReader->readTypes(within, selection);
    QPointer<ClipboardPasteboard> self(this);
    QFuture<TypesRead> reading = thread->run<TypesRead>(
        [within, selection](ClipboardOwnerReader &reader) { return reader.readTypes(within, selection); },
        TypesRead {{}, ReadEnd::stopped, {}});
    TypesRead offered = co_await reading;
    if (!self)
        offered.end = ReadEnd::stopped;
    co_return offered;
}

QCoro::Task<Pasteboard::DataRead> ClipboardPasteboard::readData(QString type, std::chrono::milliseconds within,
                                                                qsizetype maxBytes, Selection selection)
{
    if (isProtocolTarget(type))
        co_return DataRead {{}, ReadEnd::refused};
    if (readsOwnData(selection)) {
        if (selection == Selection::clipboard)
            co_return co_await Pasteboard::readData(type, within, maxBytes);
        const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Selection);
        const QScopedValueRollback reading(m_readingOwn, true);
        QByteArray bytes = data ? data->data(type) : QByteArray();
        if (bytes.size() > maxBytes)
            co_return DataRead {{}, ReadEnd::tooLarge};
        co_return DataRead {bytes.isNull() ? QByteArray("") : bytes, ReadEnd::answered};
    }
    if (!m_connection)
        co_return DataRead {{}, ReadEnd::noOwner};
    ClipboardBackupThread *thread = backupThread();
    if (!thread)
        co_return m_ownerReader->readData(type, within, maxBytes, selection);
    QPointer<ClipboardPasteboard> self(this);
    QFuture<DataRead> reading = thread->run<DataRead>(
        [type, within, maxBytes, selection](ClipboardOwnerReader &reader) {
            return reader.readData(type, within, maxBytes, selection);
        },
        DataRead {{}, ReadEnd::stopped});
    DataRead bytes = co_await reading;
    if (!self)
        bytes = {{}, ReadEnd::stopped};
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

qint64 ClipboardPasteboard::processOf(unsigned long window) const
{
    if (!m_connection || window == 0)
        return 0;
    Display *display = m_connection->display();
    if (const qint64 pid = processOfClient(display, window))
        return pid;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    const unsigned long errors = m_connection->errorCount();
    const int status = XGetWindowProperty(display, window, m_connection->atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL,
                                          &type, &format, &items, &after, &data);
    // A requestor's window may be gone by now.
    XSync(display, False);
    qint64 pid = 0;
    if (status == Success && m_connection->errorCount() == errors && data && items == 1 && format == 32)
        pid = qint64(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

bool ClipboardPasteboard::ownsWith(const Item &item, Selection selection)
{
    // Ours by the server's word, serving this item. Another owner's data is never read here (on
    // the main thread, a slow owner would stall it): whoever else holds the clipboard, the chord
    // would paste what they serve.
    if (!servesNow(selection))
        return false;
    const QMimeData *written = selection == Selection::clipboard ? m_written.data() : m_selectionWritten.data();
    for (auto it = item.cbegin(); it != item.cend(); ++it) {
        if (written->data(it.key()) != it.value())
            return false;
    }
    return true;
}

std::optional<Pasteboard::Reader> ClipboardPasteboard::readerOf(const RunningApplication &application)
{
    if (!m_connection)
        return std::nullopt;
    if (application.window != 0) {
        // The process as the server knows it, as for the readers: a sandboxed program's own
        // _NET_WM_PID counts in its namespace.
        qint64 process = processOfClient(m_connection->display(), application.window);
        if (process == 0)
            process = application.processId.value_or(0) > 0 ? *application.processId : processOf(application.window);
        return Reader {clientOf(application.window), false, process};
    }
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
    return Reader {clientOf(check), true, processOf(check)};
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
    m_ownWriteReaderProcesses.append(processOf(m_requestor));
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

void ClipboardPasteboard::writePrimary(const Item &item, WriteKind kind)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (item.isEmpty()) {
        // Only our own offer: a selection the user made since is theirs.
        if (m_selectionWritten && clipboard->ownsSelection()
            && clipboard->mimeData(QClipboard::Selection) == m_selectionWritten.data())
            clipboard->clear(QClipboard::Selection);
        m_selectionWritten.clear();
        return;
    }
    // Our own text counts its fetches with the clipboard's latest own write.
    const quint64 serial = m_writeSerial;
    const QPointer<ClipboardPasteboard> self(this);
    QMimeData *data = kind == WriteKind::own ? new ServedMimeData([self, serial] {
        if (self)
            self->noteFetch(serial);
    })
                                             : new QMimeData;
    for (auto it = item.cbegin(); it != item.cend(); ++it)
        data->setData(it.key(), it.value());
    clipboard->setMimeData(data, QClipboard::Selection);
    m_selectionWritten = data;
}

void ClipboardPasteboard::write(const Item &item, WriteKind kind, Selection selection)
{
    if (selection == Selection::primary) {
        writePrimary(item, kind);
        return;
    }
    const quint64 serial = ++m_writeSerial;
    m_ownWriteFetches = 0;
    m_ownWriteReaders.clear();
    m_ownWriteReaderProcesses.clear();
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
    if (!m_connection) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        return clipboard->ownsClipboard() && m_written && clipboard->mimeData() == m_written.data();
    }
    // Whoever else holds it now holds what they copied (a clipboard manager's copy of our text
    // included): their data is never read here, on the main thread.
    Q_UNUSED(item);
    return servesNow(Selection::clipboard);
}

} // namespace quill
