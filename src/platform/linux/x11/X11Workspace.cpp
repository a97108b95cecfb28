#include "platform/linux/x11/X11Workspace.h"

#include <QCoroTimer>
#include <QElapsedTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quill {

namespace {
// One property's 32-bit items, or its bytes; empty on any error (a window gone, say).
struct Property
{
    QByteArray bytes;
    std::vector<unsigned long> items;
};

Property readProperty(Display *display, Window window, Atom property, Atom type, long length = 1024)
{
    Property result;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, length, False, type, &actualType, &format, &count, &after,
                           &data)
        != Success)
        return result;
    if (data && actualType != 0) {
        if (format == 32) {
            const auto *values = reinterpret_cast<const unsigned long *>(data);
            result.items.assign(values, values + count);
        } else if (format == 8) {
            result.bytes = QByteArray(reinterpret_cast<const char *>(data), int(count));
        }
    }
    if (data)
        XFree(data);
    return result;
}

QString utf8Property(X11Connection &connection, Window window, const char *name)
{
    return QString::fromUtf8(
        readProperty(connection.display(), window, connection.atom(name), connection.atom("UTF8_STRING")).bytes);
}
} // namespace

X11Workspace::X11Workspace(X11Connection &connection, DesktopEntryIndex &entries,
                           std::chrono::milliseconds activationDeadline)
    : m_connection(connection)
    , m_entries(entries)
    , m_activationDeadline(activationDeadline)
{
}

bool X11Workspace::hasWindowManager()
{
    if (!m_connection.isValid())
        return false;
    Display *display = m_connection.display();
    const Atom check = m_connection.atom("_NET_SUPPORTING_WM_CHECK");
    const Property root = readProperty(display, m_connection.rootWindow(), check, XA_WINDOW);
    if (root.items.size() != 1 || root.items[0] == 0)
        return false;
    // The property outlives a manager that died; its window names itself only while it lives.
    const Property own = readProperty(display, root.items[0], check, XA_WINDOW);
    m_connection.drain();
    return own.items.size() == 1 && own.items[0] == root.items[0];
}

