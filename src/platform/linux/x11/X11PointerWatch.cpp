#include "platform/linux/x11/X11PointerWatch.h"

#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace quill {

struct X11PointerWatch::Private
{
    QString displayName;
    Display *display = nullptr;
    Window root = 0;
    int xiOpcode = 0;
    bool armed = false;
    std::unique_ptr<QSocketNotifier> notifier;

    bool open();
    void select(bool on);
};

bool X11PointerWatch::Private::open()
{
    if (display)
        return true;
    const QByteArray name = displayName.toLocal8Bit();
    Display *opened = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!opened)
        return false;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(opened, "XInputExtension", &xiOpcode, &event, &error)
        || XIQueryVersion(opened, &major, &minor) != Success || major * 100 + minor < 202) {
        XCloseDisplay(opened);
        return false;
    }
    display = opened;
    root = DefaultRootWindow(display);
    return true;
}

void X11PointerWatch::Private::select(bool on)
{
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on)
        XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask {XIAllMasterDevices, int(sizeof(bits)), bits};
    XISelectEvents(display, root, &mask, 1);
    XFlush(display);
}

X11PointerWatch::X11PointerWatch(QString displayName, QObject *parent)
    : PointerWatch(parent)
    , d(std::make_unique<Private>())
{
    d->displayName = std::move(displayName);
}

X11PointerWatch::~X11PointerWatch()
{
    d->notifier.reset();
    if (d->display)
        XCloseDisplay(d->display);
}

bool X11PointerWatch::arm()
{
    if (d->armed)
        return true;
    if (!d->open())
        return false;
    if (!d->notifier) {
        d->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(d->display), QSocketNotifier::Read);
        connect(d->notifier.get(), &QSocketNotifier::activated, this, &X11PointerWatch::processEvents);
    }
    d->select(true);
    d->armed = true;
    return true;
}

void X11PointerWatch::disarm()
{
    if (!d->armed)
        return;
    d->armed = false;
    d->select(false);
    // Presses already queued belong to the time before.
    processEvents();
}

bool X11PointerWatch::isArmed() const { return d->armed; }

void X11PointerWatch::processEvents()
{
    if (!d->display)
        return;
    bool pressed = false;
    while (XPending(d->display) > 0) {
        XEvent event;
        XNextEvent(d->display, &event);
        if (event.type != GenericEvent || event.xcookie.extension != d->xiOpcode)
            continue;
        if (XGetEventData(d->display, &event.xcookie)) {
            pressed = pressed || event.xcookie.evtype == XI_RawButtonPress;
            XFreeEventData(d->display, &event.xcookie);
        }
    }
    if (!pressed || !d->armed)
        return;
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(d->display, d->root, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &buttons))
        return;
    Q_EMIT buttonPressed(QPoint(rootX, rootY));
}

} // namespace quill
