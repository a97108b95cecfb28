#include "platform/linux/x11/XTestKeySender.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <QCoroTimer>
#include <QString>
#include <QTimer>

#include <algorithm>

namespace quill {

namespace {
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
    m_available = XTestQueryExtension(connection.display(), &event, &error, &major, &minor);
}

bool XTestKeySender::sendWithModifiersLifted(const std::vector<std::pair<unsigned, bool>> &keys)
{
    Display *display = m_connection.display();
    // Snapshot of what the user holds as the sequence starts; a modifier let go before this is
    // never pressed again. The whole sequence then goes out in one batch.
    const std::vector<unsigned> held = heldModifiers(display);
    for (unsigned code : held)
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (const auto &[code, down] : keys)
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    for (unsigned code : held)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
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
    if (!m_spareToEmpty.empty() && m_connection.isValid())
        for (unsigned spare : m_spareToEmpty)
            mapSpare(spare, NoSymbol);
}

void XTestKeySender::emptySparesLater(const std::vector<unsigned> &spares)
{
    for (unsigned spare : spares)
        if (std::find(m_spareToEmpty.cbegin(), m_spareToEmpty.cend(), spare) == m_spareToEmpty.cend())
            m_spareToEmpty.push_back(spare);
    const quint64 typing = m_typings;
    QTimer::singleShot(remapRead, Qt::PreciseTimer, [this, alive = std::weak_ptr<bool>(m_alive), typing] {
        if (alive.expired() || !*alive.lock() || typing != m_typings)
            return;
        for (unsigned spare : m_spareToEmpty)
            mapSpare(spare, NoSymbol);
        m_spareToEmpty.clear();
    });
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

std::optional<XTestKeySender::Key> XTestKeySender::keyFor(unsigned long keysym) const
{
    Display *display = m_connection.display();
    XkbStateRec state {};
    XkbGetState(display, XkbUseCoreKbd, &state);
    // Caps Lock would turn the case of a letter: such keys go through a spare instead.
    const bool capsLocked = (state.locked_mods & LockMask) != 0;
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    for (int code = minimum; code <= maximum; ++code) {
        for (unsigned level = 0; level < 2; ++level) {
            if (XkbKeycodeToKeysym(display, KeyCode(code), state.group, level) != keysym)
                continue;
            const KeySym lower = XkbKeycodeToKeysym(display, KeyCode(code), state.group, 0);
            const KeySym upper = XkbKeycodeToKeysym(display, KeyCode(code), state.group, 1);
            KeySym lowerCase = 0, upperCase = 0;
            XConvertCase(lower, &lowerCase, &upperCase);
            if (capsLocked && lowerCase != upperCase && upper == upperCase)
                return std::nullopt;
            return Key {unsigned(code), level == 1};
        }
    }
    return std::nullopt;
}

std::vector<unsigned> XTestKeySender::spareKeycodes() const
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
        if (std::all_of(first, first + perKeycode, [](KeySym sym) { return sym == NoSymbol; }))
            spares.push_back(unsigned(code));
    }
    XFree(keysyms);
    return spares;
}

void XTestKeySender::mapSpare(unsigned code, unsigned long keysym)
{
    Display *display = m_connection.display();
    // The same symbol on both levels: Shift or Caps Lock held change nothing.
    KeySym symbols[2] = {KeySym(keysym), KeySym(keysym)};
    XChangeKeyboardMapping(display, int(code), keysym == NoSymbol ? 1 : 2, symbols, 1);
    XSync(display, False);
}

bool XTestKeySender::canType(const std::optional<RunningApplication> &, const QString &text) const
{
    if (!m_available)
        return false;
    const QList<uint> characters = text.toUcs4();
    bool needsSpare = false;
    for (uint character : characters) {
        const std::optional<unsigned long> keysym = keysymFor(char32_t(character));
        if (!keysym)
            return false;
        needsSpare = needsSpare || !keyFor(*keysym);
    }
    return !needsSpare || !spareKeycodes().empty();
}

QCoro::Task<KeySender::ChordOutcome> XTestKeySender::typeInto(std::optional<RunningApplication>, QString text)
{
    if (!canType({}, text))
        co_return ChordOutcome::failed;
    const std::shared_ptr<bool> alive = m_alive;
    const KeyCode shift = XKeysymToKeycode(m_connection.display(), XK_Shift_L);
    const std::vector<unsigned> spares = spareKeycodes();
    std::vector<unsigned> used;
    // A restore still pending would empty spares this run maps.
    ++m_typings;
    beforeChord();
    // Some clients read the map only when they get to a key, well after its press (alacritty):
    // each character without a key gets a spare of its own for the whole run, mapped before its
    // keys go, and the spares are emptied only a while after the last key. A text with more such
    // characters than spares goes in runs.
    const QList<uint> characters = text.toUcs4();
    qsizetype next = 0;
    while (next < characters.size()) {
        std::vector<std::pair<unsigned long, unsigned>> mapped;
        std::vector<std::pair<unsigned, bool>> keys;
        for (; next < characters.size(); ++next) {
            const unsigned long keysym = *keysymFor(char32_t(characters.at(next)));
            if (const std::optional<Key> key = keyFor(keysym); key && (!key->shifted || shift != 0)) {
                if (key->shifted)
                    keys.emplace_back(shift, true);
                keys.emplace_back(key->code, true);
                keys.emplace_back(key->code, false);
                if (key->shifted)
                    keys.emplace_back(shift, false);
                continue;
            }
            auto spare = std::find_if(mapped.cbegin(), mapped.cend(),
                                      [keysym](const auto &entry) { return entry.first == keysym; });
            if (spare == mapped.cend()) {
                if (mapped.size() == spares.size())
                    break;
                mapped.emplace_back(keysym, spares.at(mapped.size()));
                spare = mapped.cend() - 1;
            }
            keys.emplace_back(spare->second, true);
            keys.emplace_back(spare->second, false);
        }
        if (!mapped.empty()) {
            for (const auto &[keysym, code] : mapped) {
                mapSpare(code, keysym);
                if (std::find(used.cbegin(), used.cend(), code) == used.cend())
                    used.push_back(code);
            }
            co_await QCoro::sleepFor(remapSettle);
            if (!*alive)
                co_return ChordOutcome::failed;
        }
        sendWithModifiersLifted(keys);
        // Another run maps the spares anew: this run's keys are read first.
        if (next < characters.size() && !mapped.empty()) {
            co_await QCoro::sleepFor(remapRead);
            if (!*alive)
                co_return ChordOutcome::failed;
        }
    }
    if (!used.empty())
        emptySparesLater(used);
    co_return ChordOutcome::posted;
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
