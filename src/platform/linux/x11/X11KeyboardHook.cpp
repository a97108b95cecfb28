#include "platform/linux/x11/X11KeyboardHook.h"

#include "platform/linux/x11/X11KeyNames.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstring>
#include <vector>

// X11's headers come last: their macros (None, Bool, Status...) stay inside this file.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace quill {

namespace {

constexpr unsigned shortcutModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned xModifiers(KeyModifiers modifiers)
{
    unsigned mask = 0;
    if (modifiers.testFlag(KeyModifier::shift))
        mask |= ShiftMask;
    if (modifiers.testFlag(KeyModifier::control))
        mask |= ControlMask;
    if (modifiers.testFlag(KeyModifier::alt))
        mask |= Mod1Mask;
    if (modifiers.testFlag(KeyModifier::super))
        mask |= Mod4Mask;
    return mask;
}

// One passive grab: a keycode under exactly these modifiers (the lock variants are added).
struct KeyGrab
{
    unsigned keycode = 0;
    unsigned modifiers = 0;

    bool operator==(const KeyGrab &) const = default;
};

size_t qHash(const KeyGrab &grab, size_t seed = 0)
{
    return ::qHash((quint64(grab.keycode) << 32) | grab.modifiers, seed);
}

// The key under each union of the four modifiers on its own, never AnyModifier: a server refuses
// an AnyModifier grab whole when the window manager holds one combination (Alt-Escape).
QList<KeyGrab> underEveryModifierSet(unsigned keycode)
{
    const unsigned modifiers[] = {ShiftMask, ControlMask, Mod1Mask, Mod4Mask};
    QList<KeyGrab> requests;
    for (unsigned subset = 0; subset < 16; ++subset) {
        unsigned mask = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (subset & (1u << bit))
                mask |= modifiers[bit];
        }
        requests.append({keycode, mask});
    }
    return requests;
}

// Collects the errors of the requests sent on one connection while it lives; errors of other
// connections go on to the handler that was installed before (Qt's, in the application).
class ErrorTrap
{
public:
    explicit ErrorTrap(Display *display)
        : m_display(display)
        , m_outer(s_active)
    {
        s_active = this;
        m_previous = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap()
    {
        XSetErrorHandler(m_previous);
        s_active = m_outer;
    }
    ErrorTrap(const ErrorTrap &) = delete;
    ErrorTrap &operator=(const ErrorTrap &) = delete;

    // Returns once the server has answered every request sent so far.
    void sync() { XSync(m_display, False); }
    // Whether a request with a serial in [first, last] failed.
    bool failed(unsigned long first, unsigned long last) const
    {
        for (unsigned long serial : m_failedSerials) {
            if (serial >= first && serial <= last)
                return true;
        }
        return false;
    }

private:
    static int handle(Display *display, XErrorEvent *error)
    {
        ErrorTrap *trap = s_active;
        if (trap && display == trap->m_display) {
            trap->m_failedSerials.push_back(error->serial);
            return 0;
        }
        return trap && trap->m_previous ? trap->m_previous(display, error) : 0;
    }

    static inline ErrorTrap *s_active = nullptr;
    Display *m_display;
    ErrorTrap *m_outer;
    XErrorHandler m_previous = nullptr;
    std::vector<unsigned long> m_failedSerials;
};

bool isDown(const char (&keys)[32], unsigned keycode)
{
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8)));
}

// The modifier keys down now, lock keys left out: their state is a mode, not a held key.
QList<unsigned> heldModifierKeys(Display *display, const char (&keys)[32])
{
    QList<unsigned> result;
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return result;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex)
            continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code == 0 || !isDown(keys, code) || result.contains(code))
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            if (sym != XK_Num_Lock && sym != XK_Caps_Lock && sym != XK_Shift_Lock && sym != XK_Scroll_Lock)
                result.append(code);
        }
    }
    XFreeModifiermap(map);
    return result;
}

} // namespace