unsigned long X11Workspace::activeWindow()
{
    if (!m_connection.isValid())
        return 0;
    Display *display = m_connection.display();
    if (hasWindowManager()) {
        const Property active
            = readProperty(display, m_connection.rootWindow(), m_connection.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        // The window is the first item: xfwm4 writes a second one (None) after it.
        return active.items.empty() ? 0 : active.items[0];
    }
    // No manager: the focus window, walked up to the child of the root.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == m_connection.rootWindow())
        return 0;
    for (;;) {
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            return focus;
        focus = parent;
    }
}

RunningApplication X11Workspace::describe(unsigned long window)
{
    RunningApplication app;
    app.window = window;
    Display *display = m_connection.display();
    XClassHint hint {nullptr, nullptr};
    QString instance;
    QString windowClass;
    if (XGetClassHint(display, window, &hint)) {
        instance = QString::fromLocal8Bit(hint.res_name);
        windowClass = QString::fromLocal8Bit(hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    const Property pid = readProperty(display, window, m_connection.atom("_NET_WM_PID"), XA_CARDINAL);
    if (pid.items.size() == 1 && pid.items[0] != 0)
        app.processId = qint64(pid.items[0]);

    std::optional<DesktopEntryIndex::Entry> entry;
    for (const char *name : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
        if (entry)
            break;
        QString id = utf8Property(m_connection, window, name);
        if (id.endsWith(QLatin1String(".desktop")))
            id.chop(8);
        if (!id.isEmpty()) {
            entry = m_entries.entry(id);
            if (!entry)
                entry = DesktopEntryIndex::Entry {id, QString(), QString(), QString(), false};
        }
    }
    if (!entry && (!instance.isEmpty() || !windowClass.isEmpty()))
        entry = m_entries.entryForWindowClass(instance, windowClass);
    m_connection.drain();

    app.identifier = entry ? entry->id : QString();
    app.displayName = entry && !entry->name.isEmpty() ? entry->name : windowClass;
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const unsigned long window = activeWindow();
    if (window == 0)
        return std::nullopt;
    return describe(window);
}

QString X11Workspace::windowTitle(const RunningApplication &application)
{
    if (!m_connection.isValid() || application.window == 0)
        return {};
    QString title = utf8Property(m_connection, application.window, "_NET_WM_NAME");
    if (title.isEmpty()) {
        XTextProperty text {};
        if (XGetWMName(m_connection.display(), application.window, &text) && text.value) {
            char **list = nullptr;
            int count = 0;
            if (Xutf8TextPropertyToTextList(m_connection.display(), &text, &list, &count) >= Success && list
                && count > 0)
                title = QString::fromUtf8(list[0]);
            if (list)
                XFreeStringList(list);
            XFree(text.value);
        }
    }
    m_connection.drain();
    return title;
}

bool X11Workspace::isActive(const RunningApplication &application)
{
    return application.window != 0 && activeWindow() == application.window;
}

unsigned long X11Workspace::serverTime()
{
    Display *display = m_connection.display();
    if (m_timeWindow == 0) {
        XSetWindowAttributes attributes {};
        attributes.event_mask = PropertyChangeMask;
        m_timeWindow = XCreateWindow(display, m_connection.rootWindow(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                     CWEventMask, &attributes);
    }
    // A zero-length append makes the server send a PropertyNotify stamped with its time.
    const Atom stamp = m_connection.atom("_QUILL_TIMESTAMP");
    XChangeProperty(display, m_timeWindow, stamp, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display, m_timeWindow, PropertyChangeMask, &event);
    return event.xproperty.time;
}

QCoro::Task<bool> X11Workspace::activate(RunningApplication application)
{
    if (!m_connection.isValid() || application.window == 0 || isTerminated(application))
        co_return false;
    if (isActive(application))
        co_return true;
    Display *display = m_connection.display();
    const Window window = application.window;
    if (hasWindowManager()) {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = m_connection.atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // a pager: the user asked for it
        event.xclient.data.l[1] = long(serverTime());
        event.xclient.data.l[2] = long(activeWindow());
        XSendEvent(display, m_connection.rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    } else {
        XRaiseWindow(display, window);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
    XSync(display, False);
    m_connection.drain();

    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (isActive(application))
            co_return true;
        if (waited.elapsed() >= m_activationDeadline.count())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
}

QRect X11Workspace::windowGeometry(const RunningApplication &application)
{
    if (!m_connection.isValid() || application.window == 0)
        return {};
    Display *display = m_connection.display();
    XSync(display, False);
    const unsigned long before = m_connection.errorCount();
    XWindowAttributes attributes {};
    Window child = 0;
    int x = 0;
    int y = 0;
    const bool found = XGetWindowAttributes(display, application.window, &attributes)
        && XTranslateCoordinates(display, application.window, m_connection.rootWindow(), 0, 0, &x, &y, &child);
    XSync(display, False);
    m_connection.drain();
    if (!found || m_connection.errorCount() != before)
        return {};
    return QRect(x, y, attributes.width, attributes.height);
}

QString X11Workspace::windowClass(const RunningApplication &application)
{
    if (!m_connection.isValid() || application.window == 0)
        return {};
    Display *display = m_connection.display();
    XSync(display, False);
    const unsigned long before = m_connection.errorCount();
    XClassHint hint {nullptr, nullptr};
    QString windowClass;
    if (XGetClassHint(display, application.window, &hint)) {
        windowClass = QString::fromLocal8Bit(hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XSync(display, False);
    m_connection.drain();
    // A window gone meanwhile only raised an error.
    return m_connection.errorCount() == before ? windowClass : QString();
}

bool X11Workspace::isTerminated(const RunningApplication &application)
{
    if (!m_connection.isValid() || application.window == 0)
        return true;
    Display *display = m_connection.display();
    XSync(display, False);
    const unsigned long before = m_connection.errorCount();
    XWindowAttributes attributes;
    const Status found = XGetWindowAttributes(display, application.window, &attributes);
    XSync(display, False);
    m_connection.drain();
    return !found || m_connection.errorCount() != before;
}

} // namespace quill
