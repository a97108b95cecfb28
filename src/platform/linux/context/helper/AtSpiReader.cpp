#include "AtSpiReader.h"

#include "FocusTracker.h"
#include "TextLimits.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QTextBoundaryFinder>

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace quill::helper {

namespace {

// A GError of one call; freed when replaced or dropped.
class Error
{
public:
    ~Error() { clear(); }
    GError **out()
    {
        clear();
        return &m_error;
    }
    explicit operator bool() const { return m_error != nullptr; }
    // A D-Bus call that got no answer in time (libatspi passes the bus's error on).
    bool timedOut() const
    {
        if (!m_error || !m_error->message)
            return false;
        const QString message = QString::fromUtf8(m_error->message);
        return message.contains(QLatin1String("NoReply")) || message.contains(QLatin1String("imeout"))
            || message.contains(QLatin1String("timed out"));
    }

private:
    void clear()
    {
        if (m_error)
            g_error_free(m_error);
        m_error = nullptr;
    }
    GError *m_error = nullptr;
};

// A reference to a GObject of libatspi, released at the end of its scope.
template<typename T> class Ref
{
public:
    Ref() = default;
    explicit Ref(T *object)
        : m_object(object)
    {
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    Ref &operator=(Ref &&other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~Ref()
    {
        if (m_object)
            g_object_unref(m_object);
    }
    T *get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T *m_object = nullptr;
};

using Accessible = Ref<AtspiAccessible>;

QString takeString(gchar *text)
{
    const QString result = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return result;
}

QString busName(AtspiAccessible *accessible)
{
    const AtspiObject *object = ATSPI_OBJECT(accessible);
    return object->app && object->app->bus_name ? QString::fromUtf8(object->app->bus_name) : QString();
}

QString objectPath(AtspiAccessible *accessible) { return QString::fromUtf8(ATSPI_OBJECT(accessible)->path); }

QString keyOf(const QString &bus, const QString &path) { return bus + QLatin1Char('\n') + path; }

bool hasState(AtspiAccessible *accessible, AtspiStateType state)
{
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

// The last element each process reported focused; a reference held for each.
QHash<qint64, AtspiAccessible *> &focusedByProcess()
{
    static QHash<qint64, AtspiAccessible *> map;
    return map;
}

// Elements handed out, to find them again by bus name and path.
QHash<QString, AtspiAccessible *> &knownElements()
{
    static QHash<QString, AtspiAccessible *> map;
    return map;
}

void remember(AtspiAccessible *accessible)
{
    const QString key = keyOf(busName(accessible), objectPath(accessible));
    auto &known = knownElements();
    if (known.contains(key))
        return;
    known.insert(key, static_cast<AtspiAccessible *>(g_object_ref(accessible)));
}

std::function<void(qint64, const QString &)> &focusListener()
{
    static std::function<void(qint64, const QString &)> listener;
    return listener;
}

// The name the application gives itself on the bus (GTK: its program name, often its desktop id).
QString applicationName(AtspiAccessible *accessible)
{
    Error error;
    Accessible application(atspi_accessible_get_application(accessible, error.out()));
    if (error || !application)
        return {};
    Error nameError;
    gchar *name = atspi_accessible_get_name(application.get(), nameError.out());
    const QString result = nameError || !name ? QString() : QString::fromUtf8(name);
    g_free(name);
    return result;
}

Accessible childAt(AtspiAccessible *parent, int index)
{
    Error error;
    return Accessible(atspi_accessible_get_child_at_index(parent, index, error.out()));
}

int childCount(AtspiAccessible *parent)
{
    Error error;
    const int count = atspi_accessible_get_child_count(parent, error.out());
    return error ? 0 : count;
}

// The accessible application of a process or with a bus name; empty when none is on the bus.
Accessible findApplication(const std::function<bool(AtspiAccessible *)> &matches)
{
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop)
        return {};
    const int count = childCount(desktop.get());
    for (int i = 0; i < count; ++i) {
        Accessible app = childAt(desktop.get(), i);
        if (app && matches(app.get()))
            return app;
    }
    return {};
}

// Depth first through what is showing; the first node that passes.
Accessible findShowing(AtspiAccessible *root, const std::function<bool(AtspiAccessible *)> &matches, int &budget)
{
    if (--budget < 0)
        return {};
    if (matches(root))
        return Accessible(static_cast<AtspiAccessible *>(g_object_ref(root)));
    const int count = childCount(root);
    for (int i = 0; i < count && budget >= 0; ++i) {
        Accessible child = childAt(root, i);
        if (!child || !hasState(child.get(), ATSPI_STATE_SHOWING))
            continue;
        if (Accessible found = findShowing(child.get(), matches, budget))
            return found;
    }
    return {};
}

// The window an element is in: its ancestor just below the application. Empty when the chain
// can't be followed.
Accessible windowOf(AtspiAccessible *element)
{
    Accessible node(static_cast<AtspiAccessible *>(g_object_ref(element)));
    for (int depth = 0; depth < 100; ++depth) {
        Error error;
        Accessible parent(atspi_accessible_get_parent(node.get(), error.out()));
        if (error || !parent)
            return {};
        if (atspi_accessible_get_role(parent.get(), error.out()) == ATSPI_ROLE_APPLICATION && !error)
            return node;
        node = std::move(parent);
    }
    return {};
}

QString windowKey(AtspiAccessible *window) { return keyOf(busName(window), objectPath(window)); }

FocusTracker &tracker()
{
    static FocusTracker focus;
    return focus;
}

// The window of each process's last reported focus.
QHash<qint64, QString> &focusWindowByProcess()
{
    static QHash<qint64, QString> map;
    return map;
}

// Text goes through the bus only into the window in front: a window of an application that is
// not on the bus may be there instead, and only the state of ours tells.
bool inActiveWindow(AtspiAccessible *element)
{
    const Accessible window = windowOf(element);
    return window && hasState(window.get(), ATSPI_STATE_ACTIVE);
}

// The element's window is behind: not the active one, or the focus its application last reported
// there no longer stands (the events say so before a slow toolkit updates its window's state).
bool inWindowBehind(AtspiAccessible *element)
{
    const Accessible window = windowOf(element);
    if (!window)
        return false;
    if (!hasState(window.get(), ATSPI_STATE_ACTIVE))
        return true;
    Error error;
    const qint64 pid = atspi_accessible_get_process_id(element, error.out());
    if (error)
        return false;
    const auto reported = focusWindowByProcess().constFind(pid);
    return reported != focusWindowByProcess().cend() && *reported == windowKey(window.get())
        && !tracker().isCurrent(pid);
}

// What the listener was told last: the process in front, 0 for none known.
qint64 &toldProcess()
{
    static qint64 pid = -1;
    return pid;
}

void tellFocus(AtspiAccessible *element)
{
    const std::optional<qint64> current = tracker().current();
    const qint64 pid = current.value_or(0);
    // Each focus is told, so a new name is seen; the loss of one once.
    if (!element && pid == toldProcess())
        return;
    toldProcess() = pid;
    if (focusListener())
        focusListener()(pid, element && pid ? applicationName(element) : QString());
}

void noteFocus(qint64 pid, AtspiAccessible *element, const QString &window)
{
    auto &map = focusedByProcess();
    if (AtspiAccessible *previous = map.take(pid))
        g_object_unref(previous);
    map.insert(pid, static_cast<AtspiAccessible *>(g_object_ref(element)));
    focusWindowByProcess().insert(pid, window);
    tracker().focused(pid, window);
    tellFocus(element);
}

void onFocusChanged(AtspiEvent *event, void *)
{
    if (event->detail1 == 1 && event->source) {
        Error error;
        const qint64 pid = atspi_accessible_get_process_id(event->source, error.out());
        if (!error) {
            const Accessible window = windowOf(event->source);
            noteFocus(pid, event->source, window ? windowKey(window.get()) : QString());
        }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void onWindowActivated(AtspiEvent *event, void *)
{
    if (event->source) {
        const QString window = windowKey(event->source);
        tracker().activated(window);
        // A toolkit that does not tell the focus again when its window comes back to the front:
        // the element it reported last there still has it.
        Error error;
        const qint64 pid = atspi_accessible_get_process_id(event->source, error.out());
        AtspiAccessible *reported = error ? nullptr : focusedByProcess().value(pid);
        // Held here: noting it again drops the map's reference.
        const Accessible last(reported ? static_cast<AtspiAccessible *>(g_object_ref(reported)) : nullptr);
        if (last && focusWindowByProcess().value(pid) == window && hasState(last.get(), ATSPI_STATE_FOCUSED))
            noteFocus(pid, last.get(), window);
        else
            tellFocus(nullptr);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void onWindowDeactivated(AtspiEvent *event, void *)
{
    if (event->source) {
        tracker().deactivated(windowKey(event->source));
        tellFocus(nullptr);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// The focused element of the process: the last one it reported, else found in its active window.
Accessible focusedElement(qint64 pid)
{
    // The reported one only while it still stands and its window is in front.
    AtspiAccessible *reported = focusedByProcess().value(pid);
    if (reported && tracker().isCurrent(pid) && inActiveWindow(reported))
        return Accessible(static_cast<AtspiAccessible *>(g_object_ref(reported)));
    Accessible app = findApplication([pid](AtspiAccessible *candidate) {
        Error error;
        return atspi_accessible_get_process_id(candidate, error.out()) == pid && !error;
    });
    if (!app)
        return {};
    const int windows = childCount(app.get());
    for (int i = 0; i < windows; ++i) {
        Accessible window = childAt(app.get(), i);
        if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE))
            continue;
        int budget = 5000;
        Accessible found = findShowing(
            window.get(), [](AtspiAccessible *node) { return hasState(node, ATSPI_STATE_FOCUSED); }, budget);
        if (found)
            return found;
    }
    return {};
}

Accessible elementAt(const QString &bus, const QString &path)
{
    if (AtspiAccessible *known = knownElements().value(keyOf(bus, path)))
        return Accessible(static_cast<AtspiAccessible *>(g_object_ref(known)));
    // Not handed out by this process (it was restarted): look for it in its application.
    Accessible app = findApplication([&bus](AtspiAccessible *candidate) { return busName(candidate) == bus; });
    if (!app)
        return {};
    int budget = 20000;
    return findShowing(
        app.get(), [&path](AtspiAccessible *node) { return objectPath(node) == path; }, budget);
}

// Qt counts offsets in UTF-16 units, GTK in code points. Qt answers the toolkit's name only on
// the application's root object.
bool countsUtf16(AtspiAccessible *accessible)
{
    Error error;
    Accessible app(atspi_accessible_get_application(accessible, error.out()));
    if (!app)
        return false;
    const QString toolkit = takeString(atspi_accessible_get_toolkit_name(app.get(), error.out()));
    return toolkit.compare(QLatin1String("Qt"), Qt::CaseInsensitive) == 0;
}

std::optional<QString> textBetween(AtspiText *text, int start, int end)
{
    Error error;
    gchar *value = atspi_text_get_text(text, start, end, error.out());
    if (error) {
        g_free(value);
        return std::nullopt;
    }
    return takeString(value);
}

std::optional<int> characterCountOf(AtspiText *text, bool *timedOut = nullptr)
{
    Error error;
    const int count = atspi_text_get_character_count(text, error.out());
    if (timedOut)
        *timedOut = error.timedOut();
    if (error || count < 0)
        return std::nullopt;
    return count;
}

// How many UTF-16 units the first `offset` code points of the text take.
std::optional<int> unitsBefore(AtspiText *text, int offset)
{
    if (offset <= 0)
        return 0;
    const std::optional<QString> head = textBetween(text, 0, offset);
    if (!head)
        return std::nullopt;
    return int(head->size());
}

// Read past the bound, so the character at the cut is seen whole with what joins it.
constexpr int cutSlack = 64;

// At most maxTextUnits units, ending where a character (grapheme cluster) ends.
QString cutToLimit(QString text)
{
    if (text.size() <= maxTextUnits)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(maxTextUnits);
    const qsizetype end = finder.isAtBoundary() ? maxTextUnits : std::max<qsizetype>(finder.toPreviousBoundary(), 0);
    text.truncate(end);
    return text;
}

// The start of the text from start to end, cut to the bound: only that much is asked of the
// application, in its own unit (one of its units is at least one of ours).
std::optional<QString> boundedTextBetween(AtspiText *text, int start, int end)
{
    const int readEnd = end - start > maxTextUnits + cutSlack ? start + maxTextUnits + cutSlack : end;
    std::optional<QString> read = textBetween(text, start, readEnd);
    if (read)
        *read = cutToLimit(std::move(*read));
    return read;
}

// The selection's range in the application's own unit; none when nothing is selected.
std::optional<std::pair<int, int>> selectionOf(AtspiText *text)
{
    Error error;
    const int selections = atspi_text_get_n_selections(text, error.out());
    if (error || selections <= 0)
        return std::nullopt;
    AtspiRange *range = atspi_text_get_selection(text, 0, error.out());
    if (error || !range) {
        g_free(range);
        return std::nullopt;
    }
    const int start = std::min(range->start_offset, range->end_offset);
    const int end = std::max(range->start_offset, range->end_offset);
    g_free(range);
    if (start == end || start < 0)
        return std::nullopt;
    return std::pair(start, end);
}

// The accessibility bus the session bus names (starting it when it isn't running).
std::optional<QByteArray> sessionAccessibilityBus()
{
    GDBusConnection *session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session)
        return std::nullopt;
    GVariant *reply
        = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(session);
    if (!reply)
        return std::nullopt;
    const gchar *address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::optional<QByteArray> result;
    if (address && *address)
        result = QByteArray(address);
    g_variant_unref(reply);
    return result;
}

} // namespace

void AtSpiReader::setFocusListener(std::function<void(qint64, const QString &)> listener)
{
    focusListener() = std::move(listener);
}

bool AtSpiReader::start()
{
    // The bus the toolkits' own bridges join: the one the environment names, else the one the X
    // display names (its AT_SPI_BUS property, which the bus's launcher sets), else the session's.
    // Asking the session first would miss every GTK field when the display names another
    // session's bus. libatspi looks in that order; it fails only when the bus it found can't be
    // reached, and the session's is then the one left.
    const bool named = !qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS");
    if (!atspi_get_a11y_bus()) {
        if (named)
            return false;
        const std::optional<QByteArray> address = sessionAccessibilityBus();
        if (!address)
            return false;
        qputenv("AT_SPI_BUS_ADDRESS", *address);
        if (!atspi_get_a11y_bus())
            return false;
    }
    // Found now, so this can't end the process the way libatspi does when it finds no bus.
    if (atspi_init() != 0)
        return false;
    // Without the start-up value, the first call into a newly seen hung application waits 15 s.
    atspi_set_timeout(200, 0);
    const struct
    {
        AtspiEventListenerCB callback;
        const char *event;
    } listeners[] {{onFocusChanged, "object:state-changed:focused"},
                   {onWindowActivated, "window:activate"},
                   {onWindowDeactivated, "window:deactivate"}};
    for (const auto &[callback, event] : listeners) {
        AtspiEventListener *listener = atspi_event_listener_new(callback, nullptr, nullptr);
        Error error;
        if (!atspi_event_listener_register(listener, event, error.out()) || error)
            return false;
    }
    return true;
}

QJsonObject AtSpiReader::focusedField(const QJsonObject &request)
{
    QJsonObject reply;
    Accessible element = focusedElement(request.value(QLatin1String("pid")).toInteger());
    if (!element)
        return reply;
    remember(element.get());
    reply.insert(QLatin1String("bus"), busName(element.get()));
    reply.insert(QLatin1String("path"), objectPath(element.get()));
    Error error;
    const QString role = takeString(atspi_accessible_get_role_name(element.get(), error.out()));
    reply.insert(QLatin1String("role"), role);
    // Nothing more is read of a password field.
    if (role == QLatin1String("password text"))
        return reply;

    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
    if (!text)
        return reply;
    const bool utf16 = countsUtf16(element.get());
    const int caretOffset = atspi_text_get_caret_offset(text.get(), error.out());
    // A time-out may show only as -1.
    if (error || caretOffset < 0)
        return reply;
    const std::optional<std::pair<int, int>> selection = selectionOf(text.get());
    int anchor = selection ? selection->first : caretOffset;
    if (const std::optional<int> count = characterCountOf(text.get()))
        anchor = std::min(anchor, *count);

    int caret = anchor;
    if (!utf16 && anchor > 0) {
        const std::optional<QString> before = textBetween(text.get(), 0, anchor);
        if (!before)
            return reply;
        caret = int(before->size());
    }
    reply.insert(QLatin1String("caret"), caret);

    if (request.value(QLatin1String("selectedText")).toBool()) {
        if (selection) {
            if (const std::optional<QString> selected
                = boundedTextBetween(text.get(), selection->first, selection->second))
                reply.insert(QLatin1String("selectedText"), *selected);
        } else {
            reply.insert(QLatin1String("selectedText"), QString());
        }
    }

    const int units = request.value(QLatin1String("units")).toInt();
    if (units > 0 && anchor > 0) {
        std::optional<QString> before;
        if (utf16) {
            // One unit more, dropped: a start inside a pair reads as "?" in Qt.
            const int start = std::max(0, anchor - units - 1);
            before = textBetween(text.get(), start, anchor);
            if (before && start > 0 && !before->isEmpty())
                before->remove(0, 1);
        } else {
            before = textBetween(text.get(), std::max(0, anchor - units), anchor);
        }
        if (before) {
            reply.insert(QLatin1String("textBefore"), *before);
        } else if (const std::optional<int> count = characterCountOf(text.get())) {
            if (const std::optional<QString> value = boundedTextBetween(text.get(), 0, *count))
                reply.insert(QLatin1String("value"), *value);
        }
    }
    return reply;
}

QJsonObject AtSpiReader::characterCount(const QJsonObject &request)
{
    QJsonObject reply;
    Accessible element
        = elementAt(request.value(QLatin1String("bus")).toString(), request.value(QLatin1String("path")).toString());
    if (!element)
        return reply;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
    if (!text)
        return reply;
    const std::optional<int> count = characterCountOf(text.get());
    if (!count)
        return reply;
    if (!countsUtf16(element.get())) {
        reply.insert(QLatin1String("count"), *count);
        return reply;
    }
    if (const std::optional<QString> all = textBetween(text.get(), 0, *count))
        reply.insert(QLatin1String("count"), int(all->toUcs4().size()));
    return reply;
}

QJsonObject AtSpiReader::replaceSelection(const QJsonObject &request)
{
    QJsonObject reply {{QLatin1String("result"), QLatin1String("refused")}};
    const auto result = [&reply](const char *value) {
        reply.insert(QLatin1String("result"), QLatin1String(value));
        return reply;
    };
    Accessible element
        = elementAt(request.value(QLatin1String("bus")).toString(), request.value(QLatin1String("path")).toString());
    if (!element)
        return reply;
    Error error;
    if (takeString(atspi_accessible_get_role_name(element.get(), error.out())) == QLatin1String("password text"))
        return reply;
    // The user went on in another window: not a fault of the bus, and nothing goes in. Asked only
    // where the display server couldn't say: the window's state is the toolkit's, and lags.
    if (!request.value(QLatin1String("inFront")).toBool()) {
        if (inWindowBehind(element.get()))
            return result("behind");
        if (!inActiveWindow(element.get()))
            return reply;
    }
    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element.get()));
    if (!text || !editable)
        return reply;
    const bool utf16 = countsUtf16(element.get());
    bool timedOut = false;
    const std::optional<int> before = characterCountOf(text.get(), &timedOut);
    if (!before)
        return result(timedOut ? "timedOut" : "refused");

    int start = 0;
    int end = 0;
    if (const std::optional<std::pair<int, int>> selection = selectionOf(text.get())) {
        start = std::min(selection->first, *before);
        end = std::min(selection->second, *before);
    } else {
        const int caret = atspi_text_get_caret_offset(text.get(), error.out());
        if (error || caret < 0)
            return result(error.timedOut() ? "timedOut" : "refused");
        start = end = std::min(caret, *before);
    }
    int replacedLength = end - start;
    if (utf16 && end > start) {
        if (const std::optional<QString> selected = textBetween(text.get(), start, end))
            replacedLength = int(selected->toUcs4().size());
    }
    if (end > start) {
        const bool deleted = atspi_editable_text_delete_text(editable.get(), start, end, error.out());
        if (error)
            return result(error.timedOut() ? "timedOut" : "refused");
        if (!deleted)
            return reply;
    }
    const QString inserted = request.value(QLatin1String("text")).toString();
    const QByteArray utf8 = inserted.toUtf8();
    // The length is in UTF-16 units for Qt, in bytes for GTK; anything else corrupts silently.
    const int length = utf16 ? int(inserted.size()) : int(utf8.size());
    atspi_editable_text_insert_text(editable.get(), start, utf8.constData(), length, error.out());
    // A timed-out insert may still land: never retried.
    if (error)
        return result(error.timedOut() ? "timedOut" : "refused");
    // The answer proves nothing: the count tells whether the text went in.
    const int expected = *before - (end - start) + (utf16 ? int(inserted.size()) : int(inserted.toUcs4().size()));
    const std::optional<int> after = characterCountOf(text.get(), &timedOut);
    if (!after)
        return result(timedOut ? "timedOut" : "refused");
    if (*after != expected)
        return reply;
    reply.insert(QLatin1String("replacedLength"), replacedLength);
    if (const std::optional<int> offset = utf16 ? std::optional(start) : unitsBefore(text.get(), start))
        reply.insert(QLatin1String("offset"), *offset);
    return result("replaced");
}

QJsonObject AtSpiReader::deleteText(const QJsonObject &request)
{
    QJsonObject reply {{QLatin1String("result"), QLatin1String("refused")}};
    const auto result = [&reply](const char *value) {
        reply.insert(QLatin1String("result"), QLatin1String(value));
        return reply;
    };
    Accessible element
        = elementAt(request.value(QLatin1String("bus")).toString(), request.value(QLatin1String("path")).toString());
    const int start = request.value(QLatin1String("start")).toInt(-1);
    const QString expected = request.value(QLatin1String("text")).toString();
    if (!element || start < 0 || expected.isEmpty())
        return reply;
    Error error;
    if (takeString(atspi_accessible_get_role_name(element.get(), error.out())) == QLatin1String("password text"))
        return reply;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element.get()));
    if (!text || !editable)
        return reply;
    const bool utf16 = countsUtf16(element.get());
    bool timedOut = false;
    const std::optional<int> before = characterCountOf(text.get(), &timedOut);
    if (!before)
        return result(timedOut ? "timedOut" : "refused");

    // The range in the application's own unit, and whether it still holds our text.
    const int end16 = start + int(expected.size());
    int from = start;
    int to = end16;
    if (utf16) {
        const std::optional<QString> there = textBetween(text.get(), start, end16);
        if (!there)
            return result("refused");
        if (*there != expected)
            return result("changed");
    } else {
        // A code point is at least one unit: this many code points cover the range.
        const std::optional<QString> head = textBetween(text.get(), 0, std::min(end16, *before));
        if (!head)
            return result("refused");
        if (head->size() < end16 || QStringView(*head).mid(start, expected.size()) != expected
            || (start > 0 && head->at(start).isLowSurrogate()))
            return result("changed");
        from = int(QStringView(*head).left(start).toUcs4().size());
        to = from + int(expected.toUcs4().size());
    }
    const int caret = atspi_text_get_caret_offset(text.get(), error.out());
    const std::optional<int> caretBefore = error || caret < 0 ? std::nullopt : std::optional(caret);
    const bool deleted = atspi_editable_text_delete_text(editable.get(), from, to, error.out());
    if (error)
        return result(error.timedOut() ? "timedOut" : "refused");
    if (!deleted)
        return reply;
    const std::optional<int> after = characterCountOf(text.get(), &timedOut);
    if (!after)
        return result(timedOut ? "timedOut" : "refused");
    if (*after != *before - (to - from))
        return reply;
    // Some toolkits put the caret at the end after any change: back where it was, less what went.
    // Only while the user is still in the field: a browser focuses a field whose caret is moved,
    // which would pull its window to the front of the one the user went on in.
    if (caretBefore && hasState(element.get(), ATSPI_STATE_FOCUSED) && inActiveWindow(element.get())
        && !inWindowBehind(element.get())) {
        const int caretNow = *caretBefore <= from ? *caretBefore : std::max(from, *caretBefore - (to - from));
        atspi_text_set_caret_offset(text.get(), caretNow, error.out());
    }
    return result("deleted");
}

} // namespace quill::helper