struct X11KeyboardHook::Private
{
    enum class State { grabbed, refused, noKey };
    struct Entry
    {
        KeyCombination combination;
        KeyGrab grab;
        State state = State::noKey;
    };
    struct GrabRecord
    {
        int owners = 0;
        QList<unsigned> lockVariants; // as grabbed, to ungrab the same
    };
    struct Held
    {
        KeyCombination combination;
        unsigned keycode = 0;
    };

    explicit Private(X11KeyboardHook *hook, QString name)
        : q(hook)
        , displayName(std::move(name))
    {
    }

    QList<unsigned> lockVariants() const;
    unsigned numLockModifier() const;
    unsigned keycodeFor(const QString &keyName) const;
    // A new grab freezes the keyboard when it fires with `keyboardMode` GrabModeSync; a grab
    // already held keeps its mode.
    QList<bool> grab(const QList<KeyGrab> &requests, int keyboardMode = GrabModeAsync);
    void ungrab(const QList<KeyGrab> &requests);
    void ungrabAll();
    // Grabs what `combinations` asks for and drops the rest. New grabs come before the old ones
    // go, so a key that moved never goes unwatched.
    void reconcile(bool retryRefused);
    QList<KeyCombination> refused() const;
    // The retry runs only while something is refused: an idle hook wakes nobody.
    void updateRetry();
    QList<KeyGrab> escapeRequests() const;
    bool regrabEscape();
    void keyboardChanged();
    void selectRawRelease(bool on);
    // Takes every repeat of a shortcut's key while it is held, whatever the modifiers then:
    // once the keyboard is given back (for a chord of ours), a hand letting go of the modifiers
    // before the key would otherwise have the server's repeats of it typed into the window in
    // front (spaces, or a NUL for Ctrl+Space in a terminal). The grabs freeze the keyboard when
    // they fire, so that keys posted meanwhile (the chord's) wait instead of being taken by us.
    void catchRepeats(unsigned keycode);
    void releaseRepeats(unsigned keycode);
    // Lets a key that a grab of ours took by mistake go on to the window in front.
    void replayKey();
    // Keeps the keyboard until the keys of the shortcut just pressed (its key and the modifiers
    // held with it) are up, so that not even their releases reach the window in front.
    void holdUntilReleased(unsigned keycode);
    void endHold();
    // rxvt-unicode starts its ISO 14755 symbol entry when it sees Ctrl and Shift go down with no
    // key after them, as a shortcut on them shows it before we take the shortcut's key. The next
    // release with either up then turns the entry into a keycap mode, in which the key released
    // after that becomes its symbol (a paste's Insert "⎀") and presses go nowhere; a hex digit
    // typed meanwhile is taken for a code point instead. A key press that types nothing ends the
    // entry: Control's, with no modifier held.
    void endSymbolEntry();
    // The top-level window with the focus when it is rxvt-unicode's; 0 otherwise.
    Window focusedSymbolEntryWindow();
    void handle(XEvent &event, const QPointer<X11KeyboardHook> &alive);
    void keyPressed(unsigned keycode, unsigned state, const QPointer<X11KeyboardHook> &alive);
    void keyReleased(unsigned keycode);

    X11KeyboardHook *q;
    QString displayName;
    Display *display = nullptr;
    Window root = 0;
    int xkbEventBase = 0;
    int xiOpcode = 0;
    unsigned numLockMask = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    // Another program may let go of a shortcut it held: refused ones are tried again.
    QTimer retryTimer;
    bool drainQueued = false;
    bool keyboardChangePending = false;

    QList<KeyCombination> combinations;
    QList<Entry> entries;
    QHash<KeyGrab, GrabRecord> grabs;

    bool escapeGrabbed = false;
    unsigned escapeKeycode = 0;
    QList<KeyGrab> escapeGrabs; // the ones that succeeded

    QList<Held> held;
    QHash<unsigned, QList<KeyGrab>> repeatGrabs; // by keycode, the ones that succeeded
    bool rawReleaseSelected = false;
    // Keys still down that went with a shortcut we took; our grab lasts until they are up.
    QList<unsigned> holdKeys;
};

