// Other applications' fields through the accessibility bus (AT-SPI), read by the context helper
// process. Counts are code points and offsets UTF-16 units, whatever the application uses.
#pragma once

#include "platform/AccessibilityClient.h"

#include <chrono>

namespace quill {

class ContextHelperProcess;

class AtSpiAccessibilityClient final : public AccessibilityClient
{
public:
    // A request the helper has not answered by then is given up (and its reply dropped). Each
    // call into a hung application gives up after 200 ms, GTK's after twice that.
    static constexpr std::chrono::milliseconds requestDeadline {3000};

    explicit AtSpiAccessibilityClient(ContextHelperProcess &helper);

    QCoro::Task<Replacement> replaceSelection(AccessibilityElement element, QString text, bool windowInFront) override;
    QCoro::Task<Deletion> deleteText(AccessibilityElement element, int start, QString text) override;
    QCoro::Task<std::optional<int>> characterCount(AccessibilityElement element) override;
    QCoro::Task<std::optional<FieldSnapshot>> focusedField(RunningApplication app, FieldQuery query) override;

private:
    ContextHelperProcess &m_helper;
};

} // namespace quill
