#include "platform/linux/x11/XTestKeySender.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <QCoroTimer>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace quill {

namespace {
// Keycodes the modifier map names (lock keys included): they are never waited for.
std::vector<bool> modifierKeys(Display *display)
{
    std::vector<bool> modifiers(256, false);
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return modifiers;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
        modifiers[map->modifiermap[i]] = true;
    XFreeModifiermap(map);
    modifiers[0] = false;
    return modifiers;
}

// Keycodes of the modifiers that are down now, lock keys (Caps, Num, Scroll, Shift Lock) left out:
// their state is a mode, not a held key.
std::vector<unsigned> heldModifiers(Display *display)
{
    std::vector<unsigned> held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return held;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex)
            continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code == 0 || !(keys[code / 8] & (1 << (code % 8))))
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock)
                continue;
            bool known = false;
            for (unsigned seen : held)
                known = known || seen == code;
            if (!known)
                held.push_back(code);
        }
    }
    XFreeModifiermap(map);
    return held;
}
} // namespace

XTestKeySender::XTestKeySender(X11Connection &connection)
    : m_connection(connection)
{
    if (!connection.isValid())
        return;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    Display *display = connection.display();
    m_available = XTestQueryExtension(display, &event, &error, &major, &minor);
    // While a typing lasts every key press on the display comes back to us as a raw event, ours
    // included: one we didn't post is the user's.
    int inputMajor = 2, inputMinor = 2;
    if (!XQueryExtension(display, "XInputExtension", &m_inputOpcode, &event, &error)
        || XIQueryVersion(display, &inputMajor, &inputMinor) != Success || inputMajor * 100 + inputMinor < 202)
        m_inputOpcode = 0;
    connection.addEventHandler([this, display, alive = std::weak_ptr<bool>(m_alive)](XEvent &received) {
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living)
            return;
        // A target's pong: the ping sent back to the root, its own window named in it.
        if (received.type == ClientMessage && received.xclient.format == 32
            && received.xclient.window == DefaultRootWindow(display)
            && received.xclient.message_type == m_connection.atom("WM_PROTOCOLS")
            && Atom(received.xclient.data.l[0]) == m_connection.atom("_NET_WM_PING")) {
            onPong(static_cast<unsigned long>(received.xclient.data.l[2]),
                   static_cast<unsigned long>(received.xclient.data.l[1]));
            return;
        }
        if (m_inputOpcode == 0 || received.type != GenericEvent || received.xcookie.extension != m_inputOpcode)
            return;
        if (!XGetEventData(display, &received.xcookie))
            return;
        if (received.xcookie.evtype == XI_RawKeyPress)
            ++m_keyPresses;
        XFreeEventData(display, &received.xcookie);
    });
}

bool XTestKeySender::sendWithModifiersLifted(const std::vector<std::pair<unsigned, bool>> &keys, unsigned unlocked)
{
    Display *display = m_connection.display();
    // Snapshot of what the user holds as the sequence starts; a modifier let go before this is
    // never pressed again. The whole sequence then goes out in one batch, in order: each key event
    // carries the locks as they are when it is made, so locking them again right after changes
    // nothing of what the keys typed.
    const std::vector<unsigned> held = heldModifiers(display);
    for (unsigned code : held)
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (unlocked != 0)
        XkbLockModifiers(display, XkbUseCoreKbd, unlocked, 0);
    for (const auto &[code, down] : keys) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        m_ourKeyPresses += down;
    }
    if (unlocked != 0)
        XkbLockModifiers(display, XkbUseCoreKbd, unlocked, unlocked);
    for (unsigned code : held)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    m_ourKeyPresses += qint64(held.size());
    XSync(display, False);
    m_connection.drain();
    return true;
}

bool XTestKeySender::sendPaste(PasteChord chord)
{
    if (!m_available)
        return false;
    beforeChord();
    Display *display = m_connection.display();
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    if (chord == PasteChord::controlV && v != 0 && control != 0)
        return sendWithModifiersLifted({{control, true}, {v, true}, {v, false}, {control, false}});
    if (chord == PasteChord::controlShiftV && v != 0 && control != 0 && shift != 0)
        return sendWithModifiersLifted(
            {{control, true}, {shift, true}, {v, true}, {v, false}, {shift, false}, {control, false}});
    // Asked for, or no layout of the keyboard gives "v" (a Cyrillic-only one, say).
    const KeyCode insert = XKeysymToKeycode(display, XK_Insert);
    if (shift == 0 || insert == 0)
        return false;
    return sendWithModifiersLifted({{shift, true}, {insert, true}, {insert, false}, {shift, false}});
}

