/*
 * Records the regular mode even without a window, then brings a given window forward with the
 * focus.
 */
#include "app/ActivationPolicy.h"

#include <QWidget>

namespace quill {

void ActivationPolicy::activate(QWidget *window)
{
    m_mode = Mode::regular;
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace quill
