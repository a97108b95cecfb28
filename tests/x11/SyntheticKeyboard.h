// What the hotkey tests drive and watch on the test's X server: keys pressed with XTest, a plain
// window that records the keys reaching it, and key grabs of "another program".
// Keysyms and modifier masks are plain numbers here so that no X11 macro leaks into the tests.
#pragma once

#include <QList>

#include <chrono>
#include <functional>

struct _XDisplay;

namespace quill::test {

// Whether a person lets go of a shortcut's key before its modifiers, or of the modifiers first.
enum class ReleaseOrder { keyFirst, modifiersFirst };

// An X connection of its own that presses keys with XTest, as a user would.
class SyntheticKeyboard
{
public:
    SyntheticKeyboard();
    ~SyntheticKeyboard();
    SyntheticKeyboard(const SyntheticKeyboard &) = delete;
    SyntheticKeyboard &operator=(const SyntheticKeyboard &) = delete;

    bool isOpen() const { return m_display != nullptr; }
    // Reconnects, so that keysyms map through the current layout.
    void reopen();
    unsigned keycode(unsigned long keysym) const;

    void down(unsigned long keysym);
    void up(unsigned long keysym);
    void downCode(unsigned keycode);
    void upCode(unsigned keycode);
    // Modifiers down in order, the key down and up, the modifiers up in reverse order.
    void tap(const QList<unsigned long> &modifiers, unsigned long key);
    // A shortcut as a hand presses it: the modifiers and the key down one by one, a hand's
    // interval apart; whileHeld() (which waits for whatever it needs) once the key is down; held a
    // moment more (or for `hold`: a hand that lingers), then the keys up in the given order
    // (modifiers in reverse order), the same interval apart. The event loop runs throughout.
    void pressByHand(const QList<unsigned long> &modifiers, unsigned long key, ReleaseOrder order,
                     const std::function<void()> &whileHeld = {},
                     std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // Delay and interval of the server's key repeat.
    void setAutoRepeat(std::chrono::milliseconds delay, std::chrono::milliseconds interval);
    // Whether these lock modifiers (Lock = 2, Mod2 = 16...) are locked now.
    unsigned lockedModifiers() const;

    // A left click at a point of the screen, as a user's pointer would.
    void click(int x, int y);

    // A grab of another client on the root window; false when it was refused.
    bool grabElsewhere(unsigned long keysym, unsigned modifiers);
    void releaseElsewhere(unsigned long keysym, unsigned modifiers);

private:
    _XDisplay *m_display = nullptr;
};

// A top-level window of its own connection that takes the focus and records the keys it gets.
class KeyWitness
{
public:
    KeyWitness();
    ~KeyWitness();
    KeyWitness(const KeyWitness &) = delete;
    KeyWitness &operator=(const KeyWitness &) = delete;

    bool isReady() const { return m_window != 0; }
    void focus();
    // Keycodes pressed and released in this window since the last call, after the given marker
    // keycode has come (it is left out); false when it doesn't come.
    bool collectUntil(unsigned markerKeycode, QList<unsigned> *presses, QList<unsigned> *releases = nullptr,
                      std::chrono::milliseconds deadline = std::chrono::seconds(5));

private:
    _XDisplay *m_display = nullptr;
    unsigned long m_window = 0;
};

// Gives the input focus to a window of another client.
void focusWindow(unsigned long window);
// A viewable window whose WM_CLASS class is this one (0 when there is none), searched from the
// root down.
unsigned long viewableWindowOfClass(const char *windowClass);
// The window manager's _NET_ACTIVE_WINDOW (0 when unset) and the window with the input focus.
unsigned long activeWindow();
unsigned long focusedWindow();

} // namespace quill::test