bool XTestKeySender::sendBackspaces(int count)
{
    if (!m_available || count <= 0)
        return false;
    const KeyCode backspace = XKeysymToKeycode(m_connection.display(), XK_BackSpace);
    if (backspace == 0)
        return false;
    beforeChord();
    std::vector<std::pair<unsigned, bool>> keys;
    keys.reserve(size_t(count) * 2);
    for (int i = 0; i < count; ++i) {
        keys.emplace_back(backspace, true);
        keys.emplace_back(backspace, false);
    }
    return sendWithModifiersLifted(keys);
}

XTestKeySender::~XTestKeySender()
{
    *m_alive = false;
    if (m_connection.isValid())
        giveBackSpares();
}

namespace {
// Locks that toolkits apply to a key's symbols by rules of their own: released for each run.
constexpr unsigned releasedLocks = LockMask | ShiftMask;
} // namespace

// The keyboard's map and state as they are now, read in one go.
struct XTestKeySender::Keyboard
{
    explicit Keyboard(Display *display)
    {
        xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        XkbStateRec state {};
        XkbGetState(display, XkbUseCoreKbd, &state);
        latchedMods = state.latched_mods;
        latchedGroup = state.latched_group;
        // Latches are cleared before the keys go (the first key would take them anyway); held
        // modifiers are lifted around them, Caps Lock and Shift Lock released: what stays is what
        // else is locked (Num Lock).
        unlocked = state.locked_mods & releasedLocks;
        mods = state.locked_mods & ~releasedLocks;
        group = state.locked_group;
        XDisplayKeycodes(display, &minimum, &maximum);
    }
    ~Keyboard()
    {
        if (xkb)
            XkbFreeKeyboard(xkb, 0, True);
    }
    Keyboard(const Keyboard &) = delete;
    Keyboard &operator=(const Keyboard &) = delete;

    // What the keycode types with these modifiers as well as the locked ones, as clients read it:
    // Lock that the key's type doesn't use turns the symbol to upper case.
    KeySym typedBy(unsigned code, unsigned extra) const
    {
        if (!xkb)
            return NoSymbol;
        const unsigned all = mods | extra;
        unsigned consumed = 0;
        KeySym sym = NoSymbol;
        if (!XkbTranslateKeyCode(xkb, KeyCode(code), XkbBuildCoreState(all, group), &consumed, &sym))
            return NoSymbol;
        if (all & ~consumed & LockMask) {
            KeySym lower = NoSymbol, upper = NoSymbol;
            XConvertCase(sym, &lower, &upper);
            sym = upper;
        }
        return sym;
    }

    XkbDescPtr xkb = nullptr;
    unsigned mods = 0;
    unsigned unlocked = 0;
    unsigned group = 0;
    unsigned latchedMods = 0;
    int latchedGroup = 0;
    int minimum = 0;
    int maximum = 0;
};

namespace {
// The core symbols of one keycode.
std::vector<KeySym> symbolsOf(Display *display, unsigned code)
{
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(code), 1, &perKeycode);
    if (!keysyms)
        return {};
    std::vector<KeySym> symbols(keysyms, keysyms + perKeycode);
    XFree(keysyms);
    return symbols;
}

// One typing under way: its watch on the user's keys (with the count of others' presses it began
// at) and the spares it maps, given back on every way out.
class TypingScope
{
public:
    TypingScope(std::function<void()> end)
        : m_end(std::move(end))
    {
    }
    ~TypingScope()
    {
        if (m_end)
            m_end();
    }
    TypingScope(const TypingScope &) = delete;
    TypingScope &operator=(const TypingScope &) = delete;

private:
    std::function<void()> m_end;
};
} // namespace

bool XTestKeySender::holds(const X11SpareKeyRecord::Slot &slot) const
{
    const std::vector<KeySym> symbols = symbolsOf(m_connection.display(), slot.code);
    // The server repeats a one-group key's symbols in the core map's second group.
    if (symbols.size() < 2 || symbols[0] != slot.lower || symbols[1] != slot.upper)
        return false;
    return std::all_of(symbols.cbegin() + 2, symbols.cend(),
                       [&](KeySym sym) { return sym == NoSymbol || sym == slot.lower || sym == slot.upper; });
}

void XTestKeySender::emptySpare(unsigned code)
{
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(m_connection.display(), int(code), 1, &none, 1);
}

