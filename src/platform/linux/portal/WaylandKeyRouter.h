// The key route of each insertion on a Wayland session: synthetic X keys reach only XWayland
// windows, so a native Wayland target (one without an X window) gets its keys through the
// desktop's RemoteDesktop portal instead. On an X11 session everything takes the X route.
#pragma once

#include "platform/KeySender.h"

namespace quill {

class WaylandKeyRouter final : public KeySender
{
public:
    // x11: XTest on the display (XWayland on a Wayland session); portal: for native Wayland
    // windows, absent on an X11 session.
    WaylandKeyRouter(KeySender &x11, KeySender *portal);

    // Whether a target is a native Wayland window (on a Wayland session): one without an X window.
    static bool isNativeWayland(const RunningApplication &application);

    bool sendPaste(PasteChord chord = PasteChord::controlV) override;
    bool sendBackspaces(int count) override;
    QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord,
                                        Check check) override;
    bool backspacesInto(const std::optional<RunningApplication> &target, int count) override;
    void beginInsertion() override;
    bool canLoseChords(const std::optional<RunningApplication> &target) const override;
    bool pastesOurClipboard(const std::optional<RunningApplication> &target) const override;
    bool canType(const std::optional<RunningApplication> &target, const QString &text) const override;
    QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication> target, QString text) override;
    QCoro::Task<Typing> typeTextInto(std::optional<RunningApplication> target, QString text, Check check) override;

private:
    bool goesThroughPortal(const std::optional<RunningApplication> &target) const;
    KeySender &route(const std::optional<RunningApplication> &target);

    KeySender &m_x11;
    KeySender *m_portal;
};

} // namespace quill