QList<unsigned> X11KeyboardHook::Private::lockVariants() const
{
    QList<unsigned> variants {0, LockMask};
    if (numLockMask != 0 && numLockMask != LockMask)
        variants << numLockMask << (numLockMask | LockMask);
    return variants;
}

unsigned X11KeyboardHook::Private::numLockModifier() const
{
    unsigned mask = 0;
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return 0;
    for (int modifier = 0; numLock != 0 && modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == numLock) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

unsigned X11KeyboardHook::Private::keycodeFor(const QString &keyName) const
{
    const auto keysym = keysymForKeyName(keyName);
    return keysym ? XKeysymToKeycode(display, KeySym(*keysym)) : 0;
}

QList<bool> X11KeyboardHook::Private::grab(const QList<KeyGrab> &requests, int keyboardMode)
{
    QList<bool> result(requests.size(), true);
    struct Pending
    {
        qsizetype index;
        unsigned long firstSerial;
        unsigned long lastSerial;
        QList<unsigned> variants;
    };
    std::vector<Pending> pending;
    QHash<KeyGrab, qsizetype> pendingIndex;
    QList<std::pair<qsizetype, qsizetype>> repeated; // (index, index of the same grab sent)
    {
        ErrorTrap trap(display);
        for (qsizetype i = 0; i < requests.size(); ++i) {
            const KeyGrab &request = requests[i];
            if (auto record = grabs.find(request); record != grabs.end()) {
                ++record->owners;
                continue;
            }
            if (auto same = pendingIndex.constFind(request); same != pendingIndex.cend()) {
                repeated.append({i, *same});
                continue;
            }
            Pending sent {i, NextRequest(display), 0, lockVariants()};
            for (unsigned variant : sent.variants) {
                XGrabKey(display, int(request.keycode), request.modifiers | variant, root, False, GrabModeAsync,
                         keyboardMode);
            }
            sent.lastSerial = NextRequest(display) - 1;
            pendingIndex.insert(request, i);
            pending.push_back(sent);
        }
        if (pending.empty())
            return result;
        // A grab that another client holds fails with BadAccess, asynchronously.
        trap.sync();
        for (const Pending &sent : pending) {
            const KeyGrab &request = requests[sent.index];
            if (trap.failed(sent.firstSerial, sent.lastSerial)) {
                result[sent.index] = false;
                // Ours only: the other client's grab stays.
                for (unsigned variant : sent.variants)
                    XUngrabKey(display, int(request.keycode), request.modifiers | variant, root);
            } else {
                grabs.insert(request, GrabRecord {1, sent.variants});
            }
        }
        trap.sync();
    }
    for (const auto &[index, same] : repeated) {
        result[index] = result[same];
        if (result[index])
            ++grabs[requests[index]].owners;
    }
    return result;
}

void X11KeyboardHook::Private::ungrab(const QList<KeyGrab> &requests)
{
    bool sent = false;
    for (const KeyGrab &request : requests) {
        auto record = grabs.find(request);
        if (record == grabs.end() || --record->owners > 0)
            continue;
        for (unsigned variant : record->lockVariants)
            XUngrabKey(display, int(request.keycode), request.modifiers | variant, root);
        grabs.erase(record);
        sent = true;
    }
    if (sent)
        XFlush(display);
}

void X11KeyboardHook::Private::ungrabAll()
{
    for (auto record = grabs.cbegin(); record != grabs.cend(); ++record) {
        for (unsigned variant : record->lockVariants)
            XUngrabKey(display, int(record.key().keycode), record.key().modifiers | variant, root);
    }
    grabs.clear();
    XFlush(display);
}

void X11KeyboardHook::Private::reconcile(bool retryRefused)
{
    QList<Entry> next;
    QList<KeyGrab> released;
    QList<KeyGrab> requests;
    QList<qsizetype> requestEntries;
    for (const KeyCombination &combination : combinations) {
        const Entry *old = nullptr;
        for (const Entry &entry : entries) {
            if (entry.combination == combination)
                old = &entry;
        }
        const KeyGrab wanted {keycodeFor(combination.keyName), xModifiers(combination.modifiers)};
        if (old && old->grab == wanted && old->state != State::noKey
            && (old->state == State::grabbed || !retryRefused)) {
            next.append(*old);
            continue;
        }
        if (old && old->state == State::grabbed)
            released.append(old->grab);
        if (wanted.keycode == 0) {
            next.append({combination, wanted, State::noKey});
            continue;
        }
        requestEntries.append(next.size());
        next.append({combination, wanted, State::refused});
        requests.append(wanted);
    }
    for (const Entry &entry : entries) {
        if (entry.state == State::grabbed && !combinations.contains(entry.combination))
            released.append(entry.grab);
    }
    const QList<bool> granted = grab(requests);
    for (qsizetype i = 0; i < requests.size(); ++i)
        next[requestEntries[i]].state = granted[i] ? State::grabbed : State::refused;
    ungrab(released);
    entries = next;
}

QList<KeyCombination> X11KeyboardHook::Private::refused() const
{
    QList<KeyCombination> result;
    for (const Entry &entry : entries) {
        if (entry.state == State::refused)
            result.append(entry.combination);
    }
    return result;
}

void X11KeyboardHook::Private::updateRetry()
{
    if (display && !refused().isEmpty()) {
        if (!retryTimer.isActive())
            retryTimer.start();
    } else {
        retryTimer.stop();
    }
}

QList<KeyGrab> X11KeyboardHook::Private::escapeRequests() const { return underEveryModifierSet(escapeKeycode); }

bool X11KeyboardHook::Private::regrabEscape()
{
    const QList<KeyGrab> old = escapeGrabs;
    escapeGrabs.clear();
    escapeKeycode = XKeysymToKeycode(display, XK_Escape);
    bool plainGrabbed = false;
    if (escapeKeycode != 0) {
        const QList<KeyGrab> requests = escapeRequests();
        const QList<bool> granted = grab(requests);
        for (qsizetype i = 0; i < requests.size(); ++i) {
            if (granted[i])
                escapeGrabs.append(requests[i]);
        }
        plainGrabbed = granted.value(0);
    }
    ungrab(old);
    return plainGrabbed;
}

void X11KeyboardHook::Private::keyboardChanged()
{
    keyboardChangePending = false;
    const QList<KeyCombination> refusedBefore = refused();
    const unsigned locks = numLockModifier();
    if (locks != numLockMask) {
        // Every grab needs other lock variants: start over.
        ungrabAll();
        entries.clear();
        escapeGrabs.clear();
        repeatGrabs.clear();
        numLockMask = locks;
        for (const Held &key : std::as_const(held))
            catchRepeats(key.keycode);
    }
    reconcile(false);
    if (escapeGrabbed && (escapeGrabs.isEmpty() || XKeysymToKeycode(display, XK_Escape) != escapeKeycode))
        regrabEscape();
    updateRetry();
    if (refused() != refusedBefore)
        Q_EMIT q->refusedCombinationsChanged(refused());
}

void X11KeyboardHook::Private::selectRawRelease(bool on)
{
    if (rawReleaseSelected == on)
        return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on)
        XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask {XIAllMasterDevices, int(sizeof(bits)), bits};
    XISelectEvents(display, root, &mask, 1);
    rawReleaseSelected = on;
}

