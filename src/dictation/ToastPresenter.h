// The one way to show a transient notice: a pill near the top of the screen the user works on.
// The dictation layer can't see the HUD's windows, so it talks to this; the HUD implements it.
#pragma once

#include <QString>

#include <functional>

namespace quill {

class ToastPresenter
{
public:
    virtual ~ToastPresenter() = default;

    // Replaces any toast on screen and never takes the focus. `onTap`, when set, runs once on a
    // click; `duration` is in seconds from the start of the fade-in.
    virtual void show(const QString &message, std::function<void()> onTap, double duration) = 0;
};

} // namespace quill
