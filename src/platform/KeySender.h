// Synthetic keys into whatever window has the keyboard focus.
#pragma once

#include <functional>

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
    virtual ~KeySender() = default;

    // The paste chord (Shift+Insert where no key of the layout gives "v"); false when nothing was
    // posted.
    virtual bool sendPaste(PasteChord chord = PasteChord::controlV) = 0;
    // count BackSpace presses, back to back; false when nothing was posted. Nothing for count <= 0.
    virtual bool sendBackspaces(int count) = 0;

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