void X11KeyboardHook::Private::handle(XEvent &event, const QPointer<X11KeyboardHook> &alive)
{
    if (event.type == KeyPress || event.type == KeyRelease) {
        if (event.type == KeyPress)
            keyPressed(event.xkey.keycode, event.xkey.state, alive);
        else // only while a grab of ours is active; otherwise the raw event reports it
            keyReleased(event.xkey.keycode);
        // The next key event, while we hold the keyboard.
        if (alive && display && !holdKeys.isEmpty())
            XAllowEvents(display, SyncKeyboard, CurrentTime);
    } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
        if (XGetEventData(display, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyRelease)
                keyReleased(unsigned(static_cast<const XIRawEvent *>(event.xcookie.data)->detail));
            XFreeEventData(display, &event.xcookie);
        }
    } else if (event.type == xkbEventBase) {
        auto *xkb = reinterpret_cast<XkbEvent *>(&event);
        if (xkb->any.xkb_type == XkbNewKeyboardNotify || xkb->any.xkb_type == XkbMapNotify) {
            XkbRefreshKeyboardMapping(&xkb->map);
            keyboardChangePending = true;
        }
    } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        keyboardChangePending = true;
    }
}

void X11KeyboardHook::Private::catchRepeats(unsigned keycode)
{
    if (repeatGrabs.contains(keycode))
        return;
    const QList<KeyGrab> requests = underEveryModifierSet(keycode);
    const QList<bool> granted = grab(requests, GrabModeSync);
    QList<KeyGrab> &ours = repeatGrabs[keycode];
    for (qsizetype i = 0; i < requests.size(); ++i) {
        if (granted[i])
            ours.append(requests[i]);
    }
}