void XTestKeySender::mapSpares(quint64 typing, const std::vector<X11SpareKeyRecord::Slot> &spareSymbols)
{
    for (const X11SpareKeyRecord::Slot &slot : spareSymbols)
        if (std::find(m_recorded.cbegin(), m_recorded.cend(), slot) == m_recorded.cend())
            m_recorded.push_back(slot);
    // Written down before the map changes: a crash from here on leaves a record of it.
    m_record.write(m_recorded);
    Display *display = m_connection.display();
    for (const X11SpareKeyRecord::Slot &slot : spareSymbols) {
        KeySym symbols[2] = {KeySym(slot.lower), KeySym(slot.upper)};
        XChangeKeyboardMapping(display, int(slot.code), 2, symbols, 1);
        m_mapped[slot.code] = Spare {slot, typing, false, 0};
        m_lastMapped[slot.code] = ++m_mappings;
    }
    XSync(display, False);
}

void XTestKeySender::giveBack(const std::function<bool(unsigned code, const Spare &spare)> &which)
{
    if (!m_connection.isValid())
        return;
    // Only what still holds our symbols: a mapping made since by the user or another program stays.
    for (auto spare = m_mapped.begin(); spare != m_mapped.end();) {
        if (!which(spare->first, spare->second)) {
            ++spare;
            continue;
        }
        if (holds(spare->second.slot))
            emptySpare(spare->first);
        const unsigned code = spare->first;
        m_recorded.erase(std::remove_if(m_recorded.begin(), m_recorded.end(),
                                        [code](const X11SpareKeyRecord::Slot &slot) { return slot.code == code; }),
                         m_recorded.end());
        spare = m_mapped.erase(spare);
    }
    XSync(m_connection.display(), False);
    if (m_mapped.empty())
        m_recorded.clear();
    m_record.write(m_recorded);
}

void XTestKeySender::giveBackSpares()
{
    giveBack([](unsigned, const Spare &) { return true; });
}

std::vector<bool> XTestKeySender::layoutSpares() const
{
    // The layout's own map, compiled by the server from the names of the keymap in use without
    // loading it: a key the user or a program remapped since shows as the layout has it.
    std::vector<bool> spares(256, false);
    Display *display = m_connection.display();
    XkbDescPtr current = XkbAllocKeyboard();
    if (!current)
        return spares;
    if (XkbGetNames(display, XkbKeycodesNameMask | XkbTypesNameMask | XkbCompatNameMask | XkbSymbolsNameMask, current)
            != Success
        || !current->names) {
        XkbFreeKeyboard(current, 0, True);
        return spares;
    }
    char *names[4] = {};
    const Atom atoms[4]
        = {current->names->keycodes, current->names->types, current->names->compat, current->names->symbols};
    bool named = true;
    for (int i = 0; i < 4; ++i) {
        names[i] = atoms[i] != None ? XGetAtomName(display, atoms[i]) : nullptr;
        named = named && names[i] && *names[i];
    }
    XkbFreeKeyboard(current, 0, True);
    if (named) {
        XkbComponentNamesRec components {};
        components.keycodes = names[0];
        components.types = names[1];
        components.compat = names[2];
        components.symbols = names[3];
        XkbDescPtr layout
            = XkbGetKeyboardByName(display, XkbUseCoreKbd, &components, XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask,
                                   XkbGBN_ClientSymbolsMask | XkbGBN_KeyNamesMask, False);
        if (layout && layout->map) {
            int minimum = 0, maximum = 0;
            XDisplayKeycodes(display, &minimum, &maximum);
            for (int code = minimum; code <= maximum && code < 256; ++code)
                spares[size_t(code)]
                    = code < layout->min_key_code || code > layout->max_key_code || XkbKeyNumSyms(layout, code) == 0;
        }
        if (layout)
            XkbFreeKeyboard(layout, 0, True);
    }
    for (char *name : names)
        if (name)
            XFree(name);
    return spares;
}

void XTestKeySender::keepMapRecord(const QString &path)
{
    giveBackSpares();
    m_record = X11SpareKeyRecord(path);
    if (!m_connection.isValid())
        return;
    const std::vector<X11SpareKeyRecord::Slot> recorded = m_record.read();
    if (recorded.empty())
        return;
    // A slot of the record is emptied only where the layout has no key and the keycode holds
    // exactly what we would have mapped there: whatever the file says, a key of the user's stays.
    const std::vector<bool> spares = layoutSpares();
    bool emptied = false;
    for (const X11SpareKeyRecord::Slot &slot : recorded) {
        if (slot.code < spares.size() && spares[slot.code] && holds(slot)) {
            emptySpare(slot.code);
            emptied = true;
        }
    }
    if (emptied)
        XSync(m_connection.display(), False);
    m_record.write({});
}

