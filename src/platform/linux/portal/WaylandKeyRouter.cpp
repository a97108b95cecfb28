/*
 * Forwards each key request to one of two senders: the portal sender when one exists and the
 * target is known and has no X window, otherwise the X sender. The queries and the target-taking
 * insertions all make that choice through goesThroughPortal. The untargeted sendPaste and
 * sendBackspaces always use the X sender. beginInsertion reaches both senders, so either one is
 * prepared for whichever route the next call takes.
 */
#include "platform/linux/portal/WaylandKeyRouter.h"

namespace quill {

WaylandKeyRouter::WaylandKeyRouter(KeySender &x11, KeySender *portal)
    : m_x11(x11)
    , m_portal(portal)
{
}

bool WaylandKeyRouter::isNativeWayland(const RunningApplication &application) { return application.window == 0; }

bool WaylandKeyRouter::goesThroughPortal(const std::optional<RunningApplication> &target) const
{
    // An absent target takes the X route even on a Wayland session, and without a portal sender
    // every target does.
    return m_portal && target && isNativeWayland(*target);
}

KeySender &WaylandKeyRouter::route(const std::optional<RunningApplication> &target)
{
    return goesThroughPortal(target) ? *m_portal : m_x11;
}

bool WaylandKeyRouter::canLoseChords(const std::optional<RunningApplication> &target) const
{
    // m_portal is dereferenced only after goesThroughPortal has found it non-null.
    return goesThroughPortal(target) ? m_portal->canLoseChords(target) : m_x11.canLoseChords(target);
}

bool WaylandKeyRouter::pastesOurClipboard(const std::optional<RunningApplication> &target) const
{
    return goesThroughPortal(target) ? m_portal->pastesOurClipboard(target) : m_x11.pastesOurClipboard(target);
}

bool WaylandKeyRouter::canType(const std::optional<RunningApplication> &target, const QString &text) const
{
    return goesThroughPortal(target) ? m_portal->canType(target, text) : m_x11.canType(target, text);
}

QCoro::Task<KeySender::ChordOutcome> WaylandKeyRouter::typeInto(std::optional<RunningApplication> target, QString text)
{
    // The sender is picked before target and text are moved into the call, since picking it reads
    // the target.
    KeySender &keys = route(target);
    return keys.typeInto(std::move(target), std::move(text));
}

QCoro::Task<KeySender::Typing> WaylandKeyRouter::typeTextInto(std::optional<RunningApplication> target, QString text,
                                                              Check check)
{
    KeySender &keys = route(target);
    return keys.typeTextInto(std::move(target), std::move(text), std::move(check));
}

bool WaylandKeyRouter::sendPaste(PasteChord chord) { return m_x11.sendPaste(chord); }

bool WaylandKeyRouter::sendBackspaces(int count) { return m_x11.sendBackspaces(count); }

QCoro::Task<KeySender::ChordOutcome> WaylandKeyRouter::pasteInto(std::optional<RunningApplication> target,
                                                                 PasteChord chord, Check check)
{
    KeySender &keys = route(target);
    return keys.pasteInto(std::move(target), chord, std::move(check));
}

bool WaylandKeyRouter::backspacesInto(const std::optional<RunningApplication> &target, int count)
{
    return route(target).backspacesInto(target, count);
}

void WaylandKeyRouter::beginInsertion()
{
    m_x11.beginInsertion();
    if (m_portal)
        m_portal->beginInsertion();
}

} // namespace quill
