/*
 * Opens a second Xlib connection, counts its X errors in a process-wide table keyed by display,
 * and passes queued events to the registered handlers whenever the socket becomes readable. The
 * constructor adds the display to the table right after opening it, the destructor removes it, and
 * errorCount reads it under the same mutex, so a count always belongs to one open display.
 */
#include "platform/linux/x11/X11Connection.h"

#include <QSocketNotifier>

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace quill {

namespace {
// Xlib has one error handler per process; ours counts errors by display and never exits. Qt uses
// XCB directly, so this handler sees only Xlib connections like ours.
std::mutex errorsMutex;
// Holds one entry per open connection of this class; errors on a display that is not listed here
// are dropped without being counted.
std::vector<std::pair<Display *, unsigned long>> errorCounts;

int countError(Display *display, XErrorEvent *)
{
    std::lock_guard lock(errorsMutex);
    for (auto &entry : errorCounts) {
        if (entry.first == display) {
            ++entry.second;
            return 0;
        }
    }
    return 0;
}

void installErrorHandler()
{
    static std::once_flag once;
    // call_once installs the handler a single time, however many connections are made and from
    // whichever thread.
    std::call_once(once, [] { XSetErrorHandler(countError); });
}
} // namespace

X11Connection::X11Connection(const QString &displayName, QObject *parent)
    : QObject(parent)
{
    // Enables Xlib's internal locking before the display is opened.
    XInitThreads();
    installErrorHandler();
    const QByteArray name = displayName.toLocal8Bit();
    m_display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!m_display)
        return;
    {
        std::lock_guard lock(errorsMutex);
        // The count starts at 0, so errorCount() stays 0 until the handler sees an error for this
        // display.
        errorCounts.emplace_back(m_display, 0);
    }
    auto *notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &X11Connection::drain);
}

bool X11Connection::canConnect()
{
    const QByteArray name = qgetenv("DISPLAY");
    // Without $DISPLAY no attempt is made; unlike the constructor, there is no fallback name.
    if (name.isEmpty())
        return false;
    XInitThreads();
    Display *display = XOpenDisplay(name.constData());
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

X11Connection::~X11Connection()
{
    if (!m_display)
        return;
    {
        std::lock_guard lock(errorsMutex);
        // The entry is removed before the display is closed, so the table never lists a closed
        // display.
        std::erase_if(errorCounts, [this](const auto &entry) { return entry.first == m_display; });
    }
    XCloseDisplay(m_display);
}

unsigned long X11Connection::rootWindow() const { return m_display ? DefaultRootWindow(m_display) : 0; }

unsigned long X11Connection::atom(const char *name) const
{
    return m_display ? XInternAtom(m_display, name, False) : 0;
}

void X11Connection::drain()
{
    if (!m_display)
        return;
    // XPending also reads what is waiting on the socket, so one wake-up empties both the socket
    // and Xlib's queue; each event goes to every handler in the order they were registered.
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        for (const auto &handler : m_handlers)
            handler(event);
    }
}

void X11Connection::addEventHandler(EventHandler handler) { m_handlers.push_back(std::move(handler)); }

unsigned long X11Connection::errorCount() const
{
    std::lock_guard lock(errorsMutex);
    for (const auto &entry : errorCounts) {
        if (entry.first == m_display)
            return entry.second;
    }
    // An invalid connection, or a display missing from the table, reports 0.
    return 0;
}

} // namespace quill