QString XTestKeySender::recordPathFor(const QString &fallbackFolder) const
{
    if (!m_connection.isValid())
        return {};
    return X11SpareKeyRecord::pathFor(QString::fromLocal8Bit(DisplayString(m_connection.display())), fallbackFolder);
}

void XTestKeySender::emptySparesLater(quint64 typing)
{
    for (auto &[code, spare] : m_mapped)
        if (spare.typing == typing)
            spare.ended = true;
    emptyReadSpares();
}

void XTestKeySender::emptyReadSpares()
{
    if (!m_connection.isValid())
        return;
    // Those another typing took meanwhile are its own now; a spare whose keys are still being
    // read keeps its symbols, however late the reader.
    bool any = false;
    for (const auto &[code, spare] : m_mapped)
        any = any || (spare.ended && isRead(spare.reading, true));
    if (any)
        giveBack([this](unsigned, const Spare &spare) { return spare.ended && isRead(spare.reading, true); });
    // Readings no spare waits for any more are done with.
    for (auto reading = m_readings.begin(); reading != m_readings.end();) {
        const bool used = std::any_of(m_mapped.cbegin(), m_mapped.cend(),
                                      [&](const auto &entry) { return entry.second.reading == reading->first; });
        reading = used ? std::next(reading) : m_readings.erase(reading);
    }
    // A pong empties the spares it confirms as it comes; a bound, or a window that went away
    // without answering, is looked at again a while later.
    const bool waiting = std::any_of(m_mapped.cbegin(), m_mapped.cend(),
                                     [](const auto &entry) { return entry.second.ended && entry.second.reading != 0; });
    if (!waiting || m_emptyingScheduled)
        return;
    auto next = std::chrono::milliseconds(1000);
    const auto now = std::chrono::steady_clock::now();
    for (const auto &[id, reading] : m_readings)
        if (reading.ping == 0)
            next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(reading.emptyBy - now));
    m_emptyingScheduled = true;
    QTimer::singleShot(std::max(next, std::chrono::milliseconds(10)), Qt::PreciseTimer,
                       [this, alive = std::weak_ptr<bool>(m_alive)] {
                           if (alive.expired() || !*alive.lock())
                               return;
                           m_emptyingScheduled = false;
                           // A pong the last look read from the socket waits in the queue.
                           m_connection.drain();
                           emptyReadSpares();
                       });
}

bool XTestKeySender::hasUnreadSpares() const
{
    return std::any_of(m_mapped.cbegin(), m_mapped.cend(),
                       [this](const auto &entry) { return !isRead(entry.second.reading, true); });
}

bool XTestKeySender::isRead(quint64 id, bool toEmpty) const
{
    const auto reading = m_readings.find(id);
    if (id == 0 || reading == m_readings.cend())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (reading->second.ping == 0)
        return now >= (toEmpty ? reading->second.emptyBy : reading->second.readBy);
    // Mapped anew no sooner than the pause after the keys, whatever the answer.
    if (!toEmpty && now < reading->second.readBy)
        return false;
    if (reading->second.answered)
        return true;
    // A window that is gone reads nothing more.
    XWindowAttributes attributes {};
    const unsigned long errors = m_connection.errorCount();
    const bool exists = XGetWindowAttributes(m_connection.display(), reading->second.window, &attributes) != 0;
    XSync(m_connection.display(), False);
    return !exists || m_connection.errorCount() != errors;
}

unsigned long XTestKeySender::pingableWindow(unsigned long focus, std::optional<unsigned long> target) const
{
    Display *display = m_connection.display();
    const Atom ping = m_connection.atom("_NET_WM_PING");
    const auto answers = [&](Window window) {
        Atom *protocols = nullptr;
        int count = 0;
        const unsigned long errors = m_connection.errorCount();
        const bool listed = XGetWMProtocols(display, window, &protocols, &count) != 0;
        XSync(display, False);
        bool found = false;
        if (listed && m_connection.errorCount() == errors)
            found = std::find(protocols, protocols + count, ping) != protocols + count;
        if (protocols)
            XFree(protocols);
        return found;
    };
    // The focused window itself, or its top level (a toolkit can give the focus to a child).
    const Window root = DefaultRootWindow(display);
    for (Window window = focus; window != None && window != PointerRoot && window != root;) {
        if (answers(window))
            return window;
        Window rootReturn = None, parent = None;
        Window *children = nullptr;
        unsigned count = 0;
        const unsigned long errors = m_connection.errorCount();
        const bool queried = XQueryTree(display, window, &rootReturn, &parent, &children, &count) != 0;
        XSync(display, False);
        if (children)
            XFree(children);
        if (!queried || m_connection.errorCount() != errors)
            break;
        window = parent;
    }
    if (target && *target != 0 && answers(*target))
        return *target;
    return 0;
}

