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
// mapped: another typing at the same time neither ends that watch nor takes or empties those spares. A spare is
// mapped anew (or emptied) only once the target has surely read the keys that used it: a client reads the map when it
// gets to a key, however late. A toolkit that answers _NET_WM_PING does so in order with its key events, so a ping
// after a run's keys tells when they were read; for a client without it every free keycode is used before any is
// mapped anew, and a run's spares wait a bound that grows with how slowly the pongs of this machine's clients came.
// Chords and typings ask the caller's check right before their keys go. The spares get their empty map back once
// read after the typing, at quit, or at the next start after a crash (from a record written before they are mapped:
// only keycodes the layout leaves without symbols, that still hold what it says).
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
    QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord,
                                        Check check) override;
    QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication> target, QString text) override;
    // Failed, with how much went in, where the target doesn't confirm within readWait that it read
    // the keys of a run whose spares the rest of the text needs.
    QCoro::Task<Typing> typeTextInto(std::optional<RunningApplication> target, QString text, Check check) override;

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
    // How long a client gets at least to read a run's keys before its spares are mapped anew
    // (one that answers pings, until it answered too). No pause is needed between a map change and the keys that
    // use it: every client gets the change's notice before them and reads the map when it gets to
    // it. But a client reads the map only then, however late: were the spares mapped anew meanwhile
    // it would read the next run's symbols. On a machine three times oversubscribed xterm misread
    // runs 200 ms apart, none at 400 ms; at a load six times the cores it misread them a second
    // apart: the bound grows with the slowest pong seen lately, and with the load.
    static constexpr std::chrono::milliseconds remapRead {1000};
    // Spares typed into a client without pings are emptied no sooner than this after their keys.
    static constexpr std::chrono::milliseconds unconfirmedHold {10000};
    void setRemapPause(std::chrono::milliseconds pause) { m_remapPause = pause; }
    // How long a typing waits for the target to confirm that it read a run whose spares the rest of
    // the text needs before it stops there.
    static constexpr std::chrono::milliseconds readWait {30000};
    void setReadWait(std::chrono::milliseconds wait) { m_readWait = wait; }
    // Whether a spare we mapped still waits for its keys to be read (keys are being read or a
    // bound runs); for tests.
    bool hasUnreadSpares() const;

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
        // The reading its last keys wait for (0: none, they were surely read).
        quint64 reading = 0;
    };
    // The keys of a run that used spares, on their way to a target: read once the target answers
    // the ping sent after them, or, for a target without pings, once the bound has passed.
    struct Reading
    {
        unsigned long window = 0;
        // The ping's timestamp; 0 when the target doesn't answer pings.
        unsigned long ping = 0;
        std::chrono::steady_clock::time_point sent;
        // Without pings: when the spares may be mapped anew, and when emptied (an idle spare
        // harms no one, so that waits longer).
        std::chrono::steady_clock::time_point readBy;
        std::chrono::steady_clock::time_point emptyBy;
        bool answered = false;
    };
    // The key that types the keysym now, pressed alone or with Shift.
    std::optional<Key> keyFor(const Keyboard &keyboard, unsigned long keysym,
                              const std::vector<unsigned> &avoid = {}) const;
    // Keycodes a typing can map: those without any symbol, and the spares of typings that ended
    // (or its own) that still hold ours and whose keys were surely read; the one mapped longest ago
    // first, so that a keycode is reused as late as possible. Never a spare of another typing under
    // way.
    std::vector<unsigned> spareKeycodes(quint64 typing) const;
    // Whether the keys of the reading were surely read (or can be read no more: its window is gone),
    // to map the spares anew or to empty them.
    bool isRead(quint64 reading, bool toEmpty = false) const;
    // The window of the target (the focused one or a parent) that answers pings; 0 when none does.
    unsigned long pingableWindow(unsigned long focus, std::optional<unsigned long> target) const;
    // Registers the reading of the keys just sent into window, pinging it where it answers.
    quint64 startReading(unsigned long window, unsigned long pingable);
    // How long a target without pings gets to read a run.
    std::chrono::milliseconds unconfirmedReadBound() const;
    void onPong(unsigned long window, unsigned long ping);
    // Records the spares, then maps them for the typing.
    void mapSpares(quint64 typing, const std::vector<X11SpareKeyRecord::Slot> &spares);
    // Whether the keycode holds the symbols of the slot and no other.
    bool holds(const X11SpareKeyRecord::Slot &slot) const;
    void emptySpare(unsigned code);
    // Marks the typing's spares as left: each is emptied once its keys have surely been read,
    // unless another typing took it meanwhile.
    void emptySparesLater(quint64 typing);
    // Empties the spares of typings that ended whose keys were surely read, and looks again when
    // the next bound passes.
    void emptyReadSpares();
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
    std::chrono::milliseconds m_readWait = readWait;
    // Set to false when the sender goes: a typing still under way stops.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    quint64 m_lastTyping = 0;
    int m_watchers = 0;
    // What each spare we mapped holds now and which typing holds it, and everything the record has
    // had to name since those spares were last emptied (a crash while a spare is mapped anew
    // leaves either).
    std::map<unsigned, Spare> m_mapped;
    // When each keycode we used as a spare was last mapped (a count that grows): the least recent
    // is taken first.
    std::map<unsigned, quint64> m_lastMapped;
    quint64 m_mappings = 0;
    std::map<quint64, Reading> m_readings;
    quint64 m_lastReading = 0;
    unsigned long m_lastPing = 0;
    bool m_pongsSelected = false;
    // How long the latest pongs took, newest last.
    std::vector<std::chrono::milliseconds> m_pongTimes;
    bool m_emptyingScheduled = false;
    std::vector<X11SpareKeyRecord::Slot> m_recorded;
    X11SpareKeyRecord m_record;
};

} // namespace quill
