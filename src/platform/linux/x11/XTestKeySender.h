// Synthetic keys through the XTest extension, chosen by keysym so that any keyboard layout works:
// Ctrl+V (or a terminal's Ctrl+Shift+V) where some key gives "v", else Shift+Insert. Modifiers the user still holds (a
// shortcut that is not let go yet) are lifted around the keys and pressed again after.
// Text is typed key by key: a character no key of the layout gives is put on a spare keycode (one
// with no symbols) of its own, and the spare keycodes get their empty map back at the end.
#pragma once

#include "platform/KeySender.h"
#include "platform/linux/x11/X11Connection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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
    bool canType(const std::optional<RunningApplication> &target, const QString &text) const override;
    QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication> target, QString text) override;

    // The keysym that types the character; absent for controls other than a line break and a tab.
    static std::optional<unsigned long> keysymFor(char32_t character);
    // How long a client gets to take a changed keyboard map in before the keys that need it, and
    // to read those keys before the map changes again: some ask the server for the map only when
    // they get to the keys, which on a loaded machine is a while later.
    static constexpr std::chrono::milliseconds remapSettle {50};
    static constexpr std::chrono::milliseconds remapRead {2000};

private:
    struct Key
    {
        unsigned code = 0;
        bool shifted = false;
    };
    // The key that types the keysym in the current group without other modifiers than Shift.
    std::optional<Key> keyFor(unsigned long keysym) const;
    // Keycodes without any symbol, the highest first: the spares text is typed through.
    std::vector<unsigned> spareKeycodes() const;
    void mapSpare(unsigned code, unsigned long keysym);
    // Gives the spares their empty map back once their keys have surely been read, unless another
    // typing begins first (it empties them in its turn).
    void emptySparesLater(const std::vector<unsigned> &spares);

    // Runs keys (keycode, down) with the user's modifiers lifted; false when nothing was posted.
    bool sendWithModifiersLifted(const std::vector<std::pair<unsigned, bool>> &keys);

    X11Connection &m_connection;
    bool m_available = false;
    // Set to false when the sender goes: a typing still under way stops.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    quint64 m_typings = 0;
    std::vector<unsigned> m_spareToEmpty;

public:
    ~XTestKeySender() override;
};

} // namespace quill