quint64 XTestKeySender::startReading(unsigned long window, unsigned long pingable)
{
    Display *display = m_connection.display();
    Reading reading;
    reading.window = pingable != 0 ? pingable : window;
    reading.sent = std::chrono::steady_clock::now();
    // Without pings the spares wait the bound to be mapped anew, and longer to be emptied: an idle
    // spare harms no one, a reader seconds behind would find it empty.
    const std::chrono::milliseconds bound = pingable != 0 ? m_remapPause : unconfirmedReadBound();
    reading.readBy = reading.sent + bound;
    reading.emptyBy = reading.sent + std::max<std::chrono::milliseconds>(4 * bound, unconfirmedHold);
    if (pingable != 0) {
        // The pong comes to the root, for those who select either of its structure masks (GTK
        // names the root's children, Qt the root itself): our mask there is added to, never
        // replaced.
        if (!m_pongsSelected) {
            XWindowAttributes attributes {};
            XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
            XSelectInput(display, DefaultRootWindow(display),
                         attributes.your_event_mask | SubstructureNotifyMask | StructureNotifyMask);
            m_pongsSelected = true;
        }
        // A timestamp of our own, told apart from a window manager's by never being a server time
        // it has seen lately.
        reading.ping = ++m_lastPing;
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = pingable;
        event.xclient.message_type = m_connection.atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(m_connection.atom("_NET_WM_PING"));
        event.xclient.data.l[1] = long(reading.ping);
        event.xclient.data.l[2] = long(pingable);
        XSendEvent(display, pingable, False, NoEventMask, &event);
        XSync(display, False);
    }
    const quint64 id = ++m_lastReading;
    m_readings[id] = reading;
    return id;
}

void XTestKeySender::onPong(unsigned long window, unsigned long ping)
{
    const auto ours = std::find_if(m_readings.begin(), m_readings.end(), [&](const auto &entry) {
        return entry.second.ping == ping && entry.second.window == window;
    });
    if (ours == m_readings.end() || ours->second.answered)
        return;
    m_pongTimes.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ours->second.sent));
    if (m_pongTimes.size() > 8)
        m_pongTimes.erase(m_pongTimes.begin());
    // Pongs come in order with the keys: this one confirms every earlier ping of the window.
    for (auto &[id, reading] : m_readings)
        if (reading.ping != 0 && reading.window == window && reading.ping <= ping)
            reading.answered = true;
    emptyReadSpares();
}

std::chrono::milliseconds XTestKeySender::unconfirmedReadBound() const
{
    // The slowest pong lately, with a margin: a toolkit that answers pings reads its keys at the
    // pace any other client of this machine does.
    std::chrono::milliseconds bound = m_remapPause;
    for (const std::chrono::milliseconds taken : m_pongTimes)
        bound = std::max(bound, 3 * taken);
    // And the load: a client waits for a processor about as many times as there are runnable
    // threads per processor.
    double load = 0;
    if (FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const double perProcessor = load / double(processors);
    if (perProcessor > 1)
        bound = std::max(bound, std::chrono::milliseconds(qint64(double(remapRead.count()) * perProcessor)));
    return bound;
}

std::optional<unsigned long> XTestKeySender::keysymFor(char32_t character)
{
    if (character == U'\n')
        return XK_Return;
    if (character == U'\t')
        return XK_Tab;
    // Latin-1's printable characters are their own keysyms; the rest of Unicode has its range.
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return character;
    if (character < 0x100 || character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff))
        return std::nullopt;
    const QChar::Category category = QChar::category(character);
    if (category == QChar::Other_Control || category == QChar::Other_Surrogate || category == QChar::Other_NotAssigned)
        return std::nullopt;
    return 0x1000000UL + character;
}

std::optional<XTestKeySender::Key> XTestKeySender::keyFor(const Keyboard &keyboard, unsigned long keysym,
                                                          const std::vector<unsigned> &avoid) const
{
    // Alone first, then with Shift; never a spare of ours, whose map is about to change, nor a key
    // the user holds.
    for (const bool shifted : {false, true}) {
        for (int code = keyboard.minimum; code <= keyboard.maximum; ++code) {
            if (m_mapped.contains(unsigned(code))
                || std::find(avoid.cbegin(), avoid.cend(), unsigned(code)) != avoid.cend())
                continue;
            if (keyboard.typedBy(unsigned(code), shifted ? ShiftMask : 0) == KeySym(keysym))
                return Key {unsigned(code), shifted};
        }
    }
    return std::nullopt;
}

