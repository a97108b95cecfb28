// Which focus reported on the accessibility bus still stands, from the bus's events in the order
// they came. A window of an application that is not on the bus (accessibility off, NO_AT_BRIDGE)
// says nothing when it comes to the front: what shows it is the window that had the focus being
// deactivated, or another window being activated after the last focus report. Either way the
// last focused element is then in a window behind, and nothing is known to be in front.
#pragma once

#include <QString>

#include <optional>

namespace quill::helper {

class FocusTracker
{
public:
    // An element of the process took the focus in the window (its bus name and path).
    void focused(qint64 pid, const QString &window) { m_current = Focus {pid, window}; }
    // A focus in the very window activated stands (toolkits tell the two in either order).
    void activated(const QString &window)
    {
        if (m_current && m_current->window != window)
            m_current.reset();
    }
    void deactivated(const QString &window)
    {
        if (m_current && m_current->window == window)
            m_current.reset();
    }

    // The process whose focused element is in the window in front; absent when none is known.
    std::optional<qint64> current() const { return m_current ? std::optional(m_current->pid) : std::nullopt; }
    bool isCurrent(qint64 pid) const { return m_current && m_current->pid == pid; }

private:
    struct Focus
    {
        qint64 pid = 0;
        QString window;
    };
    std::optional<Focus> m_current;
};

} // namespace quill::helper
