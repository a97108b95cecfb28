// Synthetic keys into whatever window has the keyboard focus.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quill {

// How the window in front pastes.
enum class PasteChord {
    // Ctrl+V: most applications.
    controlV,
    // Ctrl+Shift+V: terminals, where Ctrl+V types a literal ^V.
    controlShiftV,
    // Shift+Insert: xterm and rxvt, which paste the primary selection with it.
    shiftInsert,
};

class KeySender
{
public:
    enum class ChordOutcome {
        posted,
        failed,
        // The desktop, or the user in its dialog, refused us the keyboard.
        refused,
    };

    virtual ~KeySender() = default;

    // The paste chord (Shift+Insert where no key of the layout gives "v"); false when nothing was
    // posted.
    virtual bool sendPaste(PasteChord chord = PasteChord::controlV) = 0;
    // count BackSpace presses, back to back; false when nothing was posted. Nothing for count <= 0.
    virtual bool sendBackspaces(int count) = 0;

    // How far a typing got: a route that types in several runs can stop between two of them.
    struct Typing
    {
        enum class Stop {
            none,
            // Another window has the keyboard focus now.
            targetLeft,
            // The user pressed a key since the typing began.
            userKey,
            // The caller's check stopped it (the insertion was cancelled).
            cancelled,
        };
        ChordOutcome outcome = ChordOutcome::failed;
        // The length of the text's beginning that went in (all of it when posted).
        qsizetype typed = 0;
        Stop stop = Stop::none;
    };
    // The caller's look at the moment keys go: asked right before the first key of a chord or a
    // typing, after any wait (keys the user still holds), and again before each later run of a
    // typing. Anything but Stop::none ends the act there, with nothing more sent. Empty: no look.
    using Check = std::function<Typing::Stop()>;

    // The chord for the target (the application in front when absent), once the route to it is
    // ready: a desktop portal may first have to ask the user. Failed, with nothing sent, when the
    // check says so.
    virtual QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord, Check check)
    {
        Q_UNUSED(target);
        if (check && check() != Typing::Stop::none)
            co_return ChordOutcome::failed;
        co_return sendPaste(chord) ? ChordOutcome::posted : ChordOutcome::failed;
    }
    // BackSpaces for the target (the application in front when absent).
    virtual bool backspacesInto(const std::optional<RunningApplication> &target, int count)
    {
        Q_UNUSED(target);
        return sendBackspaces(count);
    }
    // Returns once the user holds no key but modifiers (the shortcut that ended a dictation, say),
    // or after a bound: a chord or text sent meanwhile would fall on a held key.
    virtual QCoro::Task<> untilKeysUp() { co_return; }
    // A new insertion begins: a route refused during the last one may ask again.
    virtual void beginInsertion() { }
    // Whether a chord posted for the target can vanish on its way without an error (a desktop
    // portal's new virtual keyboard drops keys until the compositor has set it up): there the
    // target's fetch of the text is the only proof that the chord arrived.
    virtual bool canLoseChords(const std::optional<RunningApplication> &target) const
    {
        Q_UNUSED(target);
        return false;
    }

    // Whether the target's paste chord pastes what we put on the clipboard. A native Wayland window
    // pastes the compositor's clipboard, to which not every compositor carries the X clipboard we
    // write (kwin 5.27 does so only while an XWayland window has the focus): there the chord would
    // paste whatever the user last copied in a native window.
    virtual bool pastesOurClipboard(const std::optional<RunningApplication> &target) const
    {
        Q_UNUSED(target);
        return true;
    }
    // Whether typeInto() can type every character of the text into the target.
    virtual bool canType(const std::optional<RunningApplication> &target, const QString &text) const
    {
        Q_UNUSED(target);
        Q_UNUSED(text);
        return false;
    }
    // Types the text as keys, one character after another, once the route is ready; posted once
    // every key was taken.
    virtual QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication> target, QString text)
    {
        Q_UNUSED(target);
        Q_UNUSED(text);
        co_return ChordOutcome::failed;
    }

    // typeInto(), telling how much went in when it stopped short, and stopping where the check
    // says so (nothing typed when it does before the first key).
    virtual QCoro::Task<Typing> typeTextInto(std::optional<RunningApplication> target, QString text, Check check)
    {
        if (check) {
            if (const Typing::Stop stop = check(); stop != Typing::Stop::none)
                co_return Typing {ChordOutcome::failed, 0, stop};
        }
        const qsizetype size = text.size();
        const ChordOutcome outcome = co_await typeInto(std::move(target), std::move(text));
        co_return Typing {outcome, outcome == ChordOutcome::posted ? size : 0, Typing::Stop::none};
    }

    // Whether a key of the keyboard's layout now types the keysym (at any level).
    virtual bool hasKeyFor(int keysym) const
    {
        Q_UNUSED(keysym);
        return false;
    }

    // Runs before each chord: a global shortcut still held lets go of the keyboard there, so the
    // chord reaches the focused window.
    void setBeforeChord(std::function<void()> hook) { m_beforeChord = std::move(hook); }

protected:
    void beforeChord() const
    {
        if (m_beforeChord)
            m_beforeChord();
    }

private:
    std::function<void()> m_beforeChord;
};

} // namespace quill