void X11KeyboardHook::Private::releaseRepeats(unsigned keycode) { ungrab(repeatGrabs.take(keycode)); }

void X11KeyboardHook::Private::replayKey()
{
    // Only a key that fired one of our freezing grabs can be replayed; the server ignores it
    // otherwise. The replay skips every grab on the root window, ours and others'.
    XAllowEvents(display, ReplayKeyboard, CurrentTime);
}

void X11KeyboardHook::Private::holdUntilReleased(unsigned keycode)
{
    // The key's passive grab ends with the key's own release; an active grab of ours outlasts it
    // until the modifiers are up too, so that not even their releases reach the window in front.
    // The grab is synchronous: the server hands us one key event at a time, so that a key typed
    // after the last release waits in the server and goes to the window in front once we let go,
    // instead of being taken by us. What that window saw of the shortcut (its modifiers going
    // down) it saw before now: end what they began there before anything else reaches it.
    endSymbolEntry();
    if (XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeSync, CurrentTime) != GrabSuccess) {
        endHold();
        return;
    }
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // What went up before the grab took effect went where it went.
    QList<unsigned> still = heldModifierKeys(display, keys);
    for (unsigned code : holdKeys + QList<unsigned> {keycode}) {
        if (isDown(keys, code) && !still.contains(code))
            still.append(code);
    }
    holdKeys = still;
    if (holdKeys.isEmpty())
        endHold();
}

void X11KeyboardHook::Private::endHold()
{
    holdKeys.clear();
    XUngrabKeyboard(display, CurrentTime);
    XFlush(display);
}

Window X11KeyboardHook::Private::focusedSymbolEntryWindow()
{
    ErrorTrap trap(display); // the focus window may be gone by the time we ask about it
    Window window = 0;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    // The focus is on the top-level window or one inside it; the top-level one has the class.
    while (window != 0 && window != PointerRoot && window != root) {
        XClassHint hint {nullptr, nullptr};
        if (XGetClassHint(display, window, &hint)) {
            const bool rxvt = hint.res_class && std::strcmp(hint.res_class, "URxvt") == 0;
            XFree(hint.res_name);
            XFree(hint.res_class);
            return rxvt ? window : 0;
        }
        Window treeRoot = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &treeRoot, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        window = parent;
    }
    return 0;
}

void X11KeyboardHook::Private::endSymbolEntry()
{
    const Window window = focusedSymbolEntryWindow();
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    if (window == 0 || control == 0)
        return;
    XEvent event {};
    event.xkey.type = KeyPress;
    event.xkey.display = display;
    event.xkey.window = window;
    event.xkey.root = root;
    event.xkey.time = CurrentTime;
    event.xkey.keycode = control;
    event.xkey.same_screen = True;
    // With no event mask it goes to the window's own client alone: neither the window manager
    // nor an input method sees a key that nobody pressed.
    ErrorTrap trap(display);
    XSendEvent(display, window, False, NoEventMask, &event);
    trap.sync();
}

