// Toasts shown as the tray icon's notification, through the shell's existing notice: what the
// shortcuts and the menu use until the toast panel is wired in.
#pragma once

#include "dictation/ToastPresenter.h"

namespace quill {

class TrayNotificationToasts final : public ToastPresenter
{
public:
    using Show = std::function<void(const QString &message, std::function<void()> onTap, double seconds)>;

    explicit TrayNotificationToasts(Show show);

    void show(const QString &message, std::function<void()> onTap, double duration) override;

private:
    Show m_show;
};

} // namespace quill
