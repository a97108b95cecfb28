// An Xlib connection of our own, beside Qt's: the event queue is drained from a socket notifier on
// the thread that made it, and X errors are caught instead of ending the process. No X header
// reaches this file: the display is an opaque pointer.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

struct _XDisplay;
union _XEvent;

namespace quill {

class X11Connection : public QObject
{
    Q_OBJECT
public:
    // Connects to $DISPLAY (or the given name); isValid() tells whether that worked.
    explicit X11Connection(const QString &displayName = {}, QObject *parent = nullptr);
    ~X11Connection() override;

    bool isValid() const { return m_display != nullptr; }
    // Whether an X server answers at $DISPLAY; opens and closes a connection, nothing of Qt's.
    static bool canConnect();
    _XDisplay *display() const { return m_display; }
    unsigned long rootWindow() const;
    unsigned long atom(const char *name) const;

    // Handles every event queued so far. Call after requests that read, so replies' events don't
    // wait for the next wake-up of the socket.
    void drain();
    // Events of our own windows go to these, in order of registration.
    using EventHandler = std::function<void(_XEvent &)>;
    void addEventHandler(EventHandler handler);

    // Counts X errors on this connection; compare before and after a request (after XSync).
    unsigned long errorCount() const;

private:
    _XDisplay *m_display = nullptr;
    std::vector<EventHandler> m_handlers;
};

} // namespace quill
