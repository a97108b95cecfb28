// Synthetic keys through the XTest extension, chosen by keysym so that any keyboard layout works:
// Ctrl+V (or a terminal's Ctrl+Shift+V) where some key gives "v", else Shift+Insert. Modifiers the user still holds (a
// shortcut that is not let go yet) are lifted around the keys and pressed again after. A typing first waits a moment
// for the other keys the user still holds to come up (a chord, for its own key), and types around those that don't.
// Text is typed key by key, each key chosen for what it types in the layout (group) in use: a character no key gives
// is put on a spare keycode (one with no symbols), holding it on both levels. Toolkits apply Caps Lock and Shift Lock
// to a key's symbols by rules of their own, so those locks are released for each run of keys and locked again right
// after it (every key event carries the state it was made in). A text with more such characters than spares goes in
// runs; before each run after the first the window that had the keyboard must still have it and the user must have
// pressed no key, else the typing stops there. Each typing owns its watch on the user's keys and the spares it
// mapped: another typing at the same time neither ends that watch nor takes or empties those spares. The spares get
// their empty map back after the typing, at quit, or at the next start after a crash (from a record written before
// they are mapped: only keycodes the layout leaves without symbols, that still hold what it says).
#pragma once

#include "platform/KeySender.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SpareKeyRecord.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quill {

class XTestKeySender final : public KeySender
{
public:
    explicit XTestKeySender(X11Connection &connection);
    ~XTestKeySender() override;

    bool isAvailable() const { return m_available; }
    bool sendPaste(PasteChord chord = PasteChord::controlV) override;
    bool sendBackspaces(int count) override;
    // Asked afresh each time, so a layout switch counts at once.
    bool hasKeyFor(int keysym) const override;
    bool canType(const std::optional<RunningApplication> &target, const QString &text) const override;
    QCoro::Task<> untilKeysUp() override;
    // The chord once its own keys are up, should the user hold one (at most heldKeysWait).
    QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord) override;
    QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication> target, QString text) override;
    QCoro::Task<Typing> typeTextInto(std::optional<RunningApplication> target, QString text) override;

    // How long a chord or a typing waits for keys the user still holds (the shortcut that ended the
    // dictation, say) to come up; a typing then types around those still down.
    static constexpr std::chrono::milliseconds heldKeysWait {2500};

    // Where this display's record of mapped spares lives (see X11SpareKeyRecord::pathFor()).
    QString recordPathFor(const QString &fallbackFolder) const;
    // Empties the spares a process that ended without doing so left mapped, as the record at path
    // tells, where they still hold what it mapped; and records there from now on.
    void keepMapRecord(const QString &path);
    // Empties every spare we mapped that still holds what we put there, now.
    void giveBackSpares();

    // The keysym that types the character; absent for controls other than a line break and a tab.
    static std::optional<unsigned long> keysymFor(char32_t character);
    // How long a client gets to read a run's keys before the spares are mapped anew (or emptied).
    // No pause is needed between a map change and the keys that use it: every client gets the
    // change's notice before them and reads the map when it gets to it. But a client reads the map
    // only then, however late: were the spares mapped anew meanwhile it would read the next run's
    // symbols. How late depends on the machine's load alone; on a machine three times oversubscribed
    // xterm, urxvt, alacritty, GTK 3 and Qt 6 misread runs 200 ms apart (xterm) and fewer, none
    // at 400 ms: a second leaves a margin.
    static constexpr std::chrono::milliseconds remapRead {1000};
    void setRemapPause(std::chrono::milliseconds pause) { m_remapPause = pause; }

private:
    struct Key
    {
        unsigned code = 0;
        // Shift is pressed around it.
        bool shifted = false;
    };
    struct Keyboard;
    // A spare we mapped: what it holds, and the typing that mapped it.
    struct Spare
    {
        X11SpareKeyRecord::Slot slot;
        quint64 typing = 0;
        // That typing has ended: its keys are being read still, then the spare is emptied.
        bool ended = false;
    };
    // The key that types the keysym now, pressed alone or with Shift.
    std::optional<Key> keyFor(const Keyboard &keyboard, unsigned long keysym,
                              const std::vector<unsigned> &avoid = {}) const;
    // Keycodes a typing can map: those without any symbol, then the spares of typings that ended
    // (or its own) that still hold ours; the highest first. Never a spare of another typing under way.
    std::vector<unsigned> spareKeycodes(quint64 typing) const;
    // Records the spares, then maps them for the typing.
    void mapSpares(quint64 typing, const std::vector<X11SpareKeyRecord::Slot> &spares);
    // Whether the keycode holds the symbols of the slot and no other.
    bool holds(const X11SpareKeyRecord::Slot &slot) const;
    void emptySpare(unsigned code);
    // Empties the spares the typing left once their keys have surely been read, unless another
    // typing took them meanwhile.
    void emptySparesLater(quint64 typing);
    // Empties the spares for which the test holds, and writes the record of those left.
    void giveBack(const std::function<bool(unsigned code, const Spare &spare)> &which);
    // Keycodes the layout itself leaves without symbols: the only ones a record may empty.
    std::vector<bool> layoutSpares() const;

    // The watch on the user's keys is on while any typing is under way.
    void watchKeyPresses(bool on);
    unsigned long focusedWindow() const;
    // Key presses since we started counting that weren't ours: the user's.
    qint64 othersKeyPresses();
    // Non-modifier keys the user holds now.
    std::vector<unsigned> heldKeys() const;
    // Waits until the user holds no other key than modifiers (none of these, when given), at most
    // heldKeysWait.
    QCoro::Task<> waitForHeldKeys(std::vector<unsigned> only);

    // Runs keys (keycode, down) with the user's modifiers lifted, and these locked modifiers
    // unlocked; false when nothing was posted.
    bool sendWithModifiersLifted(const std::vector<std::pair<unsigned, bool>> &keys, unsigned unlocked = 0);

    X11Connection &m_connection;
    bool m_available = false;
    int m_inputOpcode = 0;
    qint64 m_keyPresses = 0;
    qint64 m_ourKeyPresses = 0;
    std::chrono::milliseconds m_remapPause = remapRead;
    // Set to false when the sender goes: a typing still under way stops.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    quint64 m_lastTyping = 0;
    int m_watchers = 0;
    // What each spare we mapped holds now and which typing holds it, and everything the record has
    // had to name since those spares were last emptied (a crash while a spare is mapped anew
    // leaves either).
    std::map<unsigned, Spare> m_mapped;
    std::vector<X11SpareKeyRecord::Slot> m_recorded;
    X11SpareKeyRecord m_record;
};

} // namespace quill
