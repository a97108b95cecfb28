/*
 * Lists an application's visible top-level windows from the window manager's stacking list and
 * captures one window's pixels through shared memory. It then paints white over every part that
 * windows stacked above it cover. Both entry points give nothing when the X connection is invalid.
 */
#include "platform/linux/context/X11WindowCapture.h"

#include "platform/linux/x11/X11Connection.h"

#include <QPainter>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace quill {

namespace {

std::vector<unsigned long> cardinals(Display *display, ::Window window, Atom property, Atom type)
{
    std::vector<unsigned long> result;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    // The length is counted in 32-bit units. Xlib hands format-32 data back as an array of C
    // longs, which is why it is read as unsigned long.
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data)
            == Success
        && data && format == 32) {
        const auto *values = reinterpret_cast<const unsigned long *>(data);
        result.assign(values, values + count);
    }
    if (data)
        XFree(data);
    return result;
}

QString titleOf(X11Connection &connection, ::Window window)
{
    Display *display = connection.display();
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString title;
    // The 1024 units allow up to 4096 bytes of UTF-8. For format 8, count is the byte count.
    if (XGetWindowProperty(display, window, connection.atom("_NET_WM_NAME"), 0, 1024, False,
                           connection.atom("UTF8_STRING"), &actualType, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        title = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
    if (data)
        XFree(data);
    // Falls back to the legacy WM_NAME when _NET_WM_NAME is absent or empty.
    if (title.isEmpty()) {
        char *name = nullptr;
        if (XFetchName(display, window, &name) && name)
            title = QString::fromLocal8Bit(name);
        if (name)
            XFree(name);
    }
    return title;
}

// Normal and dialog windows (and those without a type) first, the rest after.
int layerOf(X11Connection &connection, ::Window window)
{
    const std::vector<unsigned long> types
        = cardinals(connection.display(), window, connection.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (types.empty())
        return 0;
    // Only the first listed type decides, since the list is in order of preference.
    const Atom type = types.front();
    return type == connection.atom("_NET_WM_WINDOW_TYPE_NORMAL")
            || type == connection.atom("_NET_WM_WINDOW_TYPE_DIALOG")
        ? 0
        : 1;
}

// The window's place on the screen, when it is viewable.
std::optional<QRect> viewableFrame(Display *display, ::Window root, ::Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable
        || attributes.c_class != InputOutput)
        return std::nullopt;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // Converts the window's origin into root coordinates; the size comes from its own attributes,
    // border excluded.
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

// The root's child that holds the window (its frame, under a reparenting window manager).
::Window topLevelOf(Display *display, ::Window root, ::Window window)
{
    ::Window current = window;
    for (;;) {
        ::Window rootReturn = 0;
        ::Window parent = 0;
        ::Window *children = nullptr;
        unsigned int count = 0;
        // If the query fails, the window reached so far is returned rather than nothing.
        if (!XQueryTree(display, current, &rootReturn, &parent, &children, &count))
            return current;
        if (children)
            XFree(children);
        // Stops one step below the root, so a window the manager has reparented maps to its frame.
        if (parent == root || parent == 0)
            return current;
        current = parent;
    }
}

} // namespace

X11WindowCapture::X11WindowCapture(X11Connection &connection)
    : m_connection(connection)
{
}

QList<WindowCapture::Window> X11WindowCapture::windows(const RunningApplication &app)
{
    QList<Window> result;
    if (!m_connection.isValid())
        return result;
    Display *display = m_connection.display();
    const ::Window root = m_connection.rootWindow();
    if (app.processId) {
        std::vector<unsigned long> stacking
            = cardinals(display, root, m_connection.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        // The list is bottom to top: front first is its reverse.
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            const std::vector<unsigned long> pid
                = cardinals(display, ::Window(*it), m_connection.atom("_NET_WM_PID"), XA_CARDINAL);
            // Windows without _NET_WM_PID, or whose pid differs, are skipped; unmapped or
            // input-only ones fail viewableFrame.
            if (pid.empty() || qint64(pid.front()) != *app.processId)
                continue;
            if (const std::optional<QRect> frame = viewableFrame(display, root, ::Window(*it)))
                result.append(
                    {quint64(*it), *frame, titleOf(m_connection, ::Window(*it)), layerOf(m_connection, ::Window(*it))});
        }
    }
    // Falls back to the application's own recorded window only when no stacked window matched, for
    // example when the process id is absent.
    if (result.isEmpty() && app.window) {
        if (const std::optional<QRect> frame = viewableFrame(display, root, ::Window(app.window)))
            result.append({app.window, *frame, titleOf(m_connection, ::Window(app.window)),
                           layerOf(m_connection, ::Window(app.window))});
    }
    m_connection.drain();
    return result;
}

QCoro::Task<std::optional<QImage>> X11WindowCapture::capture(Window window)
{
    std::optional<QImage> image = captureNow(window);
    co_return image;
}

std::optional<QImage> X11WindowCapture::captureNow(const Window &window)
{
    if (!m_connection.isValid())
        return std::nullopt;
    Display *display = m_connection.display();
    const ::Window root = m_connection.rootWindow();
    const std::optional<QRect> frame = viewableFrame(display, root, ::Window(window.id));
    // Returns nothing for a zero-sized or unviewable window, or when the server lacks MIT-SHM.
    if (!frame || frame->isEmpty() || !XShmQueryExtension(display))
        return std::nullopt;

    XWindowAttributes attributes;
    XGetWindowAttributes(display, ::Window(window.id), &attributes);
    XShmSegmentInfo segment {};
    // With a null data pointer, the image only describes the layout; bytes_per_line then sizes the
    // shared segment.
    XImage *ximage = XShmCreateImage(display, attributes.visual, unsigned(attributes.depth), ZPixmap, nullptr, &segment,
                                     unsigned(frame->width()), unsigned(frame->height()));
    if (!ximage)
        return std::nullopt;
    segment.shmid = shmget(IPC_PRIVATE, size_t(ximage->bytes_per_line) * size_t(ximage->height), IPC_CREAT | 0600);
    std::optional<QImage> result;
    if (segment.shmid >= 0) {
        segment.shmaddr = ximage->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
        segment.readOnly = False;
        if (segment.shmaddr != reinterpret_cast<char *>(-1) && XShmAttach(display, &segment)) {
            // Only 32-bit pixels are accepted, so that the bytes can be read as Format_RGB32.
            if (XShmGetImage(display, ::Window(window.id), ximage, 0, 0, AllPlanes) && ximage->bits_per_pixel == 32) {
                // The copy detaches the image from the shared memory, which is released just
                // below.
                result = QImage(reinterpret_cast<const uchar *>(ximage->data), ximage->width, ximage->height,
                                ximage->bytes_per_line, QImage::Format_RGB32)
                             .copy();
            }
            XShmDetach(display, &segment);
            // XSync makes sure the server has processed the detach before the segment is unmapped.
            XSync(display, False);
        }
        if (segment.shmaddr != reinterpret_cast<char *>(-1))
            shmdt(segment.shmaddr);
        // Marking the segment for removal frees it once nothing is attached, even if attaching
        // failed.
        shmctl(segment.shmid, IPC_RMID, nullptr);
    }
    // Clearing data keeps XDestroyImage from freeing memory that belonged to the segment.
    ximage->data = nullptr;
    XDestroyImage(ximage);
    if (!result)
        return std::nullopt;

    // What lies above the window on the screen shows in its image: blank it (our panel too).
    const ::Window top = topLevelOf(display, root, ::Window(window.id));
    ::Window rootReturn = 0;
    ::Window parent = 0;
    ::Window *children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the root's children bottom to top, so every child after the window's
    // top-level one is stacked above it.
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) && children) {
        bool above = false;
        QPainter painter(&*result);
        for (unsigned int i = 0; i < count; ++i) {
            if (children[i] == top) {
                above = true;
                continue;
            }
            if (!above)
                continue;
            if (const std::optional<QRect> cover = viewableFrame(display, root, children[i])) {
                // For example, with a frame at (100,50) of size 800×600 and a cover at (700,0) of
                // size 400×300, the overlap is (700,50,200,250), which becomes (600,0,200,250) in
                // image coordinates.
                const QRect local = cover->intersected(*frame).translated(-frame->topLeft());
                if (!local.isEmpty())
                    painter.fillRect(local, Qt::white);
            }
        }
        XFree(children);
    }
    m_connection.drain();
    return result;
}

} // namespace quill