std::vector<unsigned> XTestKeySender::spareKeycodes(quint64 typing) const
{
    Display *display = m_connection.display();
    std::vector<unsigned> spares;
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    if (!keysyms)
        return spares;
    for (int code = maximum; code >= minimum; --code) {
        const KeySym *first = keysyms + qsizetype(code - minimum) * perKeycode;
        const auto mapped = m_mapped.find(unsigned(code));
        if (mapped != m_mapped.cend()) {
            // A client may still have keys on it to read.
            if ((mapped->second.ended || mapped->second.typing == typing) && isRead(mapped->second.reading)
                && holds(mapped->second.slot))
                spares.push_back(unsigned(code));
        } else if (std::all_of(first, first + perKeycode, [](KeySym sym) { return sym == NoSymbol; })) {
            spares.push_back(unsigned(code));
        }
    }
    XFree(keysyms);
    // Never mapped first (the highest first), then the one mapped longest ago.
    const auto mappedAt = [this](unsigned code) {
        const auto at = m_lastMapped.find(code);
        return at == m_lastMapped.cend() ? quint64(0) : at->second;
    };
    std::stable_sort(spares.begin(), spares.end(),
                     [&](unsigned left, unsigned right) { return mappedAt(left) < mappedAt(right); });
    return spares;
}

bool XTestKeySender::canType(const std::optional<RunningApplication> &, const QString &text) const
{
    if (!m_available)
        return false;
    const Keyboard keyboard(m_connection.display());
    const QList<uint> characters = text.toUcs4();
    bool needsSpare = false;
    for (uint character : characters) {
        const std::optional<unsigned long> keysym = keysymFor(char32_t(character));
        if (!keysym)
            return false;
        needsSpare = needsSpare || !keyFor(keyboard, *keysym);
    }
    // Spares still being read come free once read.
    return !needsSpare || !spareKeycodes(0).empty()
        || std::any_of(m_mapped.cbegin(), m_mapped.cend(), [](const auto &entry) { return entry.second.ended; });
}

void XTestKeySender::watchKeyPresses(bool on)
{
    if (m_inputOpcode == 0)
        return;
    // The selection is one per connection: on with the first typing under way, off with the last.
    m_watchers += on ? 1 : -1;
    if (m_watchers != (on ? 1 : 0))
        return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on)
        XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask {XIAllMasterDevices, int(sizeof(bits)), bits};
    Display *display = m_connection.display();
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
}

unsigned long XTestKeySender::focusedWindow() const
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(m_connection.display(), &focus, &revert);
    return focus;
}

qint64 XTestKeySender::othersKeyPresses()
{
    // Every press posted so far has reached the server and come back to us as a raw event.
    XSync(m_connection.display(), False);
    m_connection.drain();
    return m_keyPresses - m_ourKeyPresses;
}

std::vector<unsigned> XTestKeySender::heldKeys() const
{
    std::vector<unsigned> held;
    Display *display = m_connection.display();
    if (!display)
        return held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    const std::vector<bool> modifiers = modifierKeys(display);
    for (unsigned code = 8; code < 256; ++code)
        if ((keys[code / 8] & (1 << (code % 8))) && !modifiers[code])
            held.push_back(code);
    return held;
}

