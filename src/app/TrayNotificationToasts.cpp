/*
 * Forwards each toast's message, tap handler and duration to the function given at construction;
 * without a function, show does nothing.
 */
#include "app/TrayNotificationToasts.h"

namespace quill {

TrayNotificationToasts::TrayNotificationToasts(Show show)
    : m_show(std::move(show))
{
}

void TrayNotificationToasts::show(const QString &message, std::function<void()> onTap, double duration)
{
    if (m_show)
        m_show(message, std::move(onTap), duration);
}

} // namespace quill
