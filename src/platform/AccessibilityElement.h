// A reference to one user-interface element of another application, as the accessibility bus
// names it. Captured when a dictation begins; may be stale by the time it is used.
#pragma once

#include <QString>

namespace quill {

struct AccessibilityElement
{
    QString busName;
    QString objectPath;

    bool operator==(const AccessibilityElement &) const = default;
};

} // namespace quill