QCoro::Task<> XTestKeySender::waitForHeldKeys(std::vector<unsigned> only)
{
    // Asked of the server each time: a key pressed on our key would be ended by our release, and
    // our press would fall on it (the shortcut's Space, still held, swallows a typed space).
    const std::shared_ptr<bool> alive = m_alive;
    const auto waiting = [&] {
        const std::vector<unsigned> held = heldKeys();
        return std::any_of(held.cbegin(), held.cend(), [&](unsigned code) {
            return only.empty() || std::find(only.cbegin(), only.cend(), code) != only.cend();
        });
    };
    for (auto waited = std::chrono::milliseconds(0); waited < heldKeysWait && *alive && waiting();
         waited += std::chrono::milliseconds(10))
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

QCoro::Task<> XTestKeySender::untilKeysUp() { co_await waitForHeldKeys(std::vector<unsigned>()); }

QCoro::Task<KeySender::ChordOutcome> XTestKeySender::pasteInto(std::optional<RunningApplication>, PasteChord chord,
                                                               Check check)
{
    // Only the chord's own keys are waited for: with modifiers lifted around it, a chord beside a
    // held key pastes as it is, and the clipboard was checked right before.
    const std::shared_ptr<bool> alive = m_alive;
    Display *display = m_connection.display();
    const unsigned key = XKeysymToKeycode(display, chord == PasteChord::shiftInsert ? XK_Insert : XK_v);
    if (key != 0) {
        std::vector<unsigned> chordKey(1, key);
        co_await waitForHeldKeys(std::move(chordKey));
    }
    if (!*alive)
        co_return ChordOutcome::failed;
    // The user may have turned to another window while holding the key.
    if (check && check() != Typing::Stop::none)
        co_return ChordOutcome::failed;
    co_return sendPaste(chord) ? ChordOutcome::posted : ChordOutcome::failed;
}

QCoro::Task<KeySender::ChordOutcome> XTestKeySender::typeInto(std::optional<RunningApplication> target, QString text)
{
    const Typing typing = co_await typeTextInto(std::move(target), std::move(text), {});
    co_return typing.outcome;
}

QCoro::Task<KeySender::Typing> XTestKeySender::typeTextInto(std::optional<RunningApplication> target, QString text,
                                                            Check check)
{
    using Stop = Typing::Stop;
    using Slot = X11SpareKeyRecord::Slot;
    if (!canType({}, text))
        co_return Typing {};
    const std::shared_ptr<bool> alive = m_alive;
    co_await waitForHeldKeys(std::vector<unsigned>());
    if (!*alive)
        co_return Typing {};
    if (check) {
        if (const Stop stop = check(); stop != Stop::none)
            co_return Typing {ChordOutcome::failed, 0, stop};
    }
    Display *display = m_connection.display();
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const quint64 typing = ++m_lastTyping;
    beforeChord();
    // The caller has just checked that the target is in front: the window that has the keyboard
    // now is the one the text is meant for.
    const unsigned long focus = focusedWindow();
    const unsigned long pingable
        = pingableWindow(focus, target ? std::optional<unsigned long>(target->window) : std::nullopt);
    watchKeyPresses(true);
    const qint64 othersBefore = othersKeyPresses();
    // On every way out, this typing's watch ends and its spares are given back once read.
    const TypingScope scope([this, alive, typing] {
        if (!*alive)
            return;
        watchKeyPresses(false);
        emptySparesLater(typing);
    });
    const auto stopped = [&](qsizetype typed, Stop stop) { return Typing {ChordOutcome::failed, typed, stop}; };

    // Some clients read the map only when they get to a key, well after its press (alacritty):
    // each character without a key gets a spare of its own for the whole run, mapped before its
    // keys go, and a spare is mapped anew only once the keys that used it were surely read.
    const QList<uint> characters = text.toUcs4();
    qsizetype next = 0;
    qsizetype typed = 0;
    bool sent = false;
    while (next < characters.size()) {
        const Keyboard keyboard(display);
        std::vector<unsigned> spares = spareKeycodes(typing);
        // Keys the user still holds are typed around: their symbols go on spares.
        const std::vector<unsigned> held = heldKeys();
        std::vector<Slot> spareSymbols;
        // This typing's spares that already hold a symbol serve it again without a change.
        std::vector<unsigned> kept;
        std::vector<std::pair<Key, unsigned long>> run;
        qsizetype end = next;
        qsizetype runTyped = typed;
        for (; end < characters.size(); ++end) {
            const unsigned long keysym = *keysymFor(char32_t(characters.at(end)));
            std::optional<Key> key = keyFor(keyboard, keysym, held);
            if (!key) {
                const auto slot = std::find_if(spareSymbols.cbegin(), spareSymbols.cend(),
                                               [keysym](const Slot &entry) { return entry.lower == keysym; });
                // Not one this run maps anew.
                const auto own = std::find_if(m_mapped.cbegin(), m_mapped.cend(), [&](const auto &entry) {
                    return entry.second.typing == typing && !entry.second.ended && entry.second.slot.lower == keysym
                        && entry.second.slot.upper == keysym
                        && std::none_of(spareSymbols.cbegin(), spareSymbols.cend(),
                                        [&](const Slot &taken) { return taken.code == entry.first; });
                });
                if (slot != spareSymbols.cend()) {
                    key = Key {slot->code, false};
                } else if (own != m_mapped.cend() && holds(own->second.slot)) {
                    key = Key {own->first, false};
                    kept.push_back(own->first);
                    spares.erase(std::remove(spares.begin(), spares.end(), own->first), spares.end());
                } else {
                    if (spares.empty())
                        break;
                    // The same symbol on both levels: a latched or held Shift can't change it.
                    spareSymbols.push_back(Slot {spares.front(), keysym, keysym});
                    spares.erase(spares.begin());
                    key = Key {spareSymbols.back().code, false};
                }
            }
            if (key->shifted && shift == 0)
                co_return stopped(typed, Stop::none);
            run.emplace_back(*key, keysym);
            runTyped += QChar::requiresSurrogates(characters.at(end)) ? 2 : 1;
        }
        if (run.empty()) {
            // Every spare holds keys the target has yet to read: wait until it has read some, for
            // a generous while; past that the rest is not typed, and the spares keep their symbols.
            // A reader without pings gets its bound, however long that is.
            auto deadline = std::chrono::steady_clock::now() + m_readWait;
            for (const auto &[id, reading] : m_readings)
                if (reading.ping == 0)
                    deadline = std::max(deadline, reading.readBy);
            while (*alive && spareKeycodes(typing).empty() && std::chrono::steady_clock::now() < deadline) {
                // A cancel (or a window the user turned to) ends the wait, not only the next run.
                if (check) {
                    if (const Stop stop = check(); stop != Stop::none)
                        co_return stopped(typed, stop);
                }
                // Pongs read from the socket meanwhile wait in the queue.
                m_connection.drain();
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
                m_connection.drain();
            }
            if (!*alive || spareKeycodes(typing).empty())
                co_return stopped(typed, Stop::none);
            continue;
        }
        if (!spareSymbols.empty()) {
            mapSpares(typing, spareSymbols);
            // Nothing goes in that wouldn't come out as it is.
            const Keyboard mapped(display);
            for (const auto &[key, keysym] : run)
                if (mapped.typedBy(key.code, key.shifted ? ShiftMask : 0) != KeySym(keysym))
                    co_return stopped(typed, Stop::none);
        }
        if (sent) {
            // Asked at the moment the run goes: a window the user turned to, or a key the user
            // pressed, ends the typing here.
            if (focusedWindow() != focus)
                co_return stopped(typed, Stop::targetLeft);
            if (othersKeyPresses() != othersBefore)
                co_return stopped(typed, Stop::userKey);
        }
        // The caller's look, right before the keys go.
        if (check) {
            if (const Stop stop = check(); stop != Stop::none)
                co_return stopped(typed, stop);
        }
        // A latch would apply to the first key; the user's key would have taken it too.
        if (keyboard.latchedMods != 0)
            XkbLatchModifiers(display, XkbUseCoreKbd, keyboard.latchedMods, 0);
        if (keyboard.latchedGroup != 0)
            XkbLatchGroup(display, XkbUseCoreKbd, 0);
        std::vector<std::pair<unsigned, bool>> keys;
        keys.reserve(run.size() * 4);
        for (const auto &[key, keysym] : run) {
            if (key.shifted)
                keys.emplace_back(shift, true);
            keys.emplace_back(key.code, true);
            keys.emplace_back(key.code, false);
            if (key.shifted)
                keys.emplace_back(shift, false);
        }
        // Qt 5 rebuilds its keyboard state when the map changes and can lose a locked second
        // group there (a key of the second group then typed its first group's symbol): a notice
        // of the group right before the keys sets it again.
        if (!spareSymbols.empty() && keyboard.group != 0) {
            XkbLockGroup(display, XkbUseCoreKbd, 0);
            XkbLockGroup(display, XkbUseCoreKbd, keyboard.group);
        }
        // Caps Lock and Shift Lock off for the run, and on again right after it.
        sendWithModifiersLifted(keys, keyboard.unlocked);
        sent = true;
        // The run's spares keep their symbols until the target has read its keys.
        if (!spareSymbols.empty() || !kept.empty()) {
            const quint64 reading = startReading(focus, pingable);
            for (const Slot &slot : spareSymbols)
                m_mapped[slot.code].reading = reading;
            for (unsigned code : kept)
                m_mapped[code].reading = reading;
        }
        next = end;
        typed = runTyped;
    }
    co_return Typing {ChordOutcome::posted, text.size(), Stop::none};
}

bool XTestKeySender::hasKeyFor(int keysym) const
{
    Display *display = m_connection.display();
    if (!display)
        return false;
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    if (!keysyms)
        return false;
    const qsizetype count = qsizetype(maximum - minimum + 1) * perKeycode;
    const bool found = std::find(keysyms, keysyms + count, KeySym(keysym)) != keysyms + count;
    XFree(keysyms);
    return found;
}

} // namespace quill
