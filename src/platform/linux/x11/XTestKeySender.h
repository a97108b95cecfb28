// Synthetic keys through the XTest extension, chosen by keysym so that any keyboard layout works:
// Ctrl+V (or a terminal's Ctrl+Shift+V) where some key gives "v", else Shift+Insert. Modifiers the user still holds (a
// shortcut that is not let go yet) are lifted around the keys and pressed again after.
#pragma once

#include "platform/KeySender.h"
#include "platform/linux/x11/X11Connection.h"

namespace quill {

class XTestKeySender final : public KeySender
{
public:
    explicit XTestKeySender(X11Connection &connection);

    bool isAvailable() const { return m_available; }
    bool sendPaste(PasteChord chord = PasteChord::controlV) override;
    bool sendBackspaces(int count) override;
    // Asked afresh each time, so a layout switch counts at once.
    bool hasKeyFor(int keysym) const override;

private:
    // Runs keys (keycode, down) with the user's modifiers lifted; false when nothing was posted.
    bool sendWithModifiersLifted(const std::vector<std::pair<unsigned, bool>> &keys);

    X11Connection &m_connection;
    bool m_available = false;
};

} // namespace quill