void X11KeyboardHook::Private::keyPressed(unsigned keycode, unsigned state, const QPointer<X11KeyboardHook> &alive)
{
    const bool holding = !holdKeys.isEmpty();
    // Signals get copies: a receiver may change what the hook holds.
    for (const Held &key : std::as_const(held)) {
        if (key.keycode == keycode) {
            // A repeat. Once the keyboard was given back for a chord of ours, a repeat takes it
            // again through the passive grab: give it back at once, the chord may be on its way.
            if (!holding)
                endHold();
            const KeyCombination combination = key.combination;
            Q_EMIT q->combinationEvent(combination, Transition::repeat);
            return;
        }
    }
    const unsigned modifiers = state & shortcutModifierMask;
    for (const Entry &entry : std::as_const(entries)) {
        if (entry.state == State::grabbed && entry.grab.keycode == keycode && entry.grab.modifiers == modifiers) {
            const KeyCombination combination = entry.combination;
            held.append({combination, keycode});
            selectRawRelease(true);
            holdUntilReleased(keycode);
            catchRepeats(keycode);
            Q_EMIT q->combinationEvent(combination, Transition::press);
            return;
        }
    }
    if (escapeGrabbed && keycode == escapeKeycode) {
        holdUntilReleased(keycode);
        if (alive)
            Q_EMIT q->escapePressed();
        return;
    }
    // Another key while a shortcut's keys are held: it goes nowhere, its release neither.
    if (holding) {
        if (!holdKeys.contains(keycode))
            holdKeys.append(keycode);
        return;
    }
    // A key that a repeat grab took after its shortcut's key went up, before we had let go of
    // the grabs (a space typed right after the shortcut): the user's, for the window in front.
    replayKey();
    endHold();
}

void X11KeyboardHook::Private::keyReleased(unsigned keycode)
{
    // The core release (ours while we hold the keyboard) and the raw one both come here.
    if (holdKeys.removeAll(keycode) > 0 && holdKeys.isEmpty())
        endHold();
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (held[i].keycode != keycode)
            continue;
        const KeyCombination combination = held.takeAt(i).combination;
        releaseRepeats(keycode);
        if (held.isEmpty()) {
            selectRawRelease(false);
            XFlush(display);
        }
        Q_EMIT q->combinationEvent(combination, Transition::release);
        return;
    }
}

X11KeyboardHook::X11KeyboardHook(QString displayName, QObject *parent)
    : KeyboardHook(parent)
    , d(std::make_unique<Private>(this, std::move(displayName)))
{
    d->retryTimer.setInterval(std::chrono::seconds(5));
    connect(&d->retryTimer, &QTimer::timeout, this, &X11KeyboardHook::retryRefused);
}

X11KeyboardHook::~X11KeyboardHook() { stop(); }

bool X11KeyboardHook::start()
{
    if (d->display)
        return true;
    const QByteArray name = d->displayName.toLocal8Bit();
    Display *display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display)
        return false;

    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    int xiEvent = 0, xiError = 0, xiMajor = 2, xiMinor = 2;
    if (!XkbQueryExtension(display, &xkbOpcode, &d->xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)
        || !XQueryExtension(display, "XInputExtension", &d->xiOpcode, &xiEvent, &xiError)
        || XIQueryVersion(display, &xiMajor, &xiMinor) != Success || xiMajor * 100 + xiMinor < 202) {
        XCloseDisplay(display);
        return false;
    }
    d->display = display;
    d->root = DefaultRootWindow(display);

    // Otherwise a held key sends a release before each repeat.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    const unsigned long keyboardEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display, XkbUseCoreKbd, keyboardEvents, keyboardEvents);
    d->numLockMask = d->numLockModifier();

    d->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, &X11KeyboardHook::processEvents);

    d->reconcile(true);
    if (!d->refused().isEmpty())
        Q_EMIT refusedCombinationsChanged(d->refused());
    d->updateRetry();
    scheduleProcessEvents();
    return true;
}

void X11KeyboardHook::retryRefused()
{
    if (!d->display)
        return;
    const QList<KeyCombination> before = d->refused();
    if (before.isEmpty())
        return;
    d->reconcile(true);
    d->updateRetry();
    scheduleProcessEvents();
    if (d->refused() != before)
        Q_EMIT refusedCombinationsChanged(d->refused());
}

void X11KeyboardHook::stop()
{
    if (!d->display)
        return;
    d->notifier.reset();
    d->retryTimer.stop();
    // Every grab of ours ends with the connection.
    XCloseDisplay(d->display);
    d->display = nullptr;
    d->entries.clear();
    d->grabs.clear();
    d->held.clear();
    d->repeatGrabs.clear();
    d->holdKeys.clear();
    d->escapeGrabs.clear();
    d->escapeGrabbed = false;
    d->rawReleaseSelected = false;
    d->keyboardChangePending = false;
}

bool X11KeyboardHook::isRunning() const { return d->display != nullptr; }

QList<KeyCombination> X11KeyboardHook::setCombinations(const QList<KeyCombination> &combinations)
{
    d->combinations.clear();
    for (const KeyCombination &combination : combinations) {
        if (!d->combinations.contains(combination))
            d->combinations.append(combination);
    }
    if (!d->display)
        return {};
    d->reconcile(true);
    d->updateRetry();
    scheduleProcessEvents();
    return d->refused();
}

QList<KeyCombination> X11KeyboardHook::combinations() const { return d->combinations; }

bool X11KeyboardHook::grabEscape()
{
    if (!d->display)
        return false;
    d->escapeGrabbed = d->regrabEscape();
    if (!d->escapeGrabbed)
        d->ungrab(std::exchange(d->escapeGrabs, {}));
    scheduleProcessEvents();
    return d->escapeGrabbed;
}

void X11KeyboardHook::ungrabEscape()
{
    if (!d->display)
        return;
    d->escapeGrabbed = false;
    d->ungrab(std::exchange(d->escapeGrabs, {}));
    // Escape is the application's again once this returns.
    XSync(d->display, False);
    scheduleProcessEvents();
}

void X11KeyboardHook::releaseKeyboard()
{
    if (!d->display)
        return;
    // What the user did while we held the keyboard waits in the server, one event at a time:
    // take it in first, so that the releases of the shortcut's keys that already happened stay
    // ours. Only keys still down go to the application in front.
    const QPointer<X11KeyboardHook> alive(this);
    for (int round = 0; round < 64 && alive && d->display && !d->holdKeys.isEmpty(); ++round) {
        XSync(d->display, False);
        if (XPending(d->display) == 0)
            break;
        while (alive && d->display && XPending(d->display) > 0) {
            XEvent event;
            XNextEvent(d->display, &event);
            d->handle(event, alive);
        }
    }
    if (!alive || !d->display)
        return;
    d->holdKeys.clear();
    XUngrabKeyboard(d->display, CurrentTime);
    XSync(d->display, False);
    scheduleProcessEvents();
    // A chord sent while the user holds modifiers lifts them around its keys and presses them
    // again after: a terminal then sees Ctrl and Shift go down once more. Once the chord is out
    // (it is sent before control returns to the event loop), end what that began.
    char keys[32] = {};
    XQueryKeymap(d->display, keys);
    if (!heldModifierKeys(d->display, keys).isEmpty()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!d->display)
                    return;
                d->endSymbolEntry();
                scheduleProcessEvents();
            },
            Qt::QueuedConnection);
    }
}

void X11KeyboardHook::scheduleProcessEvents()
{
    // A call that waited for the server may have read events into Xlib's queue, which the
    // socket notifier never sees.
    if (d->drainQueued)
        return;
    d->drainQueued = true;
    QMetaObject::invokeMethod(this, &X11KeyboardHook::processEvents, Qt::QueuedConnection);
}

void X11KeyboardHook::processEvents()
{
    d->drainQueued = false;
    const QPointer<X11KeyboardHook> alive(this);
    while (alive && d->display) {
        if (XPending(d->display) > 0) {
            XEvent event;
            XNextEvent(d->display, &event);
            d->handle(event, alive);
        } else if (d->keyboardChangePending) {
            d->keyboardChanged();
        } else {
            break;
        }
    }
}

} // namespace quill
